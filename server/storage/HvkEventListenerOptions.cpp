#include "server/storage/HvkEventListenerOptions.h"

#include "server/config/TavOptionTable.h"

namespace TavServer::HvkEventListenerOptions {

unsigned int hvkTavEventNumBuffers = 8192u;
unsigned int hvkTavEventBufferSize = 8u;

} // namespace TavServer::HvkEventListenerOptions

namespace {

using namespace TavServer::HvkEventListenerOptions;
using namespace TavOptionTable;

const Row kTable[] = {
   Boot(&hvkTavEventNumBuffers, "hvkTavEventNumBuffers", "unsigned",
        "Number of pre-allocated buffers for HVK events on the 'tav' channel."),
   Boot(&hvkTavEventBufferSize, "hvkTavEventBufferSize", "unsigned",
        "Size (in bytes) of buffer for HVK events on the 'tav' channel."),
};

const bool sRegistered = Register("HvkEventListener", kTable);

} // namespace

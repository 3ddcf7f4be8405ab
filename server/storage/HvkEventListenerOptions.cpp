#include "server/storage/HvkEventListenerOptions.h"

#include "server/config/TavConfigManager.h"

namespace TavServer::HvkEventListenerOptions {

unsigned int hvkTavEventNumBuffers = 8192u;
unsigned int hvkTavEventBufferSize = 8u;

} // namespace TavServer::HvkEventListenerOptions

namespace {

using namespace TavServer::HvkEventListenerOptions;

const bool sRegistered = [] {
   TavConfigManager* config = TavConfigManager::GetInstance();
   TavConfigManager::RegisterOption(config, &hvkTavEventNumBuffers, "hvkTavEventNumBuffers", "HvkEventListener",
                                    "Number of pre-allocated buffers for HVK events on the 'tav' channel.", false,
                                    "unsigned");
   TavConfigManager::RegisterOption(config, &hvkTavEventBufferSize, "hvkTavEventBufferSize", "HvkEventListener",
                                    "Size (in bytes) of buffer for HVK events on the 'tav' channel.", false,
                                    "unsigned");
   return true;
}();

} // namespace

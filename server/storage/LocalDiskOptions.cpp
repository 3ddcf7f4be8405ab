#include "server/storage/LocalDiskOptions.h"

#include "server/config/TavOptionTable.h"

namespace TavServer::LocalDiskOptions {

TavFaultPoint delayOltWrites;

} // namespace TavServer::LocalDiskOptions

namespace {

using namespace TavServer::LocalDiskOptions;
using namespace TavOptionTable;

const Row kTable[] = {
   Fault(&delayOltWrites, "delay.oltWrites", 100000, "Introduce a 10 second delay before doing a disk write."),
};

const bool sRegistered = Register(kTable);

} // namespace

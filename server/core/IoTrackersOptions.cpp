#include "server/core/IoTrackersOptions.h"

#include "server/config/TavOptionTable.h"

namespace TavServer::IoTrackersOptions {

bool enableIoTrackers = true;
unsigned int ioTrackersMetadataTimeoutSec = 5u;
unsigned int ioTrackersDataTimeoutSec = 30u;
unsigned int ioTrackersCheckIntervalSec = 10u;

} // namespace TavServer::IoTrackersOptions

namespace {

using namespace TavServer::IoTrackersOptions;
using namespace TavOptionTable;

const Row kTable[] = {
   Boot(&enableIoTrackers, "enableIoTrackers", "bool", "Enable IO tracking"),
   Boot(&ioTrackersMetadataTimeoutSec, "ioTrackersMetadataTimeoutSec", "uint32",
        "Metadata operations timeout in seconds"),
   Boot(&ioTrackersDataTimeoutSec, "ioTrackersDataTimeoutSec", "uint32", "Read/Write operations timeout in seconds"),
   Boot(&ioTrackersCheckIntervalSec, "ioTrackersCheckIntervalSec", "uint32",
        "Slow operations check interval in seconds", &NonZero<unsigned int>),
};

const bool sRegistered = Register("IoTrackers", kTable);

} // namespace

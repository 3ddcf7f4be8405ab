#include "server/core/IoTrackersOptions.h"

#include "server/config/TavConfigManager.h"

namespace TavServer::IoTrackersOptions {

bool enableIoTrackers = true;
unsigned int ioTrackersMetadataTimeoutSec = 5u;
unsigned int ioTrackersDataTimeoutSec = 30u;
unsigned int ioTrackersCheckIntervalSec = 10u;

} // namespace TavServer::IoTrackersOptions

namespace {

using namespace TavServer::IoTrackersOptions;

const bool sRegistered = [] {
   TavConfigManager* config = TavConfigManager::GetInstance();
   TavConfigManager::RegisterOption(config, &enableIoTrackers, "enableIoTrackers", "IoTrackers", "Enable IO tracking",
                                    false, "bool");
   TavConfigManager::RegisterOption(config, &ioTrackersMetadataTimeoutSec, "ioTrackersMetadataTimeoutSec", "IoTrackers",
                                    "Metadata operations timeout in seconds", false, "uint32");
   TavConfigManager::RegisterOption(config, &ioTrackersDataTimeoutSec, "ioTrackersDataTimeoutSec", "IoTrackers",
                                    "Read/Write operations timeout in seconds", false, "uint32");
   TavConfigManager::RegisterOption(config, &ioTrackersCheckIntervalSec, "ioTrackersCheckIntervalSec", "IoTrackers",
                                    "Slow operations check interval in seconds", false, "uint32");
   return true;
}();

} // namespace

#include "server/core/IoStatsCollectorOptions.h"

#include "server/config/TavConfigManager.h"

namespace TavServer::IoStatsCollectorOptions {

bool useIoStatsCollector = true;
bool useLogChannel = true;
unsigned int logChannelPeriodSec = 60u;

} // namespace TavServer::IoStatsCollectorOptions

namespace {

using namespace TavServer::IoStatsCollectorOptions;

const bool sRegistered = [] {
   TavConfigManager* config = TavConfigManager::GetInstance();
   TavConfigManager::RegisterOption(config, &useIoStatsCollector, "useIoStatsCollector", "IoStats",
                                    "Control whether to collect statistics for the IO latency.\nWARNING: Turning this "
                                    "option on may result in high memory usage of the application.",
                                    false, "bool");
   TavConfigManager::RegisterOption(config, &useLogChannel, "useLogChannel", "IoStats",
                                    "Control whether to use log channel for periodic updates.", false, "bool");
   TavConfigManager::RegisterOption(config, &logChannelPeriodSec, "logChannelPeriodSec", "IoStats",
                                    "The rate at which to log intermediate stats in seconds.", false, "uint32");
   return true;
}();

} // namespace

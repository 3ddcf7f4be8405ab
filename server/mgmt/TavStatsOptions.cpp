#include "server/mgmt/TavStatsOptions.h"

#include "server/config/TavConfigManager.h"

namespace TavServer::TavStatsOptions {

long statsFlushCycleMicroSec = 1000000L;
long statsFlushBytes = 10485760L;
bool enableStatsLogging = false;
bool enableStatsFiles = false;
int serverStatsReportingInterval = 10;
int groupStatsReportingInterval = 10;
int hostStatsReportingInterval = 10;
long serverStatsLogPeriodMins = 15L;
long groupStatsLogPeriodMins = 15L;
long hostStatsLogPeriodMins = 15L;

} // namespace TavServer::TavStatsOptions

namespace {

using namespace TavServer::TavStatsOptions;

const bool sRegistered = [] {
   TavConfigManager* config = TavConfigManager::GetInstance();
   TavConfigManager::RegisterOption(config, &statsFlushCycleMicroSec, "statsFlushCycleMicroSec", "Stats Controls", "",
                                    false, "Long");
   TavConfigManager::RegisterOption(config, &statsFlushBytes, "statsFlushBytes", "Stats Controls", "", false, "Long");
   TavConfigManager::RegisterOption(config, &enableStatsLogging, "enableStatsLogging", "Stats Controls", "", false,
                                    "bool");
   TavConfigManager::RegisterOption(config, &enableStatsFiles, "enableStatsFiles", "Stats Controls",
                                    "Enable/Disable stats files", false, "bool");
   TavConfigManager::RegisterOption(config, &serverStatsReportingInterval, "serverStatsReportingInterval",
                                    "Stats Property Update Intervals", "In seconds.", false, "int");
   TavConfigManager::RegisterOption(config, &groupStatsReportingInterval, "groupStatsReportingInterval",
                                    "Stats Property Update Intervals", "In seconds.", false, "int");
   TavConfigManager::RegisterOption(config, &hostStatsReportingInterval, "hostStatsReportingInterval",
                                    "Stats Property Update Intervals", "In seconds.", false, "int");
   TavConfigManager::RegisterOption(config, &serverStatsLogPeriodMins, "serverStatsLogPeriodMins",
                                    "Stats Logging Periods", "In minutes.", false, "Long");
   TavConfigManager::RegisterOption(config, &groupStatsLogPeriodMins, "groupStatsLogPeriodMins",
                                    "Stats Logging Periods", "In minutes.", false, "Long");
   TavConfigManager::RegisterOption(config, &hostStatsLogPeriodMins, "hostStatsLogPeriodMins", "Stats Logging Periods",
                                    "In minutes.", false, "Long");
   return true;
}();

} // namespace

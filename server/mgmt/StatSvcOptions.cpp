#include "server/mgmt/StatSvcOptions.h"

#include "server/config/TavConfigManager.h"

namespace TavServer::StatSvcOptions {

bool statServiceEnabled = true;
unsigned int maxEventCache = 128u;
unsigned int threadMonitorIntervalMin = 15u;
unsigned int dsIoControlMonitorIntervalMin = 1u;
unsigned int IOMemoryControlMonitorIntervalMin = 1u;
unsigned int missedEventThreshold = 100u;
unsigned int dbMemMonitorIntervalMin = 1u;
unsigned int queuesStatsIntervalMin = 1u;
unsigned int posixStatsIntervalMin = 5u;

} // namespace TavServer::StatSvcOptions

namespace TavConfigOpts {
const TavConfigManager::RuntimeAccessor<unsigned int> threadMonitorIntervalMin{
   &TavServer::StatSvcOptions::threadMonitorIntervalMin};
const TavConfigManager::RuntimeAccessor<unsigned int> posixStatsIntervalMin{
   &TavServer::StatSvcOptions::posixStatsIntervalMin};
} // namespace TavConfigOpts

namespace {

using namespace TavServer::StatSvcOptions;

const bool sRegistered = [] {
   TavConfigManager* config = TavConfigManager::GetInstance();
   TavConfigManager::RegisterOption(config, &statServiceEnabled, "statServiceEnabled", "StatSvc",
                                    "Control whether Stat service is enabled.", false, "bool");
   TavConfigManager::RegisterOption(config, &maxEventCache, "maxEventCache", "StatSvc",
                                    "Maximum number of cached events.", false, "uint32");
   TavConfigManager::RegisterOption(config, &threadMonitorIntervalMin, "threadMonitorIntervalMin", "StatSvc",
                                    "Interval (in minutes) to report thread usage.", true, "uint32");
   TavConfigManager::RegisterOption(config, &dsIoControlMonitorIntervalMin, "dsIoControlMonitorIntervalMin", "StatSvc",
                                    "Interval (in minutes) to report datastore control stats.", false, "uint32");
   TavConfigManager::RegisterOption(config, &IOMemoryControlMonitorIntervalMin, "IOMemoryControlMonitorIntervalMin",
                                    "StatSvc", "Interval (in minutes) to report IO memory control stats.", false,
                                    "uint32");
   TavConfigManager::RegisterOption(config, &missedEventThreshold, "missedEventThreshold", "StatSvc",
                                    "Threshold at which we will report missed events.", false, "uint32");
   TavConfigManager::RegisterOption(config, &dbMemMonitorIntervalMin, "dbMemMonitorIntervalMin", "StatSvc",
                                    "Interval (in minutes) to report DB memory usage.", false, "uint32");
   TavConfigManager::RegisterOption(config, &queuesStatsIntervalMin, "queuesStatsIntervalMin", "StatSvc",
                                    "Interval (in minutes) to report stats on the various queues we have.", false,
                                    "uint32");
   TavConfigManager::RegisterOption(config, &posixStatsIntervalMin, "posixStatsIntervalMin", "StatSvc",
                                    "Interval (in minutes) to report Posix IO stats.", true, "uint32");
   return true;
}();

} // namespace

// Options of StatSvc, registered with the option registry while the program
// loads.
//
// Every variable holds its default until main loads the configuration.
// Boot-scope options are read directly; the runtime-scope ones only through
// their TavConfigOpts accessor, which copies the value under the registry's
// lock, so that a change made by the server manager is seen at the next read.
#pragma once

#include "server/config/TavConfigManager.h"

namespace TavServer::StatSvcOptions {

extern bool statServiceEnabled;
extern unsigned int maxEventCache;
extern unsigned int threadMonitorIntervalMin; // runtime: read through TavConfigOpts::threadMonitorIntervalMin
extern unsigned int dsIoControlMonitorIntervalMin;
extern unsigned int IOMemoryControlMonitorIntervalMin;
extern unsigned int missedEventThreshold;
extern unsigned int dbMemMonitorIntervalMin;
extern unsigned int queuesStatsIntervalMin;
extern unsigned int posixStatsIntervalMin; // runtime: read through TavConfigOpts::posixStatsIntervalMin

} // namespace TavServer::StatSvcOptions

namespace TavConfigOpts {
inline constexpr TavConfigManager::RuntimeAccessor<unsigned int> threadMonitorIntervalMin{
   &TavServer::StatSvcOptions::threadMonitorIntervalMin};
inline constexpr TavConfigManager::RuntimeAccessor<unsigned int> posixStatsIntervalMin{
   &TavServer::StatSvcOptions::posixStatsIntervalMin};
} // namespace TavConfigOpts

// Options of DbEngine, registered with the option registry while the program
// loads.
//
// Every variable holds its default until main loads the configuration.
// Boot-scope options are read directly; the runtime-scope ones only through
// their TavConfigOpts accessor, which copies the value under the registry's
// lock, so that a change made by the server manager is seen at the next read.
#pragma once

#include "server/config/TavConfigManager.h"

namespace TavServer::DbEngineOptions {

extern bool backupCriticalMode;
extern bool dbDisableBuiltinCaches;
extern int dbExecRetryCount;       // runtime: read through TavConfigOpts::dbExecRetryCount
extern int dbOpenRetryCount;       // runtime: read through TavConfigOpts::dbOpenRetryCount
extern int qarnDbOpenRetryCount;   // runtime: read through TavConfigOpts::qarnDbOpenRetryCount
extern long dbRetrySleepUs;        // runtime: read through TavConfigOpts::dbRetrySleepUs
extern int dbRetryBackoffRate;     // runtime: read through TavConfigOpts::dbRetryBackoffRate
extern int qarnDbRetryBackoffRate; // runtime: read through TavConfigOpts::qarnDbRetryBackoffRate

} // namespace TavServer::DbEngineOptions

namespace TavConfigOpts {
inline constexpr TavConfigManager::RuntimeAccessor<int> dbExecRetryCount{&TavServer::DbEngineOptions::dbExecRetryCount};
inline constexpr TavConfigManager::RuntimeAccessor<int> dbOpenRetryCount{&TavServer::DbEngineOptions::dbOpenRetryCount};
inline constexpr TavConfigManager::RuntimeAccessor<int> qarnDbOpenRetryCount{
   &TavServer::DbEngineOptions::qarnDbOpenRetryCount};
inline constexpr TavConfigManager::RuntimeAccessor<long> dbRetrySleepUs{&TavServer::DbEngineOptions::dbRetrySleepUs};
inline constexpr TavConfigManager::RuntimeAccessor<int> dbRetryBackoffRate{
   &TavServer::DbEngineOptions::dbRetryBackoffRate};
inline constexpr TavConfigManager::RuntimeAccessor<int> qarnDbRetryBackoffRate{
   &TavServer::DbEngineOptions::qarnDbRetryBackoffRate};
} // namespace TavConfigOpts

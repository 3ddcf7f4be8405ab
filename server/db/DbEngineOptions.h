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
extern const TavConfigManager::RuntimeAccessor<int> dbExecRetryCount;
extern const TavConfigManager::RuntimeAccessor<int> dbOpenRetryCount;
extern const TavConfigManager::RuntimeAccessor<int> qarnDbOpenRetryCount;
extern const TavConfigManager::RuntimeAccessor<long> dbRetrySleepUs;
extern const TavConfigManager::RuntimeAccessor<int> dbRetryBackoffRate;
extern const TavConfigManager::RuntimeAccessor<int> qarnDbRetryBackoffRate;
} // namespace TavConfigOpts

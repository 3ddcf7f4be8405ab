#include "server/db/DbEngineOptions.h"

#include "server/config/TavConfigManager.h"

namespace TavServer::DbEngineOptions {

bool backupCriticalMode = false;
bool dbDisableBuiltinCaches = true;
int dbExecRetryCount = 20;
int dbOpenRetryCount = 20;
int qarnDbOpenRetryCount = 30;
long dbRetrySleepUs = 200000L;
int dbRetryBackoffRate = 20;
int qarnDbRetryBackoffRate = 30;

} // namespace TavServer::DbEngineOptions

namespace TavConfigOpts {
const TavConfigManager::RuntimeAccessor<int> dbExecRetryCount{&TavServer::DbEngineOptions::dbExecRetryCount};
const TavConfigManager::RuntimeAccessor<int> dbOpenRetryCount{&TavServer::DbEngineOptions::dbOpenRetryCount};
const TavConfigManager::RuntimeAccessor<int> qarnDbOpenRetryCount{&TavServer::DbEngineOptions::qarnDbOpenRetryCount};
const TavConfigManager::RuntimeAccessor<long> dbRetrySleepUs{&TavServer::DbEngineOptions::dbRetrySleepUs};
const TavConfigManager::RuntimeAccessor<int> dbRetryBackoffRate{&TavServer::DbEngineOptions::dbRetryBackoffRate};
const TavConfigManager::RuntimeAccessor<int> qarnDbRetryBackoffRate{
   &TavServer::DbEngineOptions::qarnDbRetryBackoffRate};
} // namespace TavConfigOpts

namespace {

using namespace TavServer::DbEngineOptions;

const bool sRegistered = [] {
   TavConfigManager* config = TavConfigManager::GetInstance();
   TavConfigManager::RegisterOption(
      config, &backupCriticalMode, "backupCriticalMode", "Group Recovery",
      "false for regular full backup, true for performing backup only during critical sections. Note, backup_mode "
      "should already be set to backup_mode_on for critical mode to take effect.",
      false, "bool");
   TavConfigManager::RegisterOption(config, &dbDisableBuiltinCaches, "dbDisableBuiltinCaches", "DbEngine",
                                    "Disables DbEngine builtin caching (sqlite caches) if set to true", false, "bool");
   TavConfigManager::RegisterOption(config, &dbExecRetryCount, "dbExecRetryCount", "DbEngine",
                                    "Number of times to retry a database execute op after a retriable error", true,
                                    "int");
   TavConfigManager::RegisterOption(config, &dbOpenRetryCount, "dbOpenRetryCount", "DbEngine",
                                    "Number of times to retry a database open op after a retriable error", true, "int");
   TavConfigManager::RegisterOption(config, &qarnDbOpenRetryCount, "qarnDbOpenRetryCount", "DbEngine",
                                    "Number of times to retry a database open op after a retriable error (QARN)", true,
                                    "int");
   TavConfigManager::RegisterOption(config, &dbRetrySleepUs, "dbRetrySleepUs", "DbEngine",
                                    "How long to sleep between database retries", true, "Long");
   TavConfigManager::RegisterOption(config, &dbRetryBackoffRate, "dbRetryBackoffRate", "DbEngine",
                                    "Rate of backoff for database retries", true, "int");
   TavConfigManager::RegisterOption(config, &qarnDbRetryBackoffRate, "qarnDbRetryBackoffRate", "DbEngine",
                                    "Rate of backoff for database retries (QARN)", true, "int");
   return true;
}();

} // namespace

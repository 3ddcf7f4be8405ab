/*
 * Defines the database engine options with their defaults and hands them to the option registry as
 * two tables. Each row ties a variable's address to its name, type text and description, with Boot
 * or Runtime choosing its scope. Registration is a side effect of initializing the two constants
 * at the end, so nothing here has to be called.
 */
#include "server/db/DbEngineOptions.h"

#include "server/config/TavOptionTable.h"

namespace TavServer::DbEngineOptions {

bool backupCriticalMode = false;
bool dbDisableBuiltinCaches = true;
int dbExecRetryCount = 20;
int dbOpenRetryCount = 20;
int qarnDbOpenRetryCount = 30;
// In microseconds, so the default is 0.2 seconds.
long dbRetrySleepUs = 200000L;
int dbRetryBackoffRate = 20;
int qarnDbRetryBackoffRate = 30;

} // namespace TavServer::DbEngineOptions

namespace {

using namespace TavServer::DbEngineOptions;
using namespace TavOptionTable;

const Row kGroupRecovery[] = {
   Boot(&backupCriticalMode, "backupCriticalMode", "bool",
        "false for regular full backup, true for performing backup only during critical sections. Note, backup_mode "
        "should already be set to backup_mode_on for critical mode to take effect."),
};

// Each Runtime row has a matching RuntimeAccessor in TavConfigOpts, so changing an option's scope
// means changing both.
const Row kDbEngine[] = {
   Boot(&dbDisableBuiltinCaches, "dbDisableBuiltinCaches", "bool",
        "Disables DbEngine builtin caching (sqlite caches) if set to true"),
   Runtime(&dbExecRetryCount, "dbExecRetryCount", "int",
           "Number of times to retry a database execute op after a retriable error"),
   Runtime(&dbOpenRetryCount, "dbOpenRetryCount", "int",
           "Number of times to retry a database open op after a retriable error"),
   Runtime(&qarnDbOpenRetryCount, "qarnDbOpenRetryCount", "int",
           "Number of times to retry a database open op after a retriable error (QARN)"),
   Runtime(&dbRetrySleepUs, "dbRetrySleepUs", "Long", "How long to sleep between database retries"),
   Runtime(&dbRetryBackoffRate, "dbRetryBackoffRate", "int", "Rate of backoff for database retries"),
   Runtime(&qarnDbRetryBackoffRate, "qarnDbRetryBackoffRate", "int", "Rate of backoff for database retries (QARN)"),
};

// Stays below the tables, because objects in one source file are initialized in order of
// definition.
const bool sGroupRecovery = Register("Group Recovery", kGroupRecovery);
const bool sDbEngine = Register("DbEngine", kDbEngine);

} // namespace

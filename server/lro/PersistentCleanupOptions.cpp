/*
 * Holds the built-in values of the persistent cleanups' settings and their fault points, and
 * registers them as one option table. The table rows point at the variables themselves, and the
 * cleanup code reads those variables directly. The names ending in Sec are in seconds; the index
 * bookkeeping converts them when it schedules.
 */
#include "server/lro/PersistentCleanupOptions.h"

#include "server/config/TavOptionTable.h"

namespace TavServer::PersistentCleanupOptions {

long cleanupInitialDelaySec = 1L;
long cleanupMaxDelaySec = 300L;
int cleanupMaxRetries = 4096;
long cleanupPrePostStressDelaySec = 30L;
long cleanupPendingDecRefDelaySec = 5L;
long cleanupIndexTakeoverIntervalSec = 43200L;
long cfgCleanupPeriodicErrorRetry = 60L;
TavFaultPoint delayPreCleanup;
TavFaultPoint delayPostCleanup;
TavFaultPoint errorsFailCleanup;
TavFaultPoint crashAfterCleanupLogToDB;
TavFaultPoint crashAfterCleanup;
TavFaultPoint crashBeforeCleanupRemoveFromDB;

} // namespace TavServer::PersistentCleanupOptions

namespace {

using namespace TavServer::PersistentCleanupOptions;
using namespace TavOptionTable;

// The intervals that drive repeated work carry a Positive check, as zero would make a pass follow
// itself without pause. cleanupPendingDecRefDelaySec has none: zero or less just means no delay.
const Row kTable[] = {
   Boot(&cleanupInitialDelaySec, "cleanupInitialDelaySec", "Long", "", &Positive<long>),
   Boot(&cleanupMaxDelaySec, "cleanupMaxDelaySec", "Long", "", &Positive<long>),
   Boot(&cleanupMaxRetries, "cleanupMaxRetries", "int", ""),
   Boot(&cleanupPrePostStressDelaySec, "cleanupPrePostStressDelaySec", "Long", ""),
   Boot(&cleanupPendingDecRefDelaySec, "cleanupPendingDecRefDelaySec", "Long", ""),
   Boot(&cleanupIndexTakeoverIntervalSec, "cleanupIndexTakeoverIntervalSec", "Long", "", &Positive<long>),
   Boot(&cfgCleanupPeriodicErrorRetry, "cfgCleanupPeriodicErrorRetry", "Long", "", &Positive<long>),
   Fault(&delayPreCleanup, "delay.preCleanup", "Delay before running a cleanup."),
   Fault(&delayPostCleanup, "delay.postCleanup", "Delay after running a cleanup."),
   Fault(&errorsFailCleanup, "errors.failCleanup", "Fail to do a cleanup."),
   Fault(&crashAfterCleanupLogToDB, "crash.afterCleanupLogToDB",
         "Crash the TAV server after a cleanup is logged but before the cleanup actually happens."),
   Fault(&crashAfterCleanup, "crash.afterCleanup", "Crash the TAV server after a cleanup has run successfully."),
   Fault(&crashBeforeCleanupRemoveFromDB, "crash.beforeCleanupRemoveFromDB",
         "Crash the TAV server after a cleanup is logged but before the cleanup actually happens."),
};

// The initialiser does the registering during static initialisation, so no other code has to call
// it.
const bool sRegistered = Register("Persistent Cleanup", kTable);

} // namespace

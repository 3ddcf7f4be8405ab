// Options and fault-injection points of PersistentCleanup, registered with the
// option registry and the fault-injection registry while the program loads.
//
// Every variable holds its default until main loads the configuration.
// All options here are boot-scoped: code reads the variables directly, and a
// change takes effect at the next start.
// A point is consulted with Kernix::GetRandomStressOptionHit(point).
#pragma once

#include "server/config/TavFaultPoint.h"
#include "server/db/CleanupLeaseOptions.h" // the lease terms

namespace TavServer::PersistentCleanupOptions {

extern long cleanupInitialDelaySec;
extern long cleanupMaxDelaySec;
extern int cleanupMaxRetries;
extern long cleanupPrePostStressDelaySec;
extern long cleanupPendingDecRefDelaySec;
extern long cleanupIndexTakeoverIntervalSec;
extern long cfgCleanupPeriodicErrorRetry;
extern TavFaultPoint delayPreCleanup;                // delay.preCleanup
extern TavFaultPoint delayPostCleanup;               // delay.postCleanup
extern TavFaultPoint errorsFailCleanup;              // errors.failCleanup
extern TavFaultPoint crashAfterCleanupLogToDB;       // crash.afterCleanupLogToDB
extern TavFaultPoint crashAfterCleanup;              // crash.afterCleanup
extern TavFaultPoint crashBeforeCleanupRemoveFromDB; // crash.beforeCleanupRemoveFromDB

} // namespace TavServer::PersistentCleanupOptions

// Options and fault-injection points of PersistentCleanup, registered with the
// option registry and the fault-injection registry while the program loads.
//
// Every variable holds its default until main loads the configuration.
// All options here are boot-scoped: code reads the variables directly, and a
// change takes effect at the next start.
// A point is consulted with Kernix::GetRandomStressOptionHit(point).
#pragma once

#include "platform/kernix/Object.h"
#include "server/db/CleanupLeaseOptions.h" // the lease terms

namespace Kernix {
class StressOption;
}

namespace TavServer::PersistentCleanupOptions {

extern long cleanupInitialDelaySec;
extern long cleanupMaxDelaySec;
extern int cleanupMaxRetries;
extern long cleanupPrePostStressDelaySec;
extern long cleanupPendingDecRefDelaySec;
extern long cleanupIndexTakeoverIntervalSec;
extern long cfgCleanupPeriodicErrorRetry;
extern Kernix::Ref<Kernix::StressOption> delayPreCleanup;                // delay.preCleanup
extern Kernix::Ref<Kernix::StressOption> delayPostCleanup;               // delay.postCleanup
extern Kernix::Ref<Kernix::StressOption> errorsFailCleanup;              // errors.failCleanup
extern Kernix::Ref<Kernix::StressOption> crashAfterCleanupLogToDB;       // crash.afterCleanupLogToDB
extern Kernix::Ref<Kernix::StressOption> crashAfterCleanup;              // crash.afterCleanup
extern Kernix::Ref<Kernix::StressOption> crashBeforeCleanupRemoveFromDB; // crash.beforeCleanupRemoveFromDB

} // namespace TavServer::PersistentCleanupOptions

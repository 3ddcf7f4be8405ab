// Options and fault-injection points of DiskPrune, registered with the
// option registry and the fault-injection registry while the program loads.
//
// Every variable holds its default until main loads the configuration.
// All options here are boot-scoped: code reads the variables directly, and a
// change takes effect at the next start.
// A point is consulted with Kernix::GetRandomStressOptionHit(point).
#pragma once

#include "platform/kernix/Object.h"

namespace Kernix {
class StressOption;
}

namespace TavServer::DiskPruneOptions {

extern int maxWaitGrandChildDiskRetries;
extern int grandChildDiskWaitTimeMillis;
extern unsigned int diskConsolidateMinStatUpdateSec;
extern Kernix::Ref<Kernix::StressOption> crashConsolidatingBaseOnBase1; // crash.consolidatingBaseOnBase1
extern Kernix::Ref<Kernix::StressOption> crashConsolidatingBaseOnBase2; // crash.consolidatingBaseOnBase2
extern Kernix::Ref<Kernix::StressOption> crashConsolidatingBaseOnBase3; // crash.consolidatingBaseOnBase3
extern Kernix::Ref<Kernix::StressOption> crashDiskPruneOnStart;         // crash.diskPruneOnStart
extern Kernix::Ref<Kernix::StressOption> errorsDiskPruneOnStart;        // errors.diskPruneOnStart
extern Kernix::Ref<Kernix::StressOption> crashDiskPruneOnCombine;       // crash.diskPruneOnCombine
extern Kernix::Ref<Kernix::StressOption> errorsDiskPruneOnCombine;      // errors.diskPruneOnCombine
extern Kernix::Ref<Kernix::StressOption> crashDiskPruneAfterCombine;    // crash.diskPruneAfterCombine
extern Kernix::Ref<Kernix::StressOption> errorsDiskPruneAfterCombine;   // errors.diskPruneAfterCombine
extern Kernix::Ref<Kernix::StressOption> crashDiskPruneOnReparent;      // crash.diskPruneOnReparent
extern Kernix::Ref<Kernix::StressOption> errorsDiskPruneOnReparent;     // errors.diskPruneOnReparent
extern Kernix::Ref<Kernix::StressOption> crashDiskPruneAfterReparent;   // crash.diskPruneAfterReparent
extern Kernix::Ref<Kernix::StressOption> errorsDiskPruneAfterReparent;  // errors.diskPruneAfterReparent
extern Kernix::Ref<Kernix::StressOption> crashDiskPruneOnZombify;       // crash.diskPruneOnZombify
extern Kernix::Ref<Kernix::StressOption> errorsDiskPruneOnZombify;      // errors.diskPruneOnZombify
extern Kernix::Ref<Kernix::StressOption> crashDiskPruneOnRm;            // crash.diskPruneOnRm
extern Kernix::Ref<Kernix::StressOption> errorsDiskPruneOnRm;           // errors.diskPruneOnRm
extern Kernix::Ref<Kernix::StressOption> crashDiskPruneAfterRm;         // crash.diskPruneAfterRm
extern Kernix::Ref<Kernix::StressOption> errorsDiskPruneAfterRm;        // errors.diskPruneAfterRm
extern Kernix::Ref<Kernix::StressOption> crashDuringRemoveDisk;         // crash.duringRemoveDisk
extern Kernix::Ref<Kernix::StressOption>
   crashAfterRevertDuringRunningPointMove; // crash.afterRevertDuringRunningPointMove
extern Kernix::Ref<Kernix::StressOption>
   crashAfterCombineDuringRunningPointMove; // crash.afterCombineDuringRunningPointMove

} // namespace TavServer::DiskPruneOptions

// Options and fault-injection points of DiskPrune, registered with the
// option registry and the fault-injection registry while the program loads.
//
// Every variable holds its default until main loads the configuration.
// All options here are boot-scoped: code reads the variables directly, and a
// change takes effect at the next start.
// A point is consulted with Kernix::GetRandomStressOptionHit(point).
#pragma once

#include "server/config/TavFaultPoint.h"

namespace TavServer::DiskPruneOptions {

extern int maxWaitGrandChildDiskRetries;
extern int grandChildDiskWaitTimeMillis;
extern unsigned int diskConsolidateMinStatUpdateSec;
extern TavFaultPoint crashConsolidatingBaseOnBase1;           // crash.consolidatingBaseOnBase1
extern TavFaultPoint crashConsolidatingBaseOnBase2;           // crash.consolidatingBaseOnBase2
extern TavFaultPoint crashConsolidatingBaseOnBase3;           // crash.consolidatingBaseOnBase3
extern TavFaultPoint crashDiskPruneOnStart;                   // crash.diskPruneOnStart
extern TavFaultPoint errorsDiskPruneOnStart;                  // errors.diskPruneOnStart
extern TavFaultPoint crashDiskPruneOnCombine;                 // crash.diskPruneOnCombine
extern TavFaultPoint errorsDiskPruneOnCombine;                // errors.diskPruneOnCombine
extern TavFaultPoint crashDiskPruneAfterCombine;              // crash.diskPruneAfterCombine
extern TavFaultPoint errorsDiskPruneAfterCombine;             // errors.diskPruneAfterCombine
extern TavFaultPoint crashDiskPruneOnReparent;                // crash.diskPruneOnReparent
extern TavFaultPoint errorsDiskPruneOnReparent;               // errors.diskPruneOnReparent
extern TavFaultPoint crashDiskPruneAfterReparent;             // crash.diskPruneAfterReparent
extern TavFaultPoint errorsDiskPruneAfterReparent;            // errors.diskPruneAfterReparent
extern TavFaultPoint crashDiskPruneOnZombify;                 // crash.diskPruneOnZombify
extern TavFaultPoint errorsDiskPruneOnZombify;                // errors.diskPruneOnZombify
extern TavFaultPoint crashDiskPruneOnRm;                      // crash.diskPruneOnRm
extern TavFaultPoint errorsDiskPruneOnRm;                     // errors.diskPruneOnRm
extern TavFaultPoint crashDiskPruneAfterRm;                   // crash.diskPruneAfterRm
extern TavFaultPoint errorsDiskPruneAfterRm;                  // errors.diskPruneAfterRm
extern TavFaultPoint crashDuringRemoveDisk;                   // crash.duringRemoveDisk
extern TavFaultPoint crashAfterRevertDuringRunningPointMove;  // crash.afterRevertDuringRunningPointMove
extern TavFaultPoint crashAfterCombineDuringRunningPointMove; // crash.afterCombineDuringRunningPointMove
extern TavFaultPoint stressDelayPruneReparent;                // stress.delayPruneReparent

} // namespace TavServer::DiskPruneOptions

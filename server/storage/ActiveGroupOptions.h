// Options and fault-injection points of ActiveGroup, registered with the
// option registry and the fault-injection registry while the program loads.
//
// Every variable holds its default until main loads the configuration.
// All options here are boot-scoped: code reads the variables directly, and a
// change takes effect at the next start.
// A point is consulted with Kernix::GetRandomStressOptionHit(point).
// A "crash." point is consulted with CrashIfHit(point) (shared/StressRegisterer.h).
#pragma once

#include <string>
#include "server/config/TavFaultPoint.h"

namespace TavServer::ActiveGroupOptions {

extern long idleDiskPeriodSecs;
extern std::string extendDiskPITHierarchyPolicy; // one of "collapse", "preserve", "auto"
extern double extendDiskPITHierarchyPolicyAutoThreshold;
extern TavFaultPoint crashAfterDiskComplete;             // crash.afterDiskComplete
extern TavFaultPoint errorsFailDiskSnapshot;             // errors.failDiskSnapshot
extern TavFaultPoint errorsAbortDuringDiskSnapshot;      // errors.abortDuringDiskSnapshot
extern TavFaultPoint errorsAbortDuringLastDiskSnapshot;  // errors.abortDuringLastDiskSnapshot
extern TavFaultPoint crashDuringDiskSnapshot;            // crash.duringDiskSnapshot
extern TavFaultPoint crashLastDiskSnapshotGap;           // crash.lastDiskSnapshotGap
extern TavFaultPoint errorsFailConfigUpdate;             // errors.failConfigUpdate
extern TavFaultPoint errorsAbortDuringConfigUpdate;      // errors.abortDuringConfigUpdate
extern TavFaultPoint crashDuringConfigUpdate;            // crash.duringConfigUpdate
extern TavFaultPoint errorsFailQCFUpdate;                // errors.failQCFUpdate
extern TavFaultPoint crashDuringQCFUpdate;               // crash.duringQCFUpdate
extern TavFaultPoint crashAfterConfigUpdate;             // crash.afterConfigUpdate
extern TavFaultPoint crashDuringExtendDisks;             // crash.duringExtendDisks
extern TavFaultPoint errorsExtendingDisk;                // errors.extendingDisk
extern TavFaultPoint errorsCompleteInstance;             // errors.completeInstance
extern TavFaultPoint errorsCompleteInstanceRetryCounter; // errors.completeInstanceRetryCounter

} // namespace TavServer::ActiveGroupOptions

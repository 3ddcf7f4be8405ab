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
#include "platform/kernix/Object.h"

namespace Kernix {
class StressOption;
}

namespace TavServer::ActiveGroupOptions {

extern long idleDiskPeriodSecs;
extern std::string extendDiskPITHierarchyPolicy; // one of "collapse", "preserve", "auto"
extern double extendDiskPITHierarchyPolicyAutoThreshold;
extern Kernix::Ref<Kernix::StressOption> crashAfterDiskComplete;             // crash.afterDiskComplete
extern Kernix::Ref<Kernix::StressOption> errorsFailDiskSnapshot;             // errors.failDiskSnapshot
extern Kernix::Ref<Kernix::StressOption> errorsAbortDuringDiskSnapshot;      // errors.abortDuringDiskSnapshot
extern Kernix::Ref<Kernix::StressOption> errorsAbortDuringLastDiskSnapshot;  // errors.abortDuringLastDiskSnapshot
extern Kernix::Ref<Kernix::StressOption> crashDuringDiskSnapshot;            // crash.duringDiskSnapshot
extern Kernix::Ref<Kernix::StressOption> crashLastDiskSnapshotGap;           // crash.lastDiskSnapshotGap
extern Kernix::Ref<Kernix::StressOption> errorsFailConfigUpdate;             // errors.failConfigUpdate
extern Kernix::Ref<Kernix::StressOption> errorsAbortDuringConfigUpdate;      // errors.abortDuringConfigUpdate
extern Kernix::Ref<Kernix::StressOption> crashDuringConfigUpdate;            // crash.duringConfigUpdate
extern Kernix::Ref<Kernix::StressOption> errorsFailQCFUpdate;                // errors.failQCFUpdate
extern Kernix::Ref<Kernix::StressOption> crashDuringQCFUpdate;               // crash.duringQCFUpdate
extern Kernix::Ref<Kernix::StressOption> crashAfterConfigUpdate;             // crash.afterConfigUpdate
extern Kernix::Ref<Kernix::StressOption> crashDuringExtendDisks;             // crash.duringExtendDisks
extern Kernix::Ref<Kernix::StressOption> errorsExtendingDisk;                // errors.extendingDisk
extern Kernix::Ref<Kernix::StressOption> errorsCompleteInstance;             // errors.completeInstance
extern Kernix::Ref<Kernix::StressOption> errorsCompleteInstanceRetryCounter; // errors.completeInstanceRetryCounter

} // namespace TavServer::ActiveGroupOptions

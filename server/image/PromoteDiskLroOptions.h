// Fault-injection points of PromoteDiskLro, registered with the fault-injection
// registry while the program loads.
//
// A point is consulted with Kernix::GetRandomStressOptionHit(point).
#pragma once

#include "platform/kernix/Object.h"

namespace Kernix {
class StressOption;
}

namespace TavServer::PromoteDiskLroOptions {

extern Kernix::Ref<Kernix::StressOption> stressPromoteFailBeforeUndoLog; // stress.promoteFailBeforeUndoLog
extern Kernix::Ref<Kernix::StressOption> stressPromoteFailAfterUndoLog;  // stress.promoteFailAfterUndoLog
extern Kernix::Ref<Kernix::StressOption>
   stressPromoteFailAfterRevertToInstance;                                // stress.promoteFailAfterRevertToInstance
extern Kernix::Ref<Kernix::StressOption> stressPromoteFailDuringDiskCopy; // stress.promoteFailDuringDiskCopy
extern Kernix::Ref<Kernix::StressOption> stressPromoteFailAfterCreateSnapshot; // stress.promoteFailAfterCreateSnapshot
extern Kernix::Ref<Kernix::StressOption> stressPromoteFailAfterRpToUndoLog;    // stress.promoteFailAfterRpToUndoLog
extern Kernix::Ref<Kernix::StressOption> stressPromoteFailAfterCleanupUndoLog; // stress.promoteFailAfterCleanupUndoLog

} // namespace TavServer::PromoteDiskLroOptions

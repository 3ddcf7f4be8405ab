// Fault-injection points of PromoteDiskLro, registered with the fault-injection
// registry while the program loads.
//
// A point is consulted with Kernix::GetRandomStressOptionHit(point).
#pragma once

#include "server/config/TavFaultPoint.h"

namespace TavServer::PromoteDiskLroOptions {

extern TavFaultPoint stressPromoteFailBeforeUndoLog;         // stress.promoteFailBeforeUndoLog
extern TavFaultPoint stressPromoteFailAfterUndoLog;          // stress.promoteFailAfterUndoLog
extern TavFaultPoint stressPromoteFailAfterRevertToInstance; // stress.promoteFailAfterRevertToInstance
extern TavFaultPoint stressPromoteFailDuringDiskCopy;        // stress.promoteFailDuringDiskCopy
extern TavFaultPoint stressPromoteFailAfterCreateSnapshot;   // stress.promoteFailAfterCreateSnapshot
extern TavFaultPoint stressPromoteFailAfterRpToUndoLog;      // stress.promoteFailAfterRpToUndoLog
extern TavFaultPoint stressPromoteFailAfterCleanupUndoLog;   // stress.promoteFailAfterCleanupUndoLog

} // namespace TavServer::PromoteDiskLroOptions

// Options and fault-injection points of DiskMove, registered with the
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

namespace TavServer::DiskMoveOptions {

extern long moveDiskBaseContribution;
extern long moveDiskInstanceBaseContribution;
extern long maxSizeOfActiveInstanceToMove;
extern long maxDiskMoveHelperInstancesCreated;
extern Kernix::Ref<Kernix::StressOption> crashDiskInstanceMoveDone;          // crash.diskInstanceMoveDone
extern Kernix::Ref<Kernix::StressOption> otherEnforceDiskMoveHelper;         // other.enforceDiskMoveHelper
extern Kernix::Ref<Kernix::StressOption> crashDiskInstanceMoveWithHelperIns; // crash.diskInstanceMoveWithHelperIns
extern Kernix::Ref<Kernix::StressOption> errorsCancelAfterChildDiskCopy;     // errors.cancelAfterChildDiskCopy

} // namespace TavServer::DiskMoveOptions

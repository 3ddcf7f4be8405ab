// Options and fault-injection points of GroupMove, registered with the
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

namespace TavServer::GroupMoveOptions {

extern long moveInstanceFilesBaseContribution;
extern unsigned int groupMoveMinStatUpdateSec;
extern Kernix::Ref<Kernix::StressOption> errorsGroupDirMove;            // errors.groupDirMove
extern Kernix::Ref<Kernix::StressOption> errorsGroupPrepareMove;        // errors.groupPrepareMove
extern Kernix::Ref<Kernix::StressOption> crashGroupDirMove;             // crash.groupDirMove
extern Kernix::Ref<Kernix::StressOption> crashGroupRightAfterMoveStart; // crash.groupRightAfterMoveStart
extern Kernix::Ref<Kernix::StressOption> crashGroupRightBeforeMoveEnd;  // crash.groupRightBeforeMoveEnd

} // namespace TavServer::GroupMoveOptions

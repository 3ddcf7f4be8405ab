/*
 * Defines the tunable values and fault points of the group move and registers them under their
 * external names while the program loads.
 */
#include "server/lro/GroupMoveOptions.h"

#include "server/config/TavOptionTable.h"

namespace TavServer::GroupMoveOptions {

// InstanceFilesMoveLro converts this to float for its progress weight; 1048576 is 2^20 and
// converts exactly, but values above 2^24 may be rounded.
long moveInstanceFilesBaseContribution = 1048576L;
unsigned int groupMoveMinStatUpdateSec = 60u;
// Consulted only after a copy without error; a hit sends the move down its failure path, which
// schedules the destination files for cleanup and clears the recorded move path.
TavFaultPoint errorsGroupDirMove;
TavFaultPoint errorsGroupPrepareMove;
TavFaultPoint crashGroupDirMove;
TavFaultPoint crashGroupRightAfterMoveStart;
TavFaultPoint crashGroupRightBeforeMoveEnd;

} // namespace TavServer::GroupMoveOptions

namespace {

using namespace TavServer::GroupMoveOptions;
using namespace TavOptionTable;

const Row kTable[] = {
   Boot(&moveInstanceFilesBaseContribution, "moveInstanceFilesBaseContribution", "int64", ""),
   Boot(&groupMoveMinStatUpdateSec, "groupMoveMinStatUpdateSec", "uint32",
        "The minimum interval in seconds before we publish group move events to the observability system."),
   Fault(&errorsGroupDirMove, "errors.groupDirMove", "Fake an error when moving a group config directory."),
   Fault(&errorsGroupPrepareMove, "errors.groupPrepareMove", "Fake an error when preparing for group move."),
   Fault(&crashGroupDirMove, "crash.groupDirMove", "Crash during a group config directory move."),
   Fault(&crashGroupRightAfterMoveStart, "crash.groupRightAfterMoveStart",
         "Crash right after schduling the move task but before spawning the sub-tasks"),
   Fault(&crashGroupRightBeforeMoveEnd, "crash.groupRightBeforeMoveEnd",
         "Crash right after completing the sub-tasks but right before marking the task as completed"),
};

// Runs after the rows above are built, since initialization follows their order in this source.
const bool sRegistered = Register("Group Move", kTable);

} // namespace

/*
 * Defines the disk move's tunables and fault points with their built-in defaults, and binds each
 * one to its external name, value type and help text in a single table. The table holds the
 * addresses of the variables, so a value set through the registry lands where the move code reads
 * it. Registration is the side effect of initialising a constant at namespace scope, so no
 * function has to be called for it.
 */
#include "server/lro/DiskMoveOptions.h"

#include "server/config/TavOptionTable.h"

namespace TavServer::DiskMoveOptions {

long moveDiskBaseContribution = 10485760L;
long moveDiskInstanceBaseContribution = 10485760L;
long maxSizeOfActiveInstanceToMove = 134217728L;
long maxDiskMoveHelperInstancesCreated = 5L;
TavFaultPoint crashDiskInstanceMoveDone;
TavFaultPoint otherEnforceDiskMoveHelper;
TavFaultPoint crashDiskInstanceMoveWithHelperIns;
TavFaultPoint errorsCancelAfterChildDiskCopy;

} // namespace TavServer::DiskMoveOptions

namespace {

using namespace TavServer::DiskMoveOptions;
using namespace TavOptionTable;

const Row kTable[] = {
   Boot(&moveDiskBaseContribution, "moveDiskBaseContribution", "int64", ""),
   Boot(&moveDiskInstanceBaseContribution, "moveDiskInstanceBaseContribution", "int64", ""),
   Boot(&maxSizeOfActiveInstanceToMove, "maxSizeOfActiveInstanceToMove", "int64",
        "The maximum size of an active (inner-most) instance that can be moved while stopping I/O."),
   Boot(&maxDiskMoveHelperInstancesCreated, "maxDiskMoveHelperInstancesCreated", "int64",
        "The maximum number of diskMoveHelper instances that can be created for a disk during one invocation of disk "
        "move."),
   Fault(&crashDiskInstanceMoveDone, "crash.diskInstanceMoveDone", "Crash server after a disk instance move finishes."),
   Fault(&otherEnforceDiskMoveHelper, "other.enforceDiskMoveHelper",
         "Enforce the creation of a diskMoveHelper instance."),
   Fault(&crashDiskInstanceMoveWithHelperIns, "crash.diskInstanceMoveWithHelperIns",
         "Crash server after creating diskMoveHelper instances."),
   Fault(&errorsCancelAfterChildDiskCopy, "errors.cancelAfterChildDiskCopy",
         "Cancel the move operation after a child disk has been copied"),
};

// Objects of one source file are initialised in the order of their definitions, so the variables
// and the table must stay above this line to be ready when it runs.
const bool sRegistered = Register("Disk Move", kTable);

} // namespace

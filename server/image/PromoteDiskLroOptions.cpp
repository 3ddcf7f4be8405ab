/*
 * Defines the fault points of a disk promotion and enters them, through one table, in the registry
 * during static initialisation. Code that consults a point uses the variable; the dotted string is
 * its name in the registry.
 */
#include "server/image/PromoteDiskLroOptions.h"

#include "server/config/TavOptionTable.h"

namespace TavServer::PromoteDiskLroOptions {

TavFaultPoint stressPromoteFailBeforeUndoLog;
TavFaultPoint stressPromoteFailAfterUndoLog;
TavFaultPoint stressPromoteFailAfterRevertToInstance;
TavFaultPoint stressPromoteFailDuringDiskCopy;
TavFaultPoint stressPromoteFailAfterCreateSnapshot;
TavFaultPoint stressPromoteFailAfterRpToUndoLog;
TavFaultPoint stressPromoteFailAfterCleanupUndoLog;

} // namespace TavServer::PromoteDiskLroOptions

namespace {

using namespace TavServer::PromoteDiskLroOptions;
using namespace TavOptionTable;

// Each row ties a variable's address to its registered name and description. The variables have
// static storage, so the addresses stay valid for the life of the program. A new point needs a
// definition above and a row here.
const Row kTable[] = {
   Fault(&stressPromoteFailBeforeUndoLog, "stress.promoteFailBeforeUndoLog", 1,
         "Simulate failure before creating the undo log"),
   Fault(&stressPromoteFailAfterUndoLog, "stress.promoteFailAfterUndoLog", 1,
         "Simulate failure after creating the undo log"),
   Fault(&stressPromoteFailAfterRevertToInstance, "stress.promoteFailAfterRevertToInstance", 1,
         "Simulate failure after reverting to instance disk"),
   Fault(&stressPromoteFailDuringDiskCopy, "stress.promoteFailDuringDiskCopy", 1, "Simulate failure during disk copy"),
   Fault(&stressPromoteFailAfterCreateSnapshot, "stress.promoteFailAfterCreateSnapshot", 1,
         "Simulate failure post creating snapshot after disk copy"),
   Fault(&stressPromoteFailAfterRpToUndoLog, "stress.promoteFailAfterRpToUndoLog", 1,
         "Simulate failure after cleanup the undo log"),
   Fault(&stressPromoteFailAfterCleanupUndoLog, "stress.promoteFailAfterCleanupUndoLog", 1,
         "Simulate failure after cleanup the undo log"),
};

// The bool exists for its initialiser, whose call registers the table before main.
const bool sRegistered = Register(kTable);

} // namespace

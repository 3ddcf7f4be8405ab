/*
 * Defines the variables behind the ActiveDisk options and ties them to their option names and help
 * texts. Code that needs an option reads the variable itself; the table holds the variable's
 * address, so the registry and the reader share one object and no copy has to be kept in step.
 * Registration is a side effect of initializing a constant at namespace scope, so nothing has to
 * call into this code at startup.
 */
#include "server/storage/ActiveDiskOptions.h"

#include "server/config/TavOptionTable.h"

namespace TavServer::ActiveDiskOptions {

// The initializer is a constant, so the value true is in place before any dynamic initialization
// runs. A reader that comes before the configuration is loaded therefore sees the optimization
// switched on.
bool optimizeInitialSync = true;
TavFaultPoint crashBeforeNewRedoLog;
TavFaultPoint crashDuringNewRedoLog;
TavFaultPoint crashAfterNewRedoLog;
TavFaultPoint errorsRedoLogCreation;
TavFaultPoint crashDuringRollbackImmutableInstance;
TavFaultPoint crashRollbackImmInstanceBeforeStoreDB;
TavFaultPoint crashBeforePersistingExtendedDiskName;
TavFaultPoint crashAfterPersistingExtendedDiskName;
TavFaultPoint errorsFailNewRedoLog;
TavFaultPoint errorsFailAbortInstance;
TavFaultPoint errorsFailDatastoreCheck;
TavFaultPoint errorsFailCommitDiskInstanceToDb;
TavFaultPoint errorsFailCommitDiskInstanceToDbRetryCounter;

} // namespace TavServer::ActiveDiskOptions

namespace {

using namespace TavServer::ActiveDiskOptions;
using namespace TavOptionTable;

// Rows hold addresses of the variables defined above. Within one source file, initialization
// follows the order of definition, so the variables must stay above the table and the table above
// the Register call. A new option needs three matching pieces: the extern declaration in the
// header, the definition above and a row here.
const Row kTable[] = {
   Boot(&optimizeInitialSync, "optimizeInitialSync", "bool",
        "Optimize initial sync by reporting blocks not allocated."),
   Fault(&crashBeforeNewRedoLog, "crash.beforeNewRedoLog",
         "Terminate server after creating a partial instance in the database (before creating the new redo log)"),
   Fault(&crashDuringNewRedoLog, "crash.duringNewRedoLog",
         "Terminate server after creating a partial instance in the database (after setting the path in the database, "
         "but before creating the redo log)"),
   Fault(&crashAfterNewRedoLog, "crash.afterNewRedoLog",
         "Terminate server after creating a partial instance in the database (after creating the new redo log)"),
   Fault(&errorsRedoLogCreation, "errors.redoLogCreation", "Fake an error on creation of a new redo log."),
   Fault(
      &crashDuringRollbackImmutableInstance, "crash.duringRollbackImmutableInstance",
      "Terminate server after revert child disk and combine with parent disk but before remove child disk operation."),
   Fault(&crashRollbackImmInstanceBeforeStoreDB, "crash.rollbackImmInstanceBeforeStoreDB",
         "Terminate server during RollbackImmutableInstance but after remove child disk and before storing the state "
         "in DB."),
   Fault(&crashBeforePersistingExtendedDiskName, "crash.beforePersistingExtendedDiskName",
         "Terminate server before persisting the new name of the extended disk in database"),
   Fault(&crashAfterPersistingExtendedDiskName, "crash.afterPersistingExtendedDiskName",
         "Terminate server after persisting the new name of the extended disk in database"),
   Fault(&errorsFailNewRedoLog, "errors.failNewRedoLog", "Simulate failure to create new redo log"),
   Fault(&errorsFailAbortInstance, "errors.failAbortInstance", "Simulate failure to abort instance in the database"),
   Fault(&errorsFailDatastoreCheck, "errors.failDatastoreCheck", "Simulate inaccessible datastore"),
   Fault(&errorsFailCommitDiskInstanceToDb, "errors.failCommitDiskInstanceToDb",
         "Simulate failure to commit a disk instance to the DB"),
   Fault(&errorsFailCommitDiskInstanceToDbRetryCounter, "errors.failCommitDiskInstanceToDbRetryCounter", 0, 1000000, 1,
         0, "Return the injected error (counter) times"),
};

// The constant gives the Register call an initializer to run in. It must come after kTable, since
// the call reads the rows.
const bool sRegistered = Register("Active Disk", kTable);

} // namespace

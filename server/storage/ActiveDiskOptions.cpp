#include "server/storage/ActiveDiskOptions.h"

#include "server/config/TavConfigManager.h"
#include "platform/kernix/Stress.h"
#include "shared/StressRegisterer.h"

namespace TavServer::ActiveDiskOptions {

bool optimizeInitialSync = true;
Kernix::Ref<Kernix::StressOption> crashBeforeNewRedoLog;
Kernix::Ref<Kernix::StressOption> crashDuringNewRedoLog;
Kernix::Ref<Kernix::StressOption> crashAfterNewRedoLog;
Kernix::Ref<Kernix::StressOption> errorsRedoLogCreation;
Kernix::Ref<Kernix::StressOption> crashDuringRollbackImmutableInstance;
Kernix::Ref<Kernix::StressOption> crashRollbackImmInstanceBeforeStoreDB;
Kernix::Ref<Kernix::StressOption> crashBeforePersistingExtendedDiskName;
Kernix::Ref<Kernix::StressOption> crashAfterPersistingExtendedDiskName;
Kernix::Ref<Kernix::StressOption> errorsFailNewRedoLog;
Kernix::Ref<Kernix::StressOption> errorsFailAbortInstance;
Kernix::Ref<Kernix::StressOption> errorsFailDatastoreCheck;
Kernix::Ref<Kernix::StressOption> errorsFailCommitDiskInstanceToDb;
Kernix::Ref<Kernix::StressOption> errorsFailCommitDiskInstanceToDbRetryCounter;

} // namespace TavServer::ActiveDiskOptions

namespace {

using namespace TavServer::ActiveDiskOptions;

const bool sRegistered = [] {
   TavConfigManager* config = TavConfigManager::GetInstance();
   StressRegisterer* stress = GetStressRegisterer();
   TavConfigManager::RegisterOption(config, &optimizeInitialSync, "optimizeInitialSync", "Active Disk",
                                    "Optimize initial sync by reporting blocks not allocated.", false, "bool");
   crashBeforeNewRedoLog = stress->NewOption(
      "crash.beforeNewRedoLog", 0, 1000000, 0, 0,
      "Terminate server after creating a partial instance in the database (before creating the new redo log)");
   crashDuringNewRedoLog =
      stress->NewOption("crash.duringNewRedoLog", 0, 1000000, 0, 0,
                        "Terminate server after creating a partial instance in the database (after setting the path in "
                        "the database, but before creating the redo log)");
   crashAfterNewRedoLog = stress->NewOption(
      "crash.afterNewRedoLog", 0, 1000000, 0, 0,
      "Terminate server after creating a partial instance in the database (after creating the new redo log)");
   errorsRedoLogCreation =
      stress->NewOption("errors.redoLogCreation", 0, 1000000, 0, 0, "Fake an error on creation of a new redo log.");
   crashDuringRollbackImmutableInstance = stress->NewOption(
      "crash.duringRollbackImmutableInstance", 0, 1000000, 0, 0,
      "Terminate server after revert child disk and combine with parent disk but before remove child disk operation.");
   crashRollbackImmInstanceBeforeStoreDB =
      stress->NewOption("crash.rollbackImmInstanceBeforeStoreDB", 0, 1000000, 0, 0,
                        "Terminate server during RollbackImmutableInstance but after remove child disk and before "
                        "storing the state in DB.");
   crashBeforePersistingExtendedDiskName =
      stress->NewOption("crash.beforePersistingExtendedDiskName", 0, 1000000, 0, 0,
                        "Terminate server before persisting the new name of the extended disk in database");
   crashAfterPersistingExtendedDiskName =
      stress->NewOption("crash.afterPersistingExtendedDiskName", 0, 1000000, 0, 0,
                        "Terminate server after persisting the new name of the extended disk in database");
   errorsFailNewRedoLog =
      stress->NewOption("errors.failNewRedoLog", 0, 1000000, 0, 0, "Simulate failure to create new redo log");
   errorsFailAbortInstance = stress->NewOption("errors.failAbortInstance", 0, 1000000, 0, 0,
                                               "Simulate failure to abort instance in the database");
   errorsFailDatastoreCheck =
      stress->NewOption("errors.failDatastoreCheck", 0, 1000000, 0, 0, "Simulate inaccessible datastore");
   errorsFailCommitDiskInstanceToDb = stress->NewOption("errors.failCommitDiskInstanceToDb", 0, 1000000, 0, 0,
                                                        "Simulate failure to commit a disk instance to the DB");
   errorsFailCommitDiskInstanceToDbRetryCounter = stress->NewOption(
      "errors.failCommitDiskInstanceToDbRetryCounter", 0, 1000000, 1, 0, "Return the injected error (counter) times");
   return true;
}();

} // namespace

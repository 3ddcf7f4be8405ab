// Options and fault-injection points of ActiveDisk, registered with the
// option registry and the fault-injection registry while the program loads.
//
// Every variable holds its default until main loads the configuration.
// All options here are boot-scoped: code reads the variables directly, and a
// change takes effect at the next start.
// A point is consulted with Kernix::GetRandomStressOptionHit(point).
// A "crash." point is consulted with CrashIfHit(point) (shared/StressRegisterer.h).
#pragma once

#include "platform/kernix/Object.h"

namespace Kernix {
class StressOption;
}

namespace TavServer::ActiveDiskOptions {

extern bool optimizeInitialSync;
extern Kernix::Ref<Kernix::StressOption> crashBeforeNewRedoLog;                // crash.beforeNewRedoLog
extern Kernix::Ref<Kernix::StressOption> crashDuringNewRedoLog;                // crash.duringNewRedoLog
extern Kernix::Ref<Kernix::StressOption> crashAfterNewRedoLog;                 // crash.afterNewRedoLog
extern Kernix::Ref<Kernix::StressOption> errorsRedoLogCreation;                // errors.redoLogCreation
extern Kernix::Ref<Kernix::StressOption> crashDuringRollbackImmutableInstance; // crash.duringRollbackImmutableInstance
extern Kernix::Ref<Kernix::StressOption>
   crashRollbackImmInstanceBeforeStoreDB; // crash.rollbackImmInstanceBeforeStoreDB
extern Kernix::Ref<Kernix::StressOption>
   crashBeforePersistingExtendedDiskName;                                      // crash.beforePersistingExtendedDiskName
extern Kernix::Ref<Kernix::StressOption> crashAfterPersistingExtendedDiskName; // crash.afterPersistingExtendedDiskName
extern Kernix::Ref<Kernix::StressOption> errorsFailNewRedoLog;                 // errors.failNewRedoLog
extern Kernix::Ref<Kernix::StressOption> errorsFailAbortInstance;              // errors.failAbortInstance
extern Kernix::Ref<Kernix::StressOption> errorsFailDatastoreCheck;             // errors.failDatastoreCheck
extern Kernix::Ref<Kernix::StressOption> errorsFailCommitDiskInstanceToDb;     // errors.failCommitDiskInstanceToDb
extern Kernix::Ref<Kernix::StressOption>
   errorsFailCommitDiskInstanceToDbRetryCounter; // errors.failCommitDiskInstanceToDbRetryCounter

} // namespace TavServer::ActiveDiskOptions

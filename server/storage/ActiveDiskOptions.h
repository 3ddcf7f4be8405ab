// Options and fault-injection points of ActiveDisk, registered with the
// option registry and the fault-injection registry while the program loads.
//
// Every variable holds its default until main loads the configuration.
// All options here are boot-scoped: code reads the variables directly, and a
// change takes effect at the next start.
// A point is consulted with Kernix::GetRandomStressOptionHit(point).
// A "crash." point is consulted with CrashIfHit(point) (shared/StressRegisterer.h).
#pragma once

#include "server/config/TavFaultPoint.h"

namespace TavServer::ActiveDiskOptions {

extern bool optimizeInitialSync;
extern TavFaultPoint crashBeforeNewRedoLog;                        // crash.beforeNewRedoLog
extern TavFaultPoint crashDuringNewRedoLog;                        // crash.duringNewRedoLog
extern TavFaultPoint crashAfterNewRedoLog;                         // crash.afterNewRedoLog
extern TavFaultPoint errorsRedoLogCreation;                        // errors.redoLogCreation
extern TavFaultPoint crashDuringRollbackImmutableInstance;         // crash.duringRollbackImmutableInstance
extern TavFaultPoint crashRollbackImmInstanceBeforeStoreDB;        // crash.rollbackImmInstanceBeforeStoreDB
extern TavFaultPoint crashBeforePersistingExtendedDiskName;        // crash.beforePersistingExtendedDiskName
extern TavFaultPoint crashAfterPersistingExtendedDiskName;         // crash.afterPersistingExtendedDiskName
extern TavFaultPoint errorsFailNewRedoLog;                         // errors.failNewRedoLog
extern TavFaultPoint errorsFailAbortInstance;                      // errors.failAbortInstance
extern TavFaultPoint errorsFailDatastoreCheck;                     // errors.failDatastoreCheck
extern TavFaultPoint errorsFailCommitDiskInstanceToDb;             // errors.failCommitDiskInstanceToDb
extern TavFaultPoint errorsFailCommitDiskInstanceToDbRetryCounter; // errors.failCommitDiskInstanceToDbRetryCounter

} // namespace TavServer::ActiveDiskOptions

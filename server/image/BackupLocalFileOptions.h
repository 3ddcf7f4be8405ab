// Options and fault-injection points of BackupLocalFile, registered with the
// option registry and the fault-injection registry while the program loads.
//
// Every variable holds its default until main loads the configuration.
// All options here are boot-scoped: code reads the variables directly, and a
// change takes effect at the next start.
// A point is consulted with Kernix::GetRandomStressOptionHit(point).
#pragma once

#include <string>
#include "server/config/TavFaultPoint.h"
#include "server/db/BackupModeOptions.h" // backupMode

namespace TavServer::BackupLocalFileOptions {

extern TavFaultPoint crashBeforeRecoveryFileUpdate; // crash.beforeRecoveryFileUpdate
extern TavFaultPoint crashAfterRecoveryFileUpdate;  // crash.afterRecoveryFileUpdate

} // namespace TavServer::BackupLocalFileOptions

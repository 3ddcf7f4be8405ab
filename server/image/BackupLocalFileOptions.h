// Options and fault-injection points of BackupLocalFile, registered with the
// option registry and the fault-injection registry while the program loads.
//
// Every variable holds its default until main loads the configuration.
// All options here are boot-scoped: code reads the variables directly, and a
// change takes effect at the next start.
// A point is consulted with Kernix::GetRandomStressOptionHit(point).
#pragma once

#include <string>
#include "platform/kernix/Object.h"
#include "server/db/BackupModeOptions.h" // backupMode

namespace Kernix {
class StressOption;
}

namespace TavServer::BackupLocalFileOptions {

extern Kernix::Ref<Kernix::StressOption> crashBeforeRecoveryFileUpdate; // crash.beforeRecoveryFileUpdate
extern Kernix::Ref<Kernix::StressOption> crashAfterRecoveryFileUpdate;  // crash.afterRecoveryFileUpdate

} // namespace TavServer::BackupLocalFileOptions

#include "server/image/BackupLocalFileOptions.h"

#include "platform/kernix/Stress.h"
#include "shared/StressRegisterer.h"

namespace TavServer::BackupLocalFileOptions {

Kernix::Ref<Kernix::StressOption> crashBeforeRecoveryFileUpdate;
Kernix::Ref<Kernix::StressOption> crashAfterRecoveryFileUpdate;

} // namespace TavServer::BackupLocalFileOptions

namespace {

using namespace TavServer::BackupLocalFileOptions;

const bool sRegistered = [] {
   StressRegisterer* stress = GetStressRegisterer();
   crashBeforeRecoveryFileUpdate = stress->NewOption("crash.beforeRecoveryFileUpdate", 0, 1000, 0, 0,
                                                     "Crash tavd just before updating the recovery file.");
   crashAfterRecoveryFileUpdate =
      stress->NewOption("crash.afterRecoveryFileUpdate", 0, 1000, 0, 0, "Crash tavd after updating the recovery file.");
   return true;
}();

} // namespace

#include "server/image/PromoteDiskLroOptions.h"

#include "platform/kernix/Stress.h"
#include "shared/StressRegisterer.h"

namespace TavServer::PromoteDiskLroOptions {

Kernix::Ref<Kernix::StressOption> stressPromoteFailBeforeUndoLog;
Kernix::Ref<Kernix::StressOption> stressPromoteFailAfterUndoLog;
Kernix::Ref<Kernix::StressOption> stressPromoteFailAfterRevertToInstance;
Kernix::Ref<Kernix::StressOption> stressPromoteFailDuringDiskCopy;
Kernix::Ref<Kernix::StressOption> stressPromoteFailAfterCreateSnapshot;
Kernix::Ref<Kernix::StressOption> stressPromoteFailAfterRpToUndoLog;
Kernix::Ref<Kernix::StressOption> stressPromoteFailAfterCleanupUndoLog;

} // namespace TavServer::PromoteDiskLroOptions

namespace {

using namespace TavServer::PromoteDiskLroOptions;

const bool sRegistered = [] {
   StressRegisterer* stress = GetStressRegisterer();
   stressPromoteFailBeforeUndoLog =
      stress->NewOption("stress.promoteFailBeforeUndoLog", 0, 1, 0, 0, "Simulate failure before creating the undo log");
   stressPromoteFailAfterUndoLog =
      stress->NewOption("stress.promoteFailAfterUndoLog", 0, 1, 0, 0, "Simulate failure after creating the undo log");
   stressPromoteFailAfterRevertToInstance = stress->NewOption("stress.promoteFailAfterRevertToInstance", 0, 1, 0, 0,
                                                              "Simulate failure after reverting to instance disk");
   stressPromoteFailDuringDiskCopy =
      stress->NewOption("stress.promoteFailDuringDiskCopy", 0, 1, 0, 0, "Simulate failure during disk copy");
   stressPromoteFailAfterCreateSnapshot = stress->NewOption("stress.promoteFailAfterCreateSnapshot", 0, 1, 0, 0,
                                                            "Simulate failure post creating snapshot after disk copy");
   stressPromoteFailAfterRpToUndoLog = stress->NewOption("stress.promoteFailAfterRpToUndoLog", 0, 1, 0, 0,
                                                         "Simulate failure after cleanup the undo log");
   stressPromoteFailAfterCleanupUndoLog = stress->NewOption("stress.promoteFailAfterCleanupUndoLog", 0, 1, 0, 0,
                                                            "Simulate failure after cleanup the undo log");
   return true;
}();

} // namespace

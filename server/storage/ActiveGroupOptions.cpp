#include "server/storage/ActiveGroupOptions.h"

#include "server/config/TavConfigManager.h"
#include "platform/kernix/Stress.h"
#include "shared/StressRegisterer.h"

namespace TavServer::ActiveGroupOptions {

long idleDiskPeriodSecs = 120L;
std::string extendDiskPITHierarchyPolicy = "auto";
double extendDiskPITHierarchyPolicyAutoThreshold = 0.9;
Kernix::Ref<Kernix::StressOption> crashAfterDiskComplete;
Kernix::Ref<Kernix::StressOption> errorsFailDiskSnapshot;
Kernix::Ref<Kernix::StressOption> errorsAbortDuringDiskSnapshot;
Kernix::Ref<Kernix::StressOption> errorsAbortDuringLastDiskSnapshot;
Kernix::Ref<Kernix::StressOption> crashDuringDiskSnapshot;
Kernix::Ref<Kernix::StressOption> crashLastDiskSnapshotGap;
Kernix::Ref<Kernix::StressOption> errorsFailConfigUpdate;
Kernix::Ref<Kernix::StressOption> errorsAbortDuringConfigUpdate;
Kernix::Ref<Kernix::StressOption> crashDuringConfigUpdate;
Kernix::Ref<Kernix::StressOption> errorsFailQCFUpdate;
Kernix::Ref<Kernix::StressOption> crashDuringQCFUpdate;
Kernix::Ref<Kernix::StressOption> crashAfterConfigUpdate;
Kernix::Ref<Kernix::StressOption> crashDuringExtendDisks;
Kernix::Ref<Kernix::StressOption> errorsExtendingDisk;
Kernix::Ref<Kernix::StressOption> errorsCompleteInstance;
Kernix::Ref<Kernix::StressOption> errorsCompleteInstanceRetryCounter;

} // namespace TavServer::ActiveGroupOptions

namespace {

using namespace TavServer::ActiveGroupOptions;

const bool sRegistered = [] {
   TavConfigManager* config = TavConfigManager::GetInstance();
   StressRegisterer* stress = GetStressRegisterer();
   TavConfigManager::RegisterOption(config, &idleDiskPeriodSecs, "idleDiskPeriodSecs", "Active Group",
                                    "Frequency with which a group's disks are checked to see if there are any idle "
                                    "connections to the storage host that can be cleaned up.",
                                    false, "Long");
   TavConfigManager::RegisterEnumOption(
      config, &extendDiskPITHierarchyPolicy, "extendDiskPITHierarchyPolicy", "Active Group",
      "Determines how the extend creates the base disk it extends - by collapsing to end up with 1 base disk, by "
      "making a deep copy of the top-most delta to preserve the hierarchy, or a runtime choice between the twoNote: "
      "'collapse' will leave the replication in an unrecoverable state until the next instance is created",
      {"collapse", "preserve", "auto"});
   TavConfigManager::RegisterOption(
      config, &extendDiskPITHierarchyPolicyAutoThreshold, "extendDiskPITHierarchyPolicyAutoThreshold", "Active Group",
      "The threshold of datastore occupation after which disk extend will result in a collapse of the PIT hierarchy "
      "instead of making a deep clone. Only considered if extendDiskPITHierarchyPolicy==auto",
      false, "double");
   crashAfterDiskComplete =
      stress->NewOption("crash.afterDiskComplete", 0, 1000000, 0, 0, "Crash tavd after a disk is completed.");
   errorsFailDiskSnapshot = stress->NewOption("errors.failDiskSnapshot", 0, 1000000, 0, 0,
                                              "Fail a disk snapshot request with a generic error.");
   errorsAbortDuringDiskSnapshot = stress->NewOption("errors.abortDuringDiskSnapshot", 0, 1000000, 0, 0,
                                                     "Abort instance during a disk snapshot request.");
   errorsAbortDuringLastDiskSnapshot = stress->NewOption("errors.abortDuringLastDiskSnapshot", 0, 1000000, 0, 0,
                                                         "Abort instance during last disk snapshot request.");
   crashDuringDiskSnapshot =
      stress->NewOption("crash.duringDiskSnapshot", 0, 1000000, 0, 0, "Crash tavd during a disk snapshot request.");
   crashLastDiskSnapshotGap = stress->NewOption("crash.lastDiskSnapshotGap", 0, 1000000, 0, 0,
                                                "Crash tavd during gap between last disk and group complete updates.");
   errorsFailConfigUpdate =
      stress->NewOption("errors.failConfigUpdate", 0, 1000000, 0, 0, "Fail a config file update with a generic error.");
   errorsAbortDuringConfigUpdate = stress->NewOption("errors.abortDuringConfigUpdate", 0, 1000000, 0, 0,
                                                     "Abort instance during a config file update.");
   crashDuringConfigUpdate =
      stress->NewOption("crash.duringConfigUpdate", 0, 1000000, 0, 0, "Crash tavd during a config file update.");
   errorsFailQCFUpdate = stress->NewOption("errors.failQCFUpdate", 0, 1000000, 0, 0,
                                           "Fail a QCF config file update with a generic error.");
   crashDuringQCFUpdate =
      stress->NewOption("crash.duringQCFUpdate", 0, 1000000, 0, 0, "Crash tavd during a QCF config file update.");
   crashAfterConfigUpdate = stress->NewOption("crash.afterConfigUpdate", 0, 1000000, 0, 0,
                                              "Crash tavd after a config file update (before sending the reply).");
   crashDuringExtendDisks = stress->NewOption(
      "crash.duringExtendDisks", 0, 1000000, 0, 0,
      "Crash tavd after flattening of the instance hierarchy is completed, but before extending any disk.");
   errorsExtendingDisk = stress->NewOption("errors.extendingDisk", 0, 1000000, 0, 0,
                                           "Fail extending disks after having successfully extended a disk");
   errorsCompleteInstance = stress->NewOption("errors.completeInstance", 0, 1000000, 0, 0,
                                              "Simulate a DB unavailable error while completing the instance");
   errorsCompleteInstanceRetryCounter = stress->NewOption("errors.completeInstanceRetryCounter", 0, 1000000, 1, 0,
                                                          "Return the injected error (counter) times");
   return true;
}();

} // namespace

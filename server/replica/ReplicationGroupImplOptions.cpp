#include "server/replica/ReplicationGroupImplOptions.h"

#include "server/config/TavConfigManager.h"
#include "platform/kernix/Stress.h"
#include "shared/StressRegisterer.h"

namespace TavServer::ReplicationGroupImplOptions {

Kernix::Ref<Kernix::StressOption> crashOnInstancePrune;
Kernix::Ref<Kernix::StressOption> errorsCommitToImageCombineLinks;
Kernix::Ref<Kernix::StressOption> errorsCommitToImageRename;
Kernix::Ref<Kernix::StressOption> crashBeforeRemoveReplicaInstances;
Kernix::Ref<Kernix::StressOption> crashDuringRemoveReplicaInstances;
Kernix::Ref<Kernix::StressOption> crashBeforeRemoveGroupFromDB;
Kernix::Ref<Kernix::StressOption> crashBeforeUnregisterGroupMO;
Kernix::Ref<Kernix::StressOption> errorsDuringRemoveReplicaInstances;
Kernix::Ref<Kernix::StressOption> errorsRemoveGroupFromDB;
Kernix::Ref<Kernix::StressOption> errorsDeleteImageFromDB;
Kernix::Ref<Kernix::StressOption> crashDuringWipe;
Kernix::Ref<Kernix::StressOption> delayDuringImageCreate;
Kernix::Ref<Kernix::StressOption> delayDuringImageCreateIndInst;
Kernix::Ref<Kernix::StressOption> crashDuringNboxCombine;
Kernix::Ref<Kernix::StressOption> errorsPruningInstance;
Kernix::Ref<Kernix::StressOption> errorsFailToUnlinkDescriptor;
Kernix::Ref<Kernix::StressOption> errorsFailToReleaseIndependentInstance;
int rpoViolationSpamFrequency = 900;
Kernix::Ref<Kernix::StressOption> delayGroupUnregistration;
Kernix::Ref<Kernix::StressOption> crashAfterCTIPrune;
Kernix::Ref<Kernix::StressOption> crashAfterCTIPreparing;
Kernix::Ref<Kernix::StressOption> crashBetweenConfigFilesRemoveAndInstanceRemove;
Kernix::Ref<Kernix::StressOption> crashAfterFailoverImageFinalizing;
int cfgProgressReportBkgndFrequency = 10;
bool forceCollapseForPromotedInstance = true;

} // namespace TavServer::ReplicationGroupImplOptions

namespace {

using namespace TavServer::ReplicationGroupImplOptions;

const bool sRegistered = [] {
   TavConfigManager* config = TavConfigManager::GetInstance();
   StressRegisterer* stress = GetStressRegisterer();
   crashOnInstancePrune =
      stress->NewOption("crash.onInstancePrune", 0, 1000000, 0, 0,
                        "Crash tavd when an instance completed, right before pruning old instances.");
   errorsCommitToImageCombineLinks = stress->NewOption("errors.commitToImageCombineLinks", 0, 100, 0, 10,
                                                       "Fail combineLink randomly when CommitToImage.");
   errorsCommitToImageRename =
      stress->NewOption("errors.commitToImageRename", 0, 100, 0, 10, "Fail Rename randomly when CommitToImage.");
   crashBeforeRemoveReplicaInstances =
      stress->NewOption("crash.beforeRemoveReplicaInstances", 0, 10000, 0, 0,
                        "Crash during RemoveInternal,right before RemoveReplicaInstances.");
   crashDuringRemoveReplicaInstances =
      stress->NewOption("crash.duringRemoveReplicaInstances", 0, 10000, 0, 0,
                        "Crash when RemoveInternal,in the middle of RemoveReplicaInstances.");
   crashBeforeRemoveGroupFromDB = stress->NewOption("crash.beforeRemoveGroupFromDB", 0, 10000, 0, 0,
                                                    "Crash when CommitToImage, right before RemoveGroupFromDB.");
   crashBeforeUnregisterGroupMO =
      stress->NewOption("crash.beforeUnregisterGroupMO", 0, 10000, 0, 0,
                        "Crash when RemoveInternal,right before unregistering group managed object.");
   errorsDuringRemoveReplicaInstances =
      stress->NewOption("errors.duringRemoveReplicaInstances", 0, 10000, 0, 0,
                        "Inject errror when RemoveInternal,in the middle of RemoveReplicaInstances.");
   errorsRemoveGroupFromDB = stress->NewOption("errors.removeGroupFromDB", 0, 10000, 0, 0,
                                               "Inject errors when RemoveInternal,during RemoveGroupFromDB.");
   errorsDeleteImageFromDB = stress->NewOption("errors.deleteImageFromDB", 0, 10000, 0, 0,
                                               "Inject errors when RemoveInternal,during DeleteImage from DB.");
   crashDuringWipe = stress->NewOption("crash.duringWipe", 0, 1000000, 0, 0,
                                       "Crash tavd during wiping all instances for a group (multiple crash points).");
   delayDuringImageCreate =
      stress->NewOption("delay.duringImageCreate", 0, 100, 0, 10,
                        "Add a sleep inside image create methods, before grabbing the group state lock.");
   delayDuringImageCreateIndInst = stress->NewOption(
      "delay.duringImageCreateIndInst", 0, 600, 0, 10,
      "Add a sleep inside image create methods, after grabbing the instance instance, but before addImage.");
   crashDuringNboxCombine = stress->NewOption("crash.duringNboxCombine", 0, 1000000, 0, 0,
                                              "Crash tavd after combining the links during the image fixup.");
   errorsPruningInstance =
      stress->NewOption("errors.pruningInstance", 0, 1000000, 0, 0,
                        "Fail pruning instances in PruneInstances after having an instance pruned successfully");
   errorsFailToUnlinkDescriptor = stress->NewOption("errors.failToUnlinkDescriptor", 0, 1000000, 0, 0,
                                                    "Simulates a failure to unlink the zimg descriptors when doing "
                                                    "PrepareCommitToImageInt with independent instances.");
   errorsFailToReleaseIndependentInstance =
      stress->NewOption("errors.failToReleaseIndependentInstance", 0, 1000000, 0, 0,
                        "Simulates a failure to release an independent instance");
   TavConfigManager::RegisterOption(
      config, &rpoViolationSpamFrequency, "rpoViolationSpamFrequency", "Replica Group",
      "How often to update current RPO violation when there is an RPO violation. In seconds.", false, "int");
   delayGroupUnregistration = stress->NewOption("delay.groupUnregistration", 0, 100000, 0, 0,
                                                "Introduce a 10 second delay before unregistering the group.");
   crashAfterCTIPrune =
      stress->NewOption("crash.afterCTIPrune", 0, 1000000, 0, 0, "Crash tavd after pruning instances during CTI.");
   crashAfterCTIPreparing = stress->NewOption("crash.afterCTIPreparing", 0, 1000000, 0, 0,
                                              "Crash tavd after having prepared CTI and persisting this in db.");
   crashBetweenConfigFilesRemoveAndInstanceRemove = stress->NewOption(
      "crash.betweenConfigFilesRemoveAndInstanceRemove", 0, 1000000, 0, 0,
      "Crash tavd after having removed the config files but before removing the group instance itself.");
   crashAfterFailoverImageFinalizing = stress->NewOption("crash.afterFailoverImageFinalizing", 0, 1000000, 0, 0,
                                                         "Crash tavd after transition failover image fo finalize it");
   TavConfigManager::RegisterOption(config, &cfgProgressReportBkgndFrequency, "cfgProgressReportBkgndFrequency",
                                    "Replica Group", "How often to report task progress in the background. In seconds.",
                                    false, "int");
   TavConfigManager::RegisterOption(config, &forceCollapseForPromotedInstance, "forceCollapseForPromotedInstance",
                                    "Replica Group",
                                    "Forces the failover code to combine the MPIT disks into a single disk during "
                                    "failover when there is a promoted instance.",
                                    false, "bool");
   return true;
}();

} // namespace

#include "server/replica/ReplicationGroupImplOptions.h"

#include "server/config/TavOptionTable.h"

namespace TavServer::ReplicationGroupImplOptions {

TavFaultPoint crashOnInstancePrune;
TavFaultPoint errorsCommitToImageCombineLinks;
TavFaultPoint errorsCommitToImageRename;
TavFaultPoint crashBeforeRemoveReplicaInstances;
TavFaultPoint crashDuringRemoveReplicaInstances;
TavFaultPoint crashBeforeRemoveGroupFromDB;
TavFaultPoint crashBeforeUnregisterGroupMO;
TavFaultPoint errorsDuringRemoveReplicaInstances;
TavFaultPoint errorsRemoveGroupFromDB;
TavFaultPoint errorsDeleteImageFromDB;
TavFaultPoint crashDuringWipe;
TavFaultPoint delayDuringImageCreate;
TavFaultPoint delayDuringImageCreateIndInst;
TavFaultPoint crashDuringNboxCombine;
TavFaultPoint errorsPruningInstance;
TavFaultPoint errorsFailToUnlinkDescriptor;
TavFaultPoint errorsFailToReleaseIndependentInstance;
int rpoViolationSpamFrequency = 900;
TavFaultPoint delayGroupUnregistration;
TavFaultPoint crashAfterCTIPrune;
TavFaultPoint crashAfterCTIPreparing;
TavFaultPoint crashBetweenConfigFilesRemoveAndInstanceRemove;
TavFaultPoint crashAfterFailoverImageFinalizing;
int cfgProgressReportBkgndFrequency = 10;
bool forceCollapseForPromotedInstance = true;

} // namespace TavServer::ReplicationGroupImplOptions

namespace {

using namespace TavServer::ReplicationGroupImplOptions;
using namespace TavOptionTable;

const Row kTable[] = {
   Fault(&crashOnInstancePrune, "crash.onInstancePrune",
         "Crash tavd when an instance completed, right before pruning old instances."),
   Fault(&errorsCommitToImageCombineLinks, "errors.commitToImageCombineLinks", 0, 100, 0, 10,
         "Fail combineLink randomly when CommitToImage."),
   Fault(&errorsCommitToImageRename, "errors.commitToImageRename", 0, 100, 0, 10,
         "Fail Rename randomly when CommitToImage."),
   Fault(&crashBeforeRemoveReplicaInstances, "crash.beforeRemoveReplicaInstances", 10000,
         "Crash during RemoveInternal,right before RemoveReplicaInstances."),
   Fault(&crashDuringRemoveReplicaInstances, "crash.duringRemoveReplicaInstances", 10000,
         "Crash when RemoveInternal,in the middle of RemoveReplicaInstances."),
   Fault(&crashBeforeRemoveGroupFromDB, "crash.beforeRemoveGroupFromDB", 10000,
         "Crash when CommitToImage, right before RemoveGroupFromDB."),
   Fault(&crashBeforeUnregisterGroupMO, "crash.beforeUnregisterGroupMO", 10000,
         "Crash when RemoveInternal,right before unregistering group managed object."),
   Fault(&errorsDuringRemoveReplicaInstances, "errors.duringRemoveReplicaInstances", 10000,
         "Inject errror when RemoveInternal,in the middle of RemoveReplicaInstances."),
   Fault(&errorsRemoveGroupFromDB, "errors.removeGroupFromDB", 10000,
         "Inject errors when RemoveInternal,during RemoveGroupFromDB."),
   Fault(&errorsDeleteImageFromDB, "errors.deleteImageFromDB", 10000,
         "Inject errors when RemoveInternal,during DeleteImage from DB."),
   Fault(&crashDuringWipe, "crash.duringWipe",
         "Crash tavd during wiping all instances for a group (multiple crash points)."),
   Fault(&delayDuringImageCreate, "delay.duringImageCreate", 0, 100, 0, 10,
         "Add a sleep inside image create methods, before grabbing the group state lock."),
   Fault(&delayDuringImageCreateIndInst, "delay.duringImageCreateIndInst", 0, 600, 0, 10,
         "Add a sleep inside image create methods, after grabbing the instance instance, but before addImage."),
   Fault(&crashDuringNboxCombine, "crash.duringNboxCombine",
         "Crash tavd after combining the links during the image fixup."),
   Fault(&errorsPruningInstance, "errors.pruningInstance",
         "Fail pruning instances in PruneInstances after having an instance pruned successfully"),
   Fault(&errorsFailToUnlinkDescriptor, "errors.failToUnlinkDescriptor",
         "Simulates a failure to unlink the zimg descriptors when doing PrepareCommitToImageInt with independent "
         "instances."),
   Fault(&errorsFailToReleaseIndependentInstance, "errors.failToReleaseIndependentInstance",
         "Simulates a failure to release an independent instance"),
   Boot(&rpoViolationSpamFrequency, "rpoViolationSpamFrequency", "int",
        "How often to update current RPO violation when there is an RPO violation. In seconds.", &Positive<int>),
   Fault(&delayGroupUnregistration, "delay.groupUnregistration", 100000,
         "Introduce a 10 second delay before unregistering the group."),
   Fault(&crashAfterCTIPrune, "crash.afterCTIPrune", "Crash tavd after pruning instances during CTI."),
   Fault(&crashAfterCTIPreparing, "crash.afterCTIPreparing",
         "Crash tavd after having prepared CTI and persisting this in db."),
   Fault(&crashBetweenConfigFilesRemoveAndInstanceRemove, "crash.betweenConfigFilesRemoveAndInstanceRemove",
         "Crash tavd after having removed the config files but before removing the group instance itself."),
   Fault(&crashAfterFailoverImageFinalizing, "crash.afterFailoverImageFinalizing",
         "Crash tavd after transition failover image fo finalize it"),
   Boot(&cfgProgressReportBkgndFrequency, "cfgProgressReportBkgndFrequency", "int",
        "How often to report task progress in the background. In seconds."),
   Boot(&forceCollapseForPromotedInstance, "forceCollapseForPromotedInstance", "bool",
        "Forces the failover code to combine the MPIT disks into a single disk during failover when there is a "
        "promoted instance."),
};

const bool sRegistered = Register("Replica Group", kTable);

} // namespace

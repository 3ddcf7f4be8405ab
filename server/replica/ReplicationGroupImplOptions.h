// Options and fault-injection points of ReplicationGroupImpl, registered with the
// option registry and the fault-injection registry while the program loads.
//
// Every variable holds its default until main loads the configuration.
// All options here are boot-scoped: code reads the variables directly, and a
// change takes effect at the next start.
// A point is consulted with Kernix::GetRandomStressOptionHit(point).
#pragma once

#include "platform/kernix/Object.h"

namespace Kernix {
class StressOption;
}

namespace TavServer::ReplicationGroupImplOptions {

extern Kernix::Ref<Kernix::StressOption> crashOnInstancePrune;               // crash.onInstancePrune
extern Kernix::Ref<Kernix::StressOption> errorsCommitToImageCombineLinks;    // errors.commitToImageCombineLinks
extern Kernix::Ref<Kernix::StressOption> errorsCommitToImageRename;          // errors.commitToImageRename
extern Kernix::Ref<Kernix::StressOption> crashBeforeRemoveReplicaInstances;  // crash.beforeRemoveReplicaInstances
extern Kernix::Ref<Kernix::StressOption> crashDuringRemoveReplicaInstances;  // crash.duringRemoveReplicaInstances
extern Kernix::Ref<Kernix::StressOption> crashBeforeRemoveGroupFromDB;       // crash.beforeRemoveGroupFromDB
extern Kernix::Ref<Kernix::StressOption> crashBeforeUnregisterGroupMO;       // crash.beforeUnregisterGroupMO
extern Kernix::Ref<Kernix::StressOption> errorsDuringRemoveReplicaInstances; // errors.duringRemoveReplicaInstances
extern Kernix::Ref<Kernix::StressOption> errorsRemoveGroupFromDB;            // errors.removeGroupFromDB
extern Kernix::Ref<Kernix::StressOption> errorsDeleteImageFromDB;            // errors.deleteImageFromDB
extern Kernix::Ref<Kernix::StressOption> crashDuringWipe;                    // crash.duringWipe
extern Kernix::Ref<Kernix::StressOption> delayDuringImageCreate;             // delay.duringImageCreate
extern Kernix::Ref<Kernix::StressOption> delayDuringImageCreateIndInst;      // delay.duringImageCreateIndInst
extern Kernix::Ref<Kernix::StressOption> crashDuringNboxCombine;             // crash.duringNboxCombine
extern Kernix::Ref<Kernix::StressOption> errorsPruningInstance;              // errors.pruningInstance
extern Kernix::Ref<Kernix::StressOption> errorsFailToUnlinkDescriptor;       // errors.failToUnlinkDescriptor
extern Kernix::Ref<Kernix::StressOption>
   errorsFailToReleaseIndependentInstance; // errors.failToReleaseIndependentInstance
extern int rpoViolationSpamFrequency;
extern Kernix::Ref<Kernix::StressOption> delayGroupUnregistration; // delay.groupUnregistration
extern Kernix::Ref<Kernix::StressOption> crashAfterCTIPrune;       // crash.afterCTIPrune
extern Kernix::Ref<Kernix::StressOption> crashAfterCTIPreparing;   // crash.afterCTIPreparing
extern Kernix::Ref<Kernix::StressOption>
   crashBetweenConfigFilesRemoveAndInstanceRemove; // crash.betweenConfigFilesRemoveAndInstanceRemove
extern Kernix::Ref<Kernix::StressOption> crashAfterFailoverImageFinalizing; // crash.afterFailoverImageFinalizing
extern int cfgProgressReportBkgndFrequency;
extern bool forceCollapseForPromotedInstance;

} // namespace TavServer::ReplicationGroupImplOptions

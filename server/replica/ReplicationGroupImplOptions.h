// Options and fault-injection points of ReplicationGroupImpl, registered with the
// option registry and the fault-injection registry while the program loads.
//
// Every variable holds its default until main loads the configuration.
// All options here are boot-scoped: code reads the variables directly, and a
// change takes effect at the next start.
// A point is consulted with Kernix::GetRandomStressOptionHit(point).
#pragma once

#include "server/config/TavFaultPoint.h"

namespace TavServer::ReplicationGroupImplOptions {

extern TavFaultPoint crashOnInstancePrune;                   // crash.onInstancePrune
extern TavFaultPoint errorsCommitToImageCombineLinks;        // errors.commitToImageCombineLinks
extern TavFaultPoint errorsCommitToImageRename;              // errors.commitToImageRename
extern TavFaultPoint crashBeforeRemoveReplicaInstances;      // crash.beforeRemoveReplicaInstances
extern TavFaultPoint crashDuringRemoveReplicaInstances;      // crash.duringRemoveReplicaInstances
extern TavFaultPoint crashBeforeRemoveGroupFromDB;           // crash.beforeRemoveGroupFromDB
extern TavFaultPoint crashBeforeUnregisterGroupMO;           // crash.beforeUnregisterGroupMO
extern TavFaultPoint errorsDuringRemoveReplicaInstances;     // errors.duringRemoveReplicaInstances
extern TavFaultPoint errorsRemoveGroupFromDB;                // errors.removeGroupFromDB
extern TavFaultPoint errorsDeleteImageFromDB;                // errors.deleteImageFromDB
extern TavFaultPoint crashDuringWipe;                        // crash.duringWipe
extern TavFaultPoint delayDuringImageCreate;                 // delay.duringImageCreate
extern TavFaultPoint delayDuringImageCreateIndInst;          // delay.duringImageCreateIndInst
extern TavFaultPoint crashDuringNboxCombine;                 // crash.duringNboxCombine
extern TavFaultPoint errorsPruningInstance;                  // errors.pruningInstance
extern TavFaultPoint errorsFailToUnlinkDescriptor;           // errors.failToUnlinkDescriptor
extern TavFaultPoint errorsFailToReleaseIndependentInstance; // errors.failToReleaseIndependentInstance
extern int rpoViolationSpamFrequency;
extern TavFaultPoint delayGroupUnregistration;                       // delay.groupUnregistration
extern TavFaultPoint crashAfterCTIPrune;                             // crash.afterCTIPrune
extern TavFaultPoint crashAfterCTIPreparing;                         // crash.afterCTIPreparing
extern TavFaultPoint crashBetweenConfigFilesRemoveAndInstanceRemove; // crash.betweenConfigFilesRemoveAndInstanceRemove
extern TavFaultPoint crashAfterFailoverImageFinalizing;              // crash.afterFailoverImageFinalizing
extern int cfgProgressReportBkgndFrequency;
extern bool forceCollapseForPromotedInstance;

} // namespace TavServer::ReplicationGroupImplOptions

// Options and fault-injection points of StorageManagerImpl, registered with the
// option registry and the fault-injection registry while the program loads.
//
// Every variable holds its default until main loads the configuration.
// All options here are boot-scoped: code reads the variables directly, and a
// change takes effect at the next start.
// A point is consulted with Kernix::GetRandomStressOptionHit(point).
#pragma once

#include "server/config/TavFaultPoint.h"

namespace TavServer::StorageManagerImplOptions {

extern int hostOpTries;
extern int hostConnectWait;
extern int hostConnectStressDelay;
extern int hostDupFolderCheckFrequency;
extern TavFaultPoint errorsFailGetDiskType;             // errors.failGetDiskType
extern TavFaultPoint errorsFailCreateChildDisk;         // errors.failCreateChildDisk
extern TavFaultPoint errorsFailEnableQPIT;              // errors.failEnableQPIT
extern TavFaultPoint errorsFailDisableQPIT;             // errors.failDisableQPIT
extern TavFaultPoint errorsFailImportUnmanagedSnapshot; // errors.failImportUnmanagedSnapshot
extern TavFaultPoint errorsFailReleaseManagedSnapshot;  // errors.failReleaseManagedSnapshot
extern TavFaultPoint errorsFailRevertChildDisk;         // errors.failRevertChildDisk
extern TavFaultPoint errorsFailCopyVirtualDisk;         // errors.failCopyVirtualDisk
extern TavFaultPoint errorsStressSlowHostToConnect;     // errors.stressSlowHostToConnect
extern TavFaultPoint errorsFailAfterChildDiskCopy;      // errors.failAfterChildDiskCopy
extern TavFaultPoint errorsCrashAfterChildDiskCopy;     // errors.crashAfterChildDiskCopy

} // namespace TavServer::StorageManagerImplOptions

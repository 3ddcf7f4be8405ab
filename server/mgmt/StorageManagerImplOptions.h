// Options and fault-injection points of StorageManagerImpl, registered with the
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

namespace TavServer::StorageManagerImplOptions {

extern int hostOpTries;
extern int hostConnectWait;
extern int hostConnectStressDelay;
extern int hostDupFolderCheckFrequency;
extern Kernix::Ref<Kernix::StressOption> errorsFailGetDiskType;             // errors.failGetDiskType
extern Kernix::Ref<Kernix::StressOption> errorsFailCreateChildDisk;         // errors.failCreateChildDisk
extern Kernix::Ref<Kernix::StressOption> errorsFailEnableQPIT;              // errors.failEnableQPIT
extern Kernix::Ref<Kernix::StressOption> errorsFailDisableQPIT;             // errors.failDisableQPIT
extern Kernix::Ref<Kernix::StressOption> errorsFailImportUnmanagedSnapshot; // errors.failImportUnmanagedSnapshot
extern Kernix::Ref<Kernix::StressOption> errorsFailReleaseManagedSnapshot;  // errors.failReleaseManagedSnapshot
extern Kernix::Ref<Kernix::StressOption> errorsFailRevertChildDisk;         // errors.failRevertChildDisk
extern Kernix::Ref<Kernix::StressOption> errorsFailCopyVirtualDisk;         // errors.failCopyVirtualDisk
extern Kernix::Ref<Kernix::StressOption> errorsStressSlowHostToConnect;     // errors.stressSlowHostToConnect
extern Kernix::Ref<Kernix::StressOption> errorsFailAfterChildDiskCopy;      // errors.failAfterChildDiskCopy
extern Kernix::Ref<Kernix::StressOption> errorsCrashAfterChildDiskCopy;     // errors.crashAfterChildDiskCopy

} // namespace TavServer::StorageManagerImplOptions

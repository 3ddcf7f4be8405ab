#include "server/mgmt/StorageManagerImplOptions.h"

#include "server/config/TavConfigManager.h"
#include "platform/kernix/Stress.h"
#include "shared/StressRegisterer.h"

namespace TavServer::StorageManagerImplOptions {

int hostOpTries = 10;
int hostConnectWait = 10;
int hostConnectStressDelay = 60;
int hostDupFolderCheckFrequency = 300;
Kernix::Ref<Kernix::StressOption> errorsFailGetDiskType;
Kernix::Ref<Kernix::StressOption> errorsFailCreateChildDisk;
Kernix::Ref<Kernix::StressOption> errorsFailEnableQPIT;
Kernix::Ref<Kernix::StressOption> errorsFailDisableQPIT;
Kernix::Ref<Kernix::StressOption> errorsFailImportUnmanagedSnapshot;
Kernix::Ref<Kernix::StressOption> errorsFailReleaseManagedSnapshot;
Kernix::Ref<Kernix::StressOption> errorsFailRevertChildDisk;
Kernix::Ref<Kernix::StressOption> errorsFailCopyVirtualDisk;
Kernix::Ref<Kernix::StressOption> errorsStressSlowHostToConnect;
Kernix::Ref<Kernix::StressOption> errorsFailAfterChildDiskCopy;
Kernix::Ref<Kernix::StressOption> errorsCrashAfterChildDiskCopy;

} // namespace TavServer::StorageManagerImplOptions

namespace {

using namespace TavServer::StorageManagerImplOptions;

const bool sRegistered = [] {
   TavConfigManager* config = TavConfigManager::GetInstance();
   StressRegisterer* stress = GetStressRegisterer();
   TavConfigManager::RegisterOption(config, &hostOpTries, "hostOpTries", "Retry Helper",
                                    "Number of times to retry a host look up operation", false, "int");
   TavConfigManager::RegisterOption(config, &hostConnectWait, "hostConnectWait", "Host Connection",
                                    "Number of seconds to wait for a host connection", false, "int");
   TavConfigManager::RegisterOption(config, &hostConnectStressDelay, "hostConnectStressDelay", "Host Connection",
                                    "Number of seconds to slow down host connection", false, "int");
   TavConfigManager::RegisterOption(
      config, &hostDupFolderCheckFrequency, "hostDupFolderCheckFrequency", "Host Datastores",
      "How often to perform a check for duplicate serviceId folders in seconds.", false, "int");
   errorsFailGetDiskType =
      stress->NewOption("errors.failGetDiskType", 0, 100000, 0, 0, "Fail to get the disk type of a disk.");
   errorsFailCreateChildDisk =
      stress->NewOption("errors.failCreateChildDisk", 0, 100000, 0, 0, "Fail to create a child disk.");
   errorsFailEnableQPIT = stress->NewOption("errors.failEnableQPIT", 0, 100000, 0, 0, "Fail to enable QPIT on a disk.");
   errorsFailDisableQPIT =
      stress->NewOption("errors.failDisableQPIT", 0, 100000, 0, 0, "Fail to disable QPIT on a disk.");
   errorsFailImportUnmanagedSnapshot = stress->NewOption("errors.failImportUnmanagedSnapshot", 0, 100000, 0, 0,
                                                         "Fail to import an unmanaged QPIT snapshot.");
   errorsFailReleaseManagedSnapshot = stress->NewOption("errors.failReleaseManagedSnapshot", 0, 100000, 0, 0,
                                                        "Fail to release a managed QPIT snapshot.");
   errorsFailRevertChildDisk =
      stress->NewOption("errors.failRevertChildDisk", 0, 100000, 0, 0, "Fail to revert a child disk.");
   errorsFailCopyVirtualDisk =
      stress->NewOption("errors.failCopyVirtualDisk", 0, 100000, 0, 0, "Fail to copy a virtual disk.");
   errorsStressSlowHostToConnect =
      stress->NewOption("errors.stressSlowHostToConnect", 0, 100000, 0, 0, "Emulate a very slow to connect host.");
   errorsFailAfterChildDiskCopy =
      stress->NewOption("errors.failAfterChildDiskCopy", 0, 100000, 0, 0, "Fail after a child disk has been copied");
   errorsCrashAfterChildDiskCopy =
      stress->NewOption("errors.crashAfterChildDiskCopy", 0, 100000, 0, 0, "Crash after a child disk has been copied");
   return true;
}();

} // namespace

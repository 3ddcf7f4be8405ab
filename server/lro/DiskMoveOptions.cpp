#include "server/lro/DiskMoveOptions.h"

#include "server/config/TavConfigManager.h"
#include "platform/kernix/Stress.h"
#include "shared/StressRegisterer.h"

namespace TavServer::DiskMoveOptions {

long moveDiskBaseContribution = 10485760L;
long moveDiskInstanceBaseContribution = 10485760L;
long maxSizeOfActiveInstanceToMove = 134217728L;
long maxDiskMoveHelperInstancesCreated = 5L;
Kernix::Ref<Kernix::StressOption> crashDiskInstanceMoveDone;
Kernix::Ref<Kernix::StressOption> otherEnforceDiskMoveHelper;
Kernix::Ref<Kernix::StressOption> crashDiskInstanceMoveWithHelperIns;
Kernix::Ref<Kernix::StressOption> errorsCancelAfterChildDiskCopy;

} // namespace TavServer::DiskMoveOptions

namespace {

using namespace TavServer::DiskMoveOptions;

const bool sRegistered = [] {
   TavConfigManager* config = TavConfigManager::GetInstance();
   StressRegisterer* stress = GetStressRegisterer();
   TavConfigManager::RegisterOption(config, &moveDiskBaseContribution, "moveDiskBaseContribution", "Disk Move", "",
                                    false, "int64");
   TavConfigManager::RegisterOption(config, &moveDiskInstanceBaseContribution, "moveDiskInstanceBaseContribution",
                                    "Disk Move", "", false, "int64");
   TavConfigManager::RegisterOption(
      config, &maxSizeOfActiveInstanceToMove, "maxSizeOfActiveInstanceToMove", "Disk Move",
      "The maximum size of an active (inner-most) instance that can be moved while stopping I/O.", false, "int64");
   TavConfigManager::RegisterOption(config, &maxDiskMoveHelperInstancesCreated, "maxDiskMoveHelperInstancesCreated",
                                    "Disk Move",
                                    "The maximum number of diskMoveHelper instances that can be created for a disk "
                                    "during one invocation of disk move.",
                                    false, "int64");
   crashDiskInstanceMoveDone = stress->NewOption("crash.diskInstanceMoveDone", 0, 1000000, 0, 0,
                                                 "Crash server after a disk instance move finishes.");
   otherEnforceDiskMoveHelper = stress->NewOption("other.enforceDiskMoveHelper", 0, 1000000, 0, 0,
                                                  "Enforce the creation of a diskMoveHelper instance.");
   crashDiskInstanceMoveWithHelperIns = stress->NewOption("crash.diskInstanceMoveWithHelperIns", 0, 1000000, 0, 0,
                                                          "Crash server after creating diskMoveHelper instances.");
   errorsCancelAfterChildDiskCopy = stress->NewOption("errors.cancelAfterChildDiskCopy", 0, 1000000, 0, 0,
                                                      "Cancel the move operation after a child disk has been copied");
   return true;
}();

} // namespace

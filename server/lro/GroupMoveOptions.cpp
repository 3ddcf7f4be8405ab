#include "server/lro/GroupMoveOptions.h"

#include "server/config/TavConfigManager.h"
#include "platform/kernix/Stress.h"
#include "shared/StressRegisterer.h"

namespace TavServer::GroupMoveOptions {

long moveInstanceFilesBaseContribution = 1048576L;
unsigned int groupMoveMinStatUpdateSec = 60u;
Kernix::Ref<Kernix::StressOption> errorsGroupDirMove;
Kernix::Ref<Kernix::StressOption> errorsGroupPrepareMove;
Kernix::Ref<Kernix::StressOption> crashGroupDirMove;
Kernix::Ref<Kernix::StressOption> crashGroupRightAfterMoveStart;
Kernix::Ref<Kernix::StressOption> crashGroupRightBeforeMoveEnd;

} // namespace TavServer::GroupMoveOptions

namespace {

using namespace TavServer::GroupMoveOptions;

const bool sRegistered = [] {
   TavConfigManager* config = TavConfigManager::GetInstance();
   StressRegisterer* stress = GetStressRegisterer();
   TavConfigManager::RegisterOption(config, &moveInstanceFilesBaseContribution, "moveInstanceFilesBaseContribution",
                                    "Group Move", "", false, "int64");
   TavConfigManager::RegisterOption(
      config, &groupMoveMinStatUpdateSec, "groupMoveMinStatUpdateSec", "Group Move",
      "The minimum interval in seconds before we publish group move events to the observability system.", false,
      "uint32");
   errorsGroupDirMove =
      stress->NewOption("errors.groupDirMove", 0, 1000000, 0, 0, "Fake an error when moving a group config directory.");
   errorsGroupPrepareMove =
      stress->NewOption("errors.groupPrepareMove", 0, 1000000, 0, 0, "Fake an error when preparing for group move.");
   crashGroupDirMove =
      stress->NewOption("crash.groupDirMove", 0, 1000000, 0, 0, "Crash during a group config directory move.");
   crashGroupRightAfterMoveStart =
      stress->NewOption("crash.groupRightAfterMoveStart", 0, 1000000, 0, 0,
                        "Crash right after schduling the move task but before spawning the sub-tasks");
   crashGroupRightBeforeMoveEnd =
      stress->NewOption("crash.groupRightBeforeMoveEnd", 0, 1000000, 0, 0,
                        "Crash right after completing the sub-tasks but right before marking the task as completed");
   return true;
}();

} // namespace

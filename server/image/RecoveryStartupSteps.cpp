// The recovery files' rows of the server's start-up sequence.

#include "server/core/StartupSequence.h"
#include "server/db/DbServices.h"
#include "server/image/GroupRecovery.h"
#include "server/image/TavDict.h"
#include "server/storage/GroupState.h"

namespace {

using namespace TavServer;

// The bound on parallel recoveries and recordings, before any group is
// loaded or recorded.
const StartupStepRegistration sRecoverySemaphore(
   StartupStep::RecoveryAndStats,
   [](StartupContext&) {
      GroupRecovery::Init();
      return StepOutcome::Continue();
   },
   0);

// The one lock of the dictionary library, before any group is loaded or
// recorded.
const StartupStepRegistration sDictLock(StartupStep::DictLock, [](StartupContext&) {
   TavDict::InitLock();
   return StepOutcome::Continue();
});

// Before the groups load: the backed-up writes of group databases rewrite
// the recovery file through these. An invalid mode is refused by the group
// loading, which then loads nothing.
const StartupStepRegistration sBackupMode(StartupStep::BackupMode, [](StartupContext&) {
   DbServices::Hooks hooks = DbServices::Get();
   // Only a group whose objects are loaded here has its file kept by this
   // server: the loaded group's session handler is in its shared state.
   hooks.groupLoaded = [](const Tav_UUID& group) {
      Kernix::Ref<GroupState> state = ObjectRegistry<GroupState>::Get(group, true);
      return state && state->GetHandler();
   };
   hooks.buildRecovery = &GroupRecovery::BuildRecoveryText;
   hooks.writeRecovery = &GroupRecovery::WriteRecoveryText;
   DbServices::Install(hooks);
   return StepOutcome::Continue();
});

} // namespace

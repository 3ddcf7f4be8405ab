// The task manager's rows of the server's start-up and shutdown sequences.

#include "server/core/StartupSequence.h"
#include "server/replica/ReplicaTaskManager.h"

namespace {

using namespace TavServer;

// Before the replication manager, whose methods hand out tasks.
const StartupStepRegistration sTaskManager(
   StartupStep::TaskManager,
   [](StartupContext&) {
      ReplicaTaskManager::Create();
      return StepOutcome::Continue();
   },
   1);

// With the session and server managers: completed tasks are unregistered.
const MainShutdownStepRegistration sTaskManagerDown(
   MainShutdownStep::Managers, [] { ReplicaTaskManager::Destroy(); }, 100);

} // namespace

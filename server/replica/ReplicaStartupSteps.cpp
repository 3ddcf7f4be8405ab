// The rows of the task and replication managers in the server's start-up
// and shutdown sequences.

#include "server/core/StartupSequence.h"
#include "platform/kernix/Logger.h"
#include "server/replica/MaintenanceModeValidator.h"
#include "server/replica/ReplicaServices.h"
#include "server/replica/ReplicaTaskManager.h"
#include "server/replica/ReplicationManagerImpl.h"
#include "shared/TavLogger.h"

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

const StartupStepRegistration sReplicationManager(StartupStep::ReplicationManager, [](StartupContext&) {
   ReplicationManagerImpl::Create();
   return StepOutcome::Continue();
});

// Groups load once their datastores' state is known; start-up does not wait
// for the loads.
const StartupStepRegistration sLoadGroups(
   StartupStep::ReplicaState,
   [](StartupContext&) {
      if (Kernix::Ref<ReplicationManagerImpl> manager = ReplicationManagerImpl::Get())
         manager->LoadGroupsAtStartup();
      return StepOutcome::Continue();
   },
   50);

// Once the session manager's login check and the local host exist: the
// maintenance-mode check goes around the login check. A build without the
// storage manager would refuse every call, so it keeps the login check only.
const StartupStepRegistration sMaintenanceValidator(
   StartupStep::LocalHost,
   [](StartupContext&) {
      if (ReplicaServices::GetLocalHostState() == ReplicaServices::LocalHostState::NoStorageManager) {
         Kernix::Service::Log(TavLogger::MiscLog(), Kernix::Service::Logger::LEVEL_WARNING,
                              "No storage manager: calls are not checked for maintenance mode.");
      } else {
         MaintenanceModeValidator::Install();
      }
      return StepOutcome::Continue();
   },
   100);

const MainShutdownStepRegistration sReplicationManagerDown(
   MainShutdownStep::RootObjects, [] { ReplicationManagerImpl::Destroy(); }, 50);

// With the session and server managers: completed tasks are unregistered.
const MainShutdownStepRegistration sTaskManagerDown(
   MainShutdownStep::Managers, [] { ReplicaTaskManager::Destroy(); }, 100);

} // namespace

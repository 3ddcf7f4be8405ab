// What the replication group objects ask of the session manager, installed
// with the session manager.

#include "server/core/StartupSequence.h"
#include "server/mgmt/SessionManagerImpl.h"
#include "server/replica/ReplicaServices.h"

namespace {

using namespace TavServer;

const StartupStepRegistration sReplicaHooks(
   StartupStep::SessionAndServerManagers,
   [](StartupContext&) {
      ReplicaServices::Hooks hooks;
      hooks.sessionUser = [] { return GetSessionUser(); };
      ReplicaServices::Install(hooks);
      return StepOutcome::Continue();
   },
   50);

} // namespace

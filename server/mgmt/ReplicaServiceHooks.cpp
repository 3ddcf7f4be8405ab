// What the replication group objects ask of the session and storage
// managers, installed once the storage manager exists.

#include "server/core/HostStateChange.h"
#include "server/core/StartupSequence.h"
#include "server/host/HostImpl.h"
#include "server/mgmt/SessionManagerImpl.h"
#include "server/mgmt/StorageManagerImpl.h"
#include "server/replica/ReplicaServices.h"

namespace {

using namespace TavServer;

const StartupStepRegistration sReplicaHooks(
   StartupStep::StorageMap,
   [](StartupContext&) {
      ReplicaServices::Hooks hooks;
      hooks.sessionUser = [] { return GetSessionUser(); };
      hooks.storageManagerRef = []() -> Kernix::Ref<Zulat::MoRef> {
         Kernix::Ref<StorageManagerImpl> manager = StorageManagerImpl::GetIfCreated();
         return manager ? manager->_GetRef() : Kernix::Ref<Zulat::MoRef>();
      };
      hooks.localHostState = [] {
         Kernix::Ref<StorageManagerImpl> manager = StorageManagerImpl::GetIfCreated();
         if (!manager)
            return ReplicaServices::LocalHostState::NoStorageManager;
         Kernix::Ref<HostImpl> host = manager->GetHost(kLocalHostId);
         if (!host)
            return ReplicaServices::LocalHostState::NoLocalHost;
         return host->IsInMaintenanceMode() ? ReplicaServices::LocalHostState::InMaintenance
                                            : ReplicaServices::LocalHostState::Serving;
      };
      ReplicaServices::Install(hooks);
      return StepOutcome::Continue();
   },
   50);

} // namespace

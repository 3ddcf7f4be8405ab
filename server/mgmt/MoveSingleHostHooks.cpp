// What a finished disk or directory move asks of the replica objects and
// the storage map: the moved disk or machine names the datastores one host
// reaches together with its new datastore. Installed with the storage map.

#include "platform/kernix/Logger.h"
#include "server/core/NetworkListeners.h"
#include "server/core/StartupSequence.h"
#include "server/core/TavServerManagedObjectImpl.h"
#include "server/lro/MoveSingleHostRefresh.h"
#include "server/mgmt/StorageMap.h"
#include "server/replica/ReplicaDiskImpl.h"
#include "server/replica/ReplicaVirtualMachineImpl.h"
#include "shared/TavLogger.h"

namespace {

using namespace TavServer;
using Kernix::Service::Logger;

// The storage map's set for datastore; false while the map has not
// computed it (the next recompute pushes it to the objects on it).
bool SingleHostSet(const std::string& datastore, std::set<std::string>& out)
{
   Kernix::Ref<StorageMap> map = StorageMap::GetIfCreated();
   if (!map) {
      return false;
   }
   StorageMap::SingleHostMap sets;
   map->GetSingleHostMap({datastore}, sets);
   auto it = sets.find(datastore);
   if (it == sets.end()) {
      return false;
   }
   out = it->second;
   return true;
}

void RefreshDisk(const Tav_UUID&, const Tav_DiskUUID& diskId, const std::string& datastore)
{
   const std::string id = ::ToString(diskId);
   Kernix::Ref<Zulat::ManagedObject> object = LookupServerObject(MakeDiskMoRef(id)->GetId());
   auto* disk = dynamic_cast<ReplicaDiskImpl*>(object.get());
   if (disk == nullptr) {
      Kernix::Service::Log(
         TavLogger::DiskMoveLog(), Logger::LEVEL_VERBOSE,
         "No disk object found for diskID %1. Skip sending PC updates for datastoresForSingleHostMove.", id);
      return;
   }
   Kernix::Service::Log(TavLogger::DiskMoveLog(), Logger::LEVEL_VERBOSE,
                        "Get disk object %1 for dsPath %2. Sending PC updates for singleHost.", id, datastore);
   std::set<std::string> set;
   if (SingleHostSet(datastore, set)) {
      disk->UpdateKplInfo(set);
   }
}

void RefreshVirtualMachine(const Tav_UUID& groupId, const std::string& datastore)
{
   const std::string id = ::ToString(groupId);
   Kernix::Ref<Zulat::ManagedObject> object = LookupServerObject(MakeVirtualMachineMoRef(id)->GetId());
   auto* vm = dynamic_cast<ReplicaVirtualMachineImpl*>(object.get());
   if (vm == nullptr) {
      Kernix::Service::Log(TavLogger::StorageMapLog(), Logger::LEVEL_VERBOSE,
                           "No group object found for groupID %1. Skip sending PC updates for "
                           "datastoresForSingleHostMove.",
                           id);
      return;
   }
   Kernix::Service::Log(TavLogger::StorageMapLog(), Logger::LEVEL_VERBOSE,
                        "Get VM object %1 for dsPath %2. Sending PC updates for singleHost.", id, datastore);
   std::set<std::string> set;
   if (SingleHostSet(datastore, set)) {
      vm->UpdateKplInfo(set);
   }
}

const StartupStepRegistration sMoveRefresh(
   StartupStep::StorageMap,
   [](StartupContext&) {
      MoveSingleHostRefresh::Hooks hooks;
      hooks.disk = RefreshDisk;
      hooks.virtualMachine = RefreshVirtualMachine;
      MoveSingleHostRefresh::Install(hooks);
      return StepOutcome::Continue();
   },
   50);

} // namespace

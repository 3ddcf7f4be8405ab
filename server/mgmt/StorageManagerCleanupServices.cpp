// What the persistent cleanups ask of the storage manager and the storage
// map, installed on the cleanups' start-up row before the cleanups start:
// deletions through the storage manager's own operations on the local host
// (refused with 89 while it is in maintenance mode, which the cleanups
// retry), a disk's host requirement, the local host's datastores and a
// reference on a datastore while a deletion runs.
#include "server/core/StartupSequence.h"
#include "server/host/HostImpl.h"
#include "server/lro/PersistentCleanup.h"
#include "server/mgmt/StorageManagerImpl.h"
#include "server/mgmt/StorageMap.h"

namespace TavServer {
namespace {

using ManagerOp = std::function<TavError(StorageManagerImpl& manager)>;

// The storage manager's own operation on the local host, which refuses in
// maintenance mode; before the local host is known the refusal is
// retriable too, so the cleanup runs again later.
TavError OnLocalHost(const ManagerOp& op)
{
   Kernix::Ref<StorageManagerImpl> manager = StorageManagerImpl::Get();
   if (!manager->GetHost(StorageMap::kLocalHostId)) {
      return TavError::NewTav(TavErrorCode::NoCapableHost)
         .SetFlag(TavErrorFlag::Retriable)
         .Comment("The local host is not known to the storage manager");
   }
   return op(*manager);
}

void Install()
{
   PersistentCleanupServices s;
   s.deleteFile = [](const Path& path, bool fileSystemOnly) {
      return OnLocalHost([&](StorageManagerImpl& m) { return m.DeleteFile(path, fileSystemOnly); });
   };
   s.deleteDirectory = [](const Path& path, bool fileSystemOnly) {
      return OnLocalHost([&](StorageManagerImpl& m) { return m.DeleteDirectory(path, fileSystemOnly); });
   };
   s.deleteDisk = [](const Path& path, uint32_t requirement, bool keepBackingObject,
                     const std::optional<std::string>& snapshotCookie) {
      return OnLocalHost([&](StorageManagerImpl& m) {
         FileSystemDisk::DeleteDiskParams params;
         params.keepBackingObject = keepBackingObject;
         params.snapshotCookie = snapshotCookie;
         return m.DeleteDisk(path, requirement, params, {});
      });
   };
   s.getDiskHostRequirement = [](const Path& disk, bool, uint32_t& requirement) {
      return StorageManagerImpl::Get()->GetDiskHostRequirement(disk, requirement);
   };
   // Datastores the local host has not reported yet come with its
   // connection, which asks for their rescan.
   s.localDatastores = [](std::set<std::string>& out) {
      out.merge(StorageMap::Get()->LocalHostDatastores());
      return TavError::NONE;
   };
   s.localHostUsable = [] {
      Kernix::Ref<HostImpl> host = StorageManagerImpl::Get()->GetHost(StorageMap::kLocalHostId);
      return host && !host->IsInMaintenanceMode();
   };
   s.holdDatastore = [](const std::string& ds) { StorageManagerImpl::Get()->AddConfiguredDatastore(ds); };
   s.releaseDatastore = [](const std::string& ds) { StorageManagerImpl::Get()->RemoveConfiguredDatastore(ds); };
   PersistentCleanupServices::Install(s);
}

const StartupStepRegistration sCleanupServices(StartupStep::PersistentCleanups, [](StartupContext&) {
   if (StorageManagerImpl::GetIfCreated())
      Install();
   return StepOutcome::Continue();
});

} // namespace
} // namespace TavServer

// What the persistent cleanups ask of the storage manager and the storage
// map, installed on the cleanups' start-up row before the cleanups start:
// deletions on the local host (refused with 89 while it is in maintenance
// mode, which the cleanups retry), a disk's host requirement, the local
// host's datastores and a reference on a datastore while a deletion runs.
#include "server/core/StartupSequence.h"
#include "server/host/HostImpl.h"
#include "server/lro/PersistentCleanup.h"
#include "server/mgmt/StorageManagerImpl.h"
#include "server/mgmt/StorageMap.h"

namespace TavServer {
namespace {

using LocalOp = std::function<TavError(HostImpl& host)>;

TavError OnLocalHost(const LocalOp& op)
{
   Kernix::Ref<StorageManagerImpl> manager = StorageManagerImpl::Get();
   TavError err = manager->MaintenanceGuard();
   if (err)
      return err;
   Kernix::Ref<HostImpl> host = manager->GetHost(StorageMap::kLocalHostId);
   if (!host) {
      return TavError::NewTav(TavErrorCode::NoCapableHost)
         .SetFlag(TavErrorFlag::Retriable)
         .Comment("The local host is not known to the storage manager");
   }
   return op(*host);
}

void Install()
{
   PersistentCleanupServices s;
   s.deleteFile = [](const Path& path, bool fileSystemOnly) {
      return OnLocalHost([&](HostImpl& host) {
         HostImpl::FileOpOptions options;
         options.viaFileSystem = fileSystemOnly;
         return host.DeleteFile(path, options);
      });
   };
   s.deleteDirectory = [](const Path& path, bool fileSystemOnly) {
      return OnLocalHost([&](HostImpl& host) {
         HostImpl::FileOpOptions options;
         options.viaFileSystem = fileSystemOnly;
         return host.DeleteDirectory(path, options);
      });
   };
   s.deleteDisk = [](const Path& path, uint32_t, bool keepBackingObject,
                     const std::optional<std::string>& snapshotCookie) {
      return OnLocalHost([&](HostImpl& host) {
         FileSystemDisk::DeleteDiskParams params;
         params.keepBackingObject = keepBackingObject;
         params.snapshotCookie = snapshotCookie;
         return host.DeleteDisk(path, params, {});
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

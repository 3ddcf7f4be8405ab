// Disk operations of a host: they run through this server's virtual-disk
// layer; the host adds its name to the logs, the disk error codes, the
// stress points of child creation and the maintenance-mode guard of combines.

#include "platform/kernix/Logger.h"
#include "platform/kernix/Stress.h"
#include "server/core/TavWorkQueue.h"
#include "server/host/HostFaults.h"
#include "server/host/HostImpl.h"
#include "server/host/HostImplOptions.h"
#include "server/lro/PersistentCleanup.h"
#include "shared/TavLogger.h"

namespace TavServer {

using Kernix::Service::Logger;

namespace {
Kernix::Service::Logger* Log() { return TavLogger::HostLog(); }
} // namespace

// Besides serving callers directly, this is the test CreateChildDisk uses after a failed creation
// to see whether a child is there anyway. A missing disk comes back as DiskNotFound, not
// FileNotFound, because the result goes through MapToDiskError.
TavError HostImpl::GetDiskType(const Path& disk, bool flag, FileSystemDisk::HierarchySummary& out)
{
   Kernix::Service::Log(Log(), Logger::LEVEL_INFO, "Getting disk type for %1", disk.BracketPath());
   return MapToDiskError(FileSystemDisk::GetHierarchyInfo(disk, flag, out));
}

TavError HostImpl::CopyVirtualDisk(const Path& source, const Path& destination)
{
   Kernix::Service::Log(Log(), Logger::LEVEL_TRIVIA, "CopyVirtualDisk start, srcPath %1 dstPath %2",
                        source.BracketPath(), destination.BracketPath());
   TavError err = FileSystemDisk::Clone(source, destination);
   // The done line is logged only after a success, so a start line without its done line means
   // that the copy failed or is still running.
   if (err)
      return MapToDiskError(err);
   Kernix::Service::Log(Log(), Logger::LEVEL_TRIVIA, "CopyVirtualDisk done, srcPath %1 dstPath %2",
                        source.BracketPath(), destination.BracketPath());
   return TavError::NONE;
}

TavError HostImpl::RevertChildDisk(const Path& child, const Path& parent, const FileSystemDisk::ProgressFn& progress)
{
   Kernix::Service::Log(Log(), Logger::LEVEL_TRIVIA, "RevertChildDisk start, childPath %1 parenPath %2",
                        child.BracketPath(), parent.BracketPath());
   TavError err = FileSystemDisk::RevertChild(child, parent, progress);
   if (err) {
      return MapToDiskError(err).Comment("Failed to revert child %1 to its parent %2", child.BracketPath(),
                                         parent.BracketPath());
   }
   Kernix::Service::Log(Log(), Logger::LEVEL_TRIVIA, "RevertChildDisk done, childPath %1 parentPath %2",
                        child.BracketPath(), parent.BracketPath());
   return TavError::NONE;
}

TavError HostImpl::ReparentDisk(const Path& disk, const Path& newParent, const FileSystemDisk::ProgressFn& progress)
{
   Kernix::Service::Log(Log(), Logger::LEVEL_VERBOSE, "Reparenting %1 to %2 with host %3", disk.BracketPath(),
                        newParent.BracketPath(), _hostId);
   // The result needs no test for success first: MapToDiskError changes two file codes and hands
   // back everything else, a success included, as it is.
   return MapToDiskError(FileSystemDisk::Reparent(disk, newParent, progress));
}

TavError HostImpl::DeleteDisk(const Path& disk, const FileSystemDisk::DeleteDiskParams& params,
                              const ProgressCallback& progress)
{
   TavError err = FileSystemDisk::DeleteDisk(disk, params);
   // The single report of 100 means that the delete call has returned, not that it worked; only
   // the returned error tells the outcome. An empty callback must be skipped because calling an
   // empty std::function throws. The callback's answer is dropped, as there is nothing left to
   // cancel.
   if (progress)
      (void)progress(100);
   if (err)
      return MapToDiskError(err).Comment("Failed to delete disk %1", disk.BracketPath());
   return TavError::NONE;
}

TavError HostImpl::SetDiskDescriptorBatch(const Path& disk,
                                          const std::map<std::string, std::optional<std::string>>& batch)
{
   Kernix::Ref<FileSystemDisk> handle;
   TavError err = FileSystemDisk::Open(disk, 0x100002, handle);
   if (err)
      return err.Comment("On opening disk to set DDB batch.");
   err = handle->SetDdbBatch(batch);
   // The handle is closed whether or not the batch was written. A failed close is only logged, so
   // the caller gets the result of SetDdbBatch itself.
   handle->Close().Ignored(Log(), Logger::LEVEL_INFO);
   return err;
}

// Creates the child, and after a failure may accept a child that is there anyway. With flags 4
// (kChildMayExist) a failed creation still returns success if GetDiskType can read the child. With
// flags 3, for example, 3 & 4 is 0 and the creation error is returned at once.
TavError HostImpl::CreateChildDisk(const Path& child, const Path& parent, uint32_t flags,
                                   const FileSystemDisk::ChildDiskParams& params)
{
   // A deferred cleanup of an earlier file at this path must not delete the
   // new child later.
   if (TavError pending = PersistentCleanup::CheckPending(child)) {
      return pending.Comment("Failed to create child %1 of %2 because a pendingcleanup on %1 could not complete.",
                             child.BracketPath(), parent.BracketPath());
   }
   Kernix::Service::Log(Log(), Logger::LEVEL_VERBOSE,
                        "CreateChildDisk start on %1, childPath %2 parentPath %3, tryLinkedClone %4, cookie: %5",
                        _hostId, child.BracketPath(), parent.BracketPath(), params.tryLinkedClone ? "yes" : "no",
                        params.snapshotCookie.value_or(std::string()));
   TavError err;
   // This hit replaces the real call, so no file is created, but the error takes the same way
   // through the mapping and the probe below as a real one.
   if (Kernix::GetRandomStressOptionHit(HostImplOptions::errorsInsufficientStorageForChildDisk)) {
      err = TavError::NewTav(TavErrorCode::InsufficientSpace).Comment("STRESS: Simulating insufficient storage.");
   } else {
      std::optional<std::string> backing;
      // The disk layer takes the parent first, the reverse of this method's own order. Both are
      // Path, so the compiler would not notice a swap.
      err = FileSystemDisk::CreateChildDisk(parent, child, params, backing);
      // Here the child has really been created before the failure is raised, so its file stays
      // behind. With kChildMayExist the probe can find it and turn the failure into a success;
      // without the flag the caller gets a retriable HostConnectError while the file exists.
      if (!err && Kernix::GetRandomStressOptionHit(HostImplOptions::errorsCreateChildDiskLeavesFile)) {
         err = TavError::NewTav(TavErrorCode::HostConnectError)
                  .SetFlag(TavErrorFlag::Retriable)
                  .Comment("STRESS: Tripped stress option to simulate failure of child disk creation with an "
                           "orphaned file.");
      } else if (!err) {
         Kernix::Service::Log(Log(), Logger::LEVEL_TRIVIA, "CreateChildDisk done, childPath %1 parentPath %2",
                              child.BracketPath(), parent.BracketPath());
         return TavError::NONE;
      }
   }
   // Only failures get here, real or simulated; a successful creation has already returned.
   err = MapToDiskError(err).Comment("Failed to create child %1 of %2", child.BracketPath(), parent.BracketPath());
   if ((flags & kChildMayExist) == 0)
      return err;
   FileSystemDisk::HierarchySummary probe;
   // If the probe fails too, its error is the one returned. A creation that ran out of space can
   // therefore end as DiskNotFound when kChildMayExist is set.
   TavError probed = GetDiskType(child, false, probe);
   if (probed)
      return probed.Comment("Failed to create child %1 of %2", child.BracketPath(), parent.BracketPath());
   Kernix::Service::Log(Log(), Logger::LEVEL_TRIVIA, "CreateChildDisk done, childPath %1 parentPath %2",
                        child.BracketPath(), parent.BracketPath());
   return TavError::NONE;
}

// The outcome arrives only through completion, for refusals as well as for finished combines.
// Completion must therefore be callable: unlike progress, it is not tested for being empty.
void HostImpl::CombineLinksInt(const Path& child, const Path& parent, CompletionCallback completion,
                               ProgressCallback progress)
{
   Kernix::Service::Log(Log(), Logger::LEVEL_VERBOSE, "Combining %1 into %2 with host %3", child.BracketPath(),
                        parent.BracketPath(), _hostId);
   // The names must differ because onDone tells a missing child from a missing parent by basename
   // alone. With a/disk.vmdk and b/disk.vmdk a lost parent would look like a child that is already
   // gone, and the combine would be reported as a success.
   if (child.Basename() == parent.Basename()) {
      TavError err =
         TavError::New().Comment("Combine links (%1 into %2) failed, don't support combining disks with the same name.",
                                 child.BracketPath(), parent.BracketPath());
      // The refusal is queued instead of being delivered from inside the caller's own call, where
      // the caller may still hold locks. Moving completion away is fine here, since this branch
      // returns and does not touch it again.
      TavWorkQueue::Queue(TavWorkQueue::CompletionWorkQueue, false,
                          [completion = std::move(completion), err] { completion(err); });
      return;
   }
   Kernix::Service::Log(Log(), Logger::LEVEL_INFO,
                        "Starting ConsolidateDisks for [child=%1 into parent=%2] with host=%3", child.BracketPath(),
                        parent.BracketPath(), _hostId);
   // Tested before the start and again at each progress report, because the host can enter
   // maintenance mode while a combine is running.
   if (IsInMaintenanceMode()) {
      TavError err = TavError::NewTav(TavErrorCode::TaskCanceled);
      err.SetDatastore(parent.Datastore())
         .Comment("Local host in MM on request to combine %1 to %2", child.BracketPath(), parent.BracketPath());
      TavWorkQueue::Queue(TavWorkQueue::CompletionWorkQueue, true,
                          [completion = std::move(completion), err] { completion(err); });
      return;
   }
   // Both callbacks hold this reference, so the host stays alive until the disk layer has let go
   // of them, even if it is removed meanwhile.
   Kernix::Ref<HostImpl> self(this);
   // Returning false asks the disk layer to stop. Maintenance mode is looked at first, so it
   // cancels the combine whatever the caller's own callback would answer.
   auto onProgress = [self, child, parent, progress](int percent) {
      if (self->IsInMaintenanceMode()) {
         Kernix::Service::Log(Log(), Logger::LEVEL_INFO, "Canceling consolidation of %1 to %2. Local host in MM",
                              child.BracketPath(), parent.BracketPath());
         return false;
      }
      // Without a callback the combine simply goes on.
      return progress ? progress(percent) : true;
   };
   auto onDone = [self, child, parent, completion = std::move(completion)](const TavError& result) {
      if (result.IsSuccess()) {
         completion(TavError::NONE);
         return;
      }
      TavError err = result;
      // A combine whose child no longer exists counts as done. For disk-2.vmdk into disk-1.vmdk, a
      // StorageNotFound that names disk-2.vmdk completes with success, while one that names
      // disk-1.vmdk is a real failure, as the parent is lost.
      if (err.IsTavCode(TavErrorCode::StorageNotFound)) {
         const auto ds = err.GetPrimitiveArgument<std::string>(TavErrorArg::kDatastore);
         const auto rel = err.GetPrimitiveArgument<std::string>(TavErrorArg::kPathname);
         const Path gone(ds.value_or(std::string()), rel.value_or(std::string()));
         // An invalid path cannot show which file is missing, so the error is not forgiven and
         // goes on to the failure report below.
         if (!gone.IsValid()) {
            Kernix::Service::Log(Log(), Logger::LEVEL_WARNING, "Invalid path stored in StorageNotFound fault");
         } else if (gone.Basename() == child.Basename()) {
            Kernix::Service::Log(Log(), Logger::LEVEL_INFO, "Combine (%1 to %2) succeeding as child %3 doesn't exist",
                                 child.BracketPath(), parent.BracketPath(), child.BracketPath());
            completion(TavError::NONE);
            return;
         }
      }
      completion(
         MapToDiskError(err).Comment("Failed to combine files (%1:%2)", child.BracketPath(), parent.BracketPath()));
   };
   // Parent comes first here as well, the reverse of this method's parameters.
   FileSystemDisk::ConsolidateLinks(parent, child, onDone, onProgress);
}

} // namespace TavServer

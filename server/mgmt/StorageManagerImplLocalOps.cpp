// The storage manager's disk and file operations on the local host: each is
// refused while the local host is in maintenance mode, and otherwise is the
// local host's own operation.
#include "platform/kernix/Logger.h"
#include "server/core/TavWorkQueue.h"
#include "server/host/HostImpl.h"
#include "server/lro/PersistentCleanup.h"
#include "server/mgmt/StorageManagerImpl.h"
#include "shared/TavLogger.h"

namespace TavServer {

using Kernix::Service::Logger;

// Checks the maintenance guard first, so a refusal returns before the host reference is looked at
// and leaves out untouched. With no local host set, the caller gets NoCapableHost. Success
// therefore means out is non-null, which is what lets the operations below call through it without
// a check of their own.
TavError StorageManagerImpl::LocalHostForOp(Kernix::Ref<HostImpl>& out)
{
   TavError err = MaintenanceGuard();
   if (err)
      return err;
   {
      // The lock covers just the copying of the reference. The caller's own reference then keeps
      // the host alive, so a long disk copy or combine does not hold up code that needs _hostsLock
      // for writing.
      Kernix::System::ScopedReadLock lock(*_hostsLock);
      out = _localHost;
   }
   if (!out)
      return TavError::NewTav(TavErrorCode::NoCapableHost).Comment("No local host");
   return TavError::NONE;
}

TavError StorageManagerImpl::CopyVirtualDisk(const Path& source, const Path& destination)
{
   Kernix::Ref<HostImpl> host;
   TavError err = LocalHostForOp(host);
   // The conditional evaluates one side only, so host, still null after a refusal, is not
   // dereferenced. The other operations of this shape rely on the same rule.
   return err ? err : host->CopyVirtualDisk(source, destination);
}

TavError StorageManagerImpl::CreateChildDisk(const std::string& cleanupOwner, const Path& child, const Path& parent,
                                             uint32_t options, const FileSystemDisk::ChildDiskParams& params)
{
   Kernix::Ref<HostImpl> host;
   TavError err = LocalHostForOp(host);
   if (err)
      return err;
   // A disk already at the child's path is not this call's to clean up.
   const bool existed = !host->CheckFileExists(child).IsError();
   // The existence check has to come before this call: afterwards a partial child left by a
   // failure could not be told from a disk that was there already.
   err = host->CreateChildDisk(child, parent, options, params);
   if (err && !existed) {
      // A failed creation can leave a partial child behind; the owner's
      // persistent cleanup removes it, also after a restart.
      Kernix::Service::Log(TavLogger::StorageManagerLog(), Logger::LEVEL_TRIVIA,
                           "Cleaning up after failing to create child disk %1 of %2", child.BracketPath(),
                           parent.BracketPath());
      // The owner arrives as text and must parse as a group ID before a cleanup can be recorded
      // under it. If it does not parse, that second error is only annotated and logged; the caller
      // still receives the creation error.
      Tav_UUID owner;
      TavError parsed = StringToGroupID(cleanupOwner, owner);
      if (parsed) {
         parsed.Comment("No cleanup of child disk %1 for owner '%2'", child.BracketPath(), cleanupOwner)
            .Ignored(TavLogger::StorageManagerLog());
      } else {
         PersistentCleanup::AddDiskCleanup(owner, child, 0, false, std::nullopt);
      }
   }
   return err;
}

TavError StorageManagerImpl::RevertChildDisk(const Path& child, const Path& parent,
                                             const FileSystemDisk::ProgressFn& progress)
{
   Kernix::Ref<HostImpl> host;
   TavError err = LocalHostForOp(host);
   return err ? err : host->RevertChildDisk(child, parent, progress);
}

// The outcome travels through completion, since nothing is returned. After a refusal there is no
// host to report it, so this method must deliver the error itself, or the caller would wait for
// good.
void StorageManagerImpl::CombineDisks(const Path& child, const Path& parent, std::function<void(TavError)> completion,
                                      std::function<bool(int)> progress)
{
   Kernix::Ref<HostImpl> host;
   TavError err = LocalHostForOp(host);
   if (err) {
      // Queued rather than called directly, so the caller's completion does not run on the stack
      // of this call.
      TavWorkQueue::Queue(TavWorkQueue::CompletionWorkQueue, true,
                          [completion = std::move(completion), err] { completion(err); });
      return;
   }
   host->CombineLinksInt(child, parent, std::move(completion), std::move(progress));
}

TavError StorageManagerImpl::ReparentDisk(const Path& child, const Path& newParent,
                                          const FileSystemDisk::ProgressFn& progress)
{
   Kernix::Ref<HostImpl> host;
   TavError err = LocalHostForOp(host);
   return err ? err : host->ReparentDisk(child, newParent, progress);
}

// The unnamed second argument has no effect: the host receives the disk, params and progress
// alone.
TavError StorageManagerImpl::DeleteDisk(const Path& disk, uint32_t, const FileSystemDisk::DeleteDiskParams& params,
                                        const std::function<bool(int)>& progress)
{
   Kernix::Ref<HostImpl> host;
   TavError err = LocalHostForOp(host);
   return err ? err : host->DeleteDisk(disk, params, progress);
}

TavError StorageManagerImpl::CopyFile(const Path& source, const Path& destination)
{
   Kernix::Ref<HostImpl> host;
   TavError err = LocalHostForOp(host);
   return err ? err : host->CopyFile(source, destination);
}

TavError StorageManagerImpl::ReplaceFile(const Path& source, const Path& destination)
{
   Kernix::Ref<HostImpl> host;
   TavError err = LocalHostForOp(host);
   return err ? err : host->ReplaceFile(source, destination);
}

TavError StorageManagerImpl::SetDiskDescriptorBatch(const Path& disk,
                                                    const std::map<std::string, std::optional<std::string>>& batch)
{
   Kernix::Ref<HostImpl> host;
   TavError err = LocalHostForOp(host);
   return err ? err : host->SetDiskDescriptorBatch(disk, batch);
}

// An error here can also be the refusal from LocalHostForOp, so during maintenance it does not
// tell that the file is missing.
TavError StorageManagerImpl::CheckFileExists(const Path& path)
{
   Kernix::Ref<HostImpl> host;
   TavError err = LocalHostForOp(host);
   return err ? err : host->CheckFileExists(path);
}

TavError StorageManagerImpl::DeleteFile(const Path& path, bool viaFileSystem)
{
   Kernix::Ref<HostImpl> host;
   TavError err = LocalHostForOp(host);
   HostImpl::FileOpOptions options;
   options.viaFileSystem = viaFileSystem;
   return err ? err : host->DeleteFile(path, options);
}

TavError StorageManagerImpl::DeleteDirectory(const Path& path, bool viaFileSystem)
{
   Kernix::Ref<HostImpl> host;
   TavError err = LocalHostForOp(host);
   HostImpl::FileOpOptions options;
   options.viaFileSystem = viaFileSystem;
   return err ? err : host->DeleteDirectory(path, options);
}

} // namespace TavServer

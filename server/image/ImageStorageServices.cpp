/*
 * Carries out the host's disk, file and directory operations for image handling. Each operation
 * first takes a copy of the installed hooks and calls the matching one if it is set; otherwise it
 * works directly through FileSystemDisk, the file system or, for the datastore calls, does
 * nothing. Hooks can thus replace single operations while the others keep their local form. The
 * hook table is the only state shared between calls, and one mutex guards it.
 */
#include "server/image/ImageStorageServices.h"

#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "platform/nep/Nep.h"
#include "shared/TavErrorCode.h"

namespace TavServer::ImageStorageServices {

namespace {

// Held only while g_hooks is copied or changed, not while a hook or a disk operation runs.
std::mutex g_lock;
Hooks g_hooks;

// Returns a copy, so a hook runs without the lock and may itself call Install or another operation
// here. A call in progress keeps the hooks it started with.
Hooks Current()
{
   std::lock_guard<std::mutex> hold(g_lock);
   return g_hooks;
}

TavError LocalCheckFileExists(const Path& path)
{
   struct stat st;
   if (::stat(path.FullPath().c_str(), &st) != 0)
      return TavError::NewTav(TavErrorCode::FileNotFound).Comment("File %1 does not exist", path.FullPath());
   return TavError::NONE;
}

TavError LocalSetDescriptorBatch(const Path& disk, const std::map<std::string, std::optional<std::string>>& batch)
{
   Kernix::Ref<FileSystemDisk> handle;
   TavError err = FileSystemDisk::Open(disk, 0x100002, handle);
   if (err)
      return err.Comment("On opening disk to set DDB batch.");
   // The handle is closed even if the batch failed. The batch's error then wins; an error from
   // closing shows only after a successful batch.
   err = handle->SetDdbBatch(batch);
   TavError closed = handle->Close();
   return err ? err : closed;
}

TavError LocalMakeNewDirectory(const Path& directory, bool createParents)
{
   // Parents are made only while the directory itself is absent. If it exists, mkdir fails with
   // EEXIST and so does the call, so success means that this call created it.
   if (createParents && !Nep_Exists(directory.FullPath().c_str())) {
      std::error_code ec;
      std::filesystem::create_directories(directory.Dirname().FullPath(), ec);
      if (ec)
         return TavError::NewErrno(ec.value()).Comment("Creating the parents of directory %1", directory.FullPath());
   }
   if (::mkdir(directory.FullPath().c_str(), 0755) != 0)
      return TavError::NewErrno(errno).Comment("Creating directory %1", directory.FullPath());
   return TavError::NONE;
}

} // namespace

// Merges into the present hooks: installing copyFile and later deleteDisk leaves both set. An
// empty member changes nothing, so only Reset removes a hook.
void Install(const Hooks& hooks)
{
   std::lock_guard<std::mutex> hold(g_lock);
   if (hooks.checkFileExists)
      g_hooks.checkFileExists = hooks.checkFileExists;
   if (hooks.copyVirtualDisk)
      g_hooks.copyVirtualDisk = hooks.copyVirtualDisk;
   if (hooks.createChildDisk)
      g_hooks.createChildDisk = hooks.createChildDisk;
   if (hooks.revertChildDisk)
      g_hooks.revertChildDisk = hooks.revertChildDisk;
   if (hooks.combineDisks)
      g_hooks.combineDisks = hooks.combineDisks;
   if (hooks.setDiskDescriptorBatch)
      g_hooks.setDiskDescriptorBatch = hooks.setDiskDescriptorBatch;
   if (hooks.makeNewDirectory)
      g_hooks.makeNewDirectory = hooks.makeNewDirectory;
   if (hooks.copyFile)
      g_hooks.copyFile = hooks.copyFile;
   if (hooks.addConfiguredDatastore)
      g_hooks.addConfiguredDatastore = hooks.addConfiguredDatastore;
   if (hooks.removeConfiguredDatastore)
      g_hooks.removeConfiguredDatastore = hooks.removeConfiguredDatastore;
   if (hooks.deleteDisk)
      g_hooks.deleteDisk = hooks.deleteDisk;
   if (hooks.reparentDisk)
      g_hooks.reparentDisk = hooks.reparentDisk;
}

void Reset()
{
   std::lock_guard<std::mutex> hold(g_lock);
   g_hooks = Hooks();
}

TavError CheckFileExists(const Path& path)
{
   Hooks h = Current();
   return h.checkFileExists ? h.checkFileExists(path) : LocalCheckFileExists(path);
}

TavError CopyVirtualDisk(const Path& source, const Path& destination)
{
   Hooks h = Current();
   return h.copyVirtualDisk ? h.copyVirtualDisk(source, destination) : FileSystemDisk::Clone(source, destination);
}

// group and diskType reach only a hook; the local form uses the paths and cowChild. Note that
// FileSystemDisk takes the parent first.
TavError CreateChildDisk(const Tav_UUID& group, const Path& child, const Path& parent, int32_t diskType, bool cowChild)
{
   Hooks h = Current();
   if (h.createChildDisk)
      return h.createChildDisk(group, child, parent, diskType, cowChild);
   FileSystemDisk::ChildDiskParams params;
   params.tryLinkedClone = cowChild;
   std::optional<std::string> backing;
   return FileSystemDisk::CreateChildDisk(parent, child, params, backing);
}

TavError RevertChildDisk(const Path& child, const Path& parent, const ProgressFn& progress)
{
   Hooks h = Current();
   return h.revertChildDisk ? h.revertChildDisk(child, parent, progress)
                            : FileSystemDisk::RevertChild(child, parent, progress);
}

// Turns the asynchronous combine into a blocking call. The completion refers to locals of this
// frame, which is why the function must not return before it has run; whoever receives it must
// call it exactly once.
TavError CombineDisksSync(const Path& child, const Path& parent, const ProgressFn& progress)
{
   Hooks h = Current();
   std::mutex lock;
   std::condition_variable cond;
   bool done = false;
   TavError result;
   auto completion = [&](TavError err) {
      std::lock_guard<std::mutex> hold(lock);
      result = err;
      done = true;
      cond.notify_all();
   };
   if (h.combineDisks) {
      h.combineDisks(child, parent, completion, progress);
   } else {
      // The parent comes first here, the child first in the hook.
      FileSystemDisk::ConsolidateLinks(
         parent, child, [completion](const TavError& err) { completion(err); }, progress);
   }
   std::unique_lock<std::mutex> hold(lock);
   // The lock is not held while the work is started, so a completion that runs at once on this
   // thread does not deadlock; done is then already true and the wait ends immediately.
   cond.wait(hold, [&] { return done; });
   return result;
}

TavError SetDiskDescriptorBatch(const Path& disk, const std::map<std::string, std::optional<std::string>>& batch)
{
   Hooks h = Current();
   return h.setDiskDescriptorBatch ? h.setDiskDescriptorBatch(disk, batch) : LocalSetDescriptorBatch(disk, batch);
}

TavError MakeNewDirectory(const Path& directory, bool createParents)
{
   Hooks h = Current();
   return h.makeNewDirectory ? h.makeNewDirectory(directory, createParents)
                             : LocalMakeNewDirectory(directory, createParents);
}

TavError CopyFile(const Path& source, const Path& destination)
{
   Hooks h = Current();
   if (h.copyFile)
      return h.copyFile(source, destination);
   // An existing destination is replaced, which CreateSnapshotConfigFiles needs when it copies
   // dataset files again under the same names.
   std::error_code ec;
   std::filesystem::copy_file(source.FullPath(), destination.FullPath(),
                              std::filesystem::copy_options::overwrite_existing, ec);
   if (ec)
      return TavError::NewErrno(ec.value())
         .Comment("Failed to copy file %1 to %2", source.BracketPath(), destination.BracketPath());
   return TavError::NONE;
}

// Without a hook there is nothing to do and no error, as in RemoveConfiguredDatastore.
void AddConfiguredDatastore(const std::string& datastore)
{
   Hooks h = Current();
   if (h.addConfiguredDatastore)
      h.addConfiguredDatastore(datastore);
}

void RemoveConfiguredDatastore(const std::string& datastore)
{
   Hooks h = Current();
   if (h.removeConfiguredDatastore)
      h.removeConfiguredDatastore(datastore);
}

TavError DeleteDisk(const Path& disk, int32_t diskType)
{
   Hooks h = Current();
   if (h.deleteDisk)
      return h.deleteDisk(disk, diskType);
   // Gives a missing disk its own error code, DiskNotFound, before FileSystemDisk is asked. A hook
   // is called without this check and has to report a missing disk itself.
   struct stat st;
   if (::stat(disk.FullPath().c_str(), &st) != 0)
      return TavError::NewTav(TavErrorCode::DiskNotFound).Comment("Disk %1 does not exist", disk.FullPath());
   return FileSystemDisk::DeleteDisk(disk, {});
}

TavError ReparentDisk(const Path& child, const Path& newParent)
{
   Hooks h = Current();
   return h.reparentDisk ? h.reparentDisk(child, newParent) : FileSystemDisk::Reparent(child, newParent, {});
}

} // namespace TavServer::ImageStorageServices

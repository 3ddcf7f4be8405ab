// ImageStorageServices: the disk and file work of images (image disks,
// base-disk descriptors, configured datastores), which the storage manager
// above this layer runs on a host. The storage manager installs its calls at
// start-up; until it does, or for a member it leaves empty, the local disk
// layer answers as the local host would (no maintenance-mode refusal,
// nothing crosses hosts, the configured datastores are not counted).
//
// Every call is synchronous on the caller's thread except CombineDisks,
// whose completion runs exactly once, possibly on another thread.
// Threads: Install may run at any time; a concurrent call sees either the
// old or the new member, never a mix.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "server/storage/FileSystemDisk.h"
#include "shared/Path.h"
#include "shared/TavError.h"

namespace TavServer::ImageStorageServices {

using ProgressFn = std::function<bool(int percent)>;

struct Hooks {
   // NONE when the file is there, an error naming it otherwise.
   std::function<TavError(const Path& path)> checkFileExists;
   std::function<TavError(const Path& source, const Path& destination)> copyVirtualDisk;
   // Makes child a redo log of parent; cowChild for a copy-on-write disk.
   std::function<TavError(const Tav_UUID& group, const Path& child, const Path& parent, int32_t diskType,
                          bool cowChild)>
      createChildDisk;
   // Drops what child holds beyond parent (48 when child is not there).
   std::function<TavError(const Path& child, const Path& parent, const ProgressFn& progress)> revertChildDisk;
   std::function<void(const Path& child, const Path& parent, std::function<void(TavError)> completion,
                      const ProgressFn& progress)>
      combineDisks;
   std::function<TavError(const Path& disk, const std::map<std::string, std::optional<std::string>>& batch)>
      setDiskDescriptorBatch;
   // With or without its parent directories; an existing directory is an
   // error.
   std::function<TavError(const Path& directory, bool createParents)> makeNewDirectory;
   // A plain file, replacing the destination.
   std::function<TavError(const Path& source, const Path& destination)> copyFile;
   std::function<void(const std::string& datastore)> addConfiguredDatastore;
   std::function<void(const std::string& datastore)> removeConfiguredDatastore;
   // Deletes the disk's descriptor and data at once; 47 when it is not
   // there.
   std::function<TavError(const Path& disk, int32_t diskType)> deleteDisk;
   // Points child at newParent as its parent disk.
   std::function<TavError(const Path& child, const Path& newParent)> reparentDisk;
};

// Replaces the members that are set; empty members leave the installed ones.
void Install(const Hooks& hooks);
// Back to the local disk layer for every member (tests).
void Reset();

TavError CheckFileExists(const Path& path);
TavError CopyVirtualDisk(const Path& source, const Path& destination);
TavError CreateChildDisk(const Tav_UUID& group, const Path& child, const Path& parent, int32_t diskType, bool cowChild);
TavError RevertChildDisk(const Path& child, const Path& parent, const ProgressFn& progress);
// Waits for the combine's completion and returns its result.
TavError CombineDisksSync(const Path& child, const Path& parent, const ProgressFn& progress);
TavError SetDiskDescriptorBatch(const Path& disk, const std::map<std::string, std::optional<std::string>>& batch);
TavError MakeNewDirectory(const Path& directory, bool createParents);
TavError CopyFile(const Path& source, const Path& destination);
void AddConfiguredDatastore(const std::string& datastore);
void RemoveConfiguredDatastore(const std::string& datastore);
TavError DeleteDisk(const Path& disk, int32_t diskType);
TavError ReparentDisk(const Path& child, const Path& newParent);

} // namespace TavServer::ImageStorageServices

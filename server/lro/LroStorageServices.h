// LroStorageServices: what the disk operations (copy, move, archive, prune)
// ask of the storage manager, which sits above them. The storage manager
// installs its calls at start-up; until it does, or for a call it leaves
// empty, the local disk layer answers as the local host would (nothing
// crosses hosts, no maintenance-mode refusal). Installed, the disk
// operations of prunes (combine, re-parent, revert, delete, replace) run on
// the local host and are refused while it is in maintenance mode (89,
// retriable, "Local host is in maintenance mode").
//
// Threads: Install may be called at any time (start-up, tests); calls made
// concurrently see either the old or the new set, never a mix of a member.
// The calls run on the caller's thread and hold no lock of this module.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/olt/Olt.h"
#include "server/storage/FileSystemDisk.h"
#include "shared/Path.h"
#include "shared/TavError.h"

namespace TavServer::LroStorageServices {

// Copy capabilities of a destination, by bit.
enum CopyCapability : uint32_t {
   kCopyNative = 1u << 0,
   kCopyZeSparse = 1u << 1,
   kCopyKvolSparse = 1u << 2,
   kCopyQarnSparse = 1u << 3,
   kCopyQpit = 1u << 4,
};

// "(native,ze-sparse)" for the set bits.
std::string CapabilityText(uint32_t caps);

// Percent in; false stops the copy.
using CopyProgressFn = std::function<bool(int percent)>;

struct Hooks {
   // Kinds of the disk's top link and, with wholeChain, of its base. Fails
   // when the top link is of no known kind ("Unknown disk type.").
   std::function<TavError(const Path& disk, bool wholeChain, FileSystemDisk::HierarchySummary& out)> diskType;
   // The copy capabilities of the datastore a destination path lies on.
   std::function<TavError(const Path& destination, uint32_t& caps)> copyCapabilities;
   // Copies through the hosts' network file copy; 110 when no single host
   // reaches every datastore and allowCrossHost is clear.
   // REQUIRES: datastores is not empty.
   std::function<TavError(const std::vector<std::string>& datastores, const std::vector<Olt::CopySpec>& specs,
                          const CopyProgressFn& progress, bool allowCrossHost)>
      copy;
   // Adds to requirement what a host needs to serve the disk; 47 or 48 when
   // the disk is not there.
   std::function<TavError(const Path& disk, uint32_t& requirement, bool useNativeSnapshots)> hostRequirement;
   // A datastore joins (or leaves) the storage manager's configured
   // datastores, counted by use. Default: nothing happens.
   std::function<void(const std::string& datastore)> addConfiguredDatastore;
   std::function<void(const std::string& datastore)> removeConfiguredDatastore;

   // Combines child's links into parent and removes child's; completion is
   // called exactly once with the result, maybe on another thread.
   std::function<void(const Path& child, const Path& parent, std::function<void(TavError)> completion,
                      FileSystemDisk::ProgressFn progress)>
      combine;
   // Points child at newParent; 47 or 48 when a disk or a file is missing.
   std::function<TavError(const Path& child, const Path& newParent, const FileSystemDisk::ProgressFn& progress)>
      reparent;
   // Moves a copy-on-write running point back onto parent; 47 when child's
   // descriptor is missing, 150 when the links were combined already.
   std::function<TavError(const Path& child, const Path& parent, const FileSystemDisk::ProgressFn& progress)>
      revertChild;
   // Deletes a disk's descriptor and data; 47 when there is no disk.
   std::function<TavError(const Path& disk, const FileSystemDisk::DeleteDiskParams& params,
                          const FileSystemDisk::ProgressFn& progress)>
      deleteDisk;
   // Deletes one file; 48 when it is not there.
   std::function<TavError(const Path& file)> deleteFile;
   // Makes destination a copy of source so that a crash at any point
   // leaves it whole, old or new: written aside ("<destination>.tmp"),
   // flushed, renamed over it, the folder flushed.
   std::function<TavError(const Path& source, const Path& destination)> replaceFile;
};

// Replaces the members that are set; empty members leave the installed ones.
void Install(const Hooks& hooks);
// Back to the local disk layer for every member (tests).
void Reset();

TavError DiskType(const Path& disk, bool wholeChain, FileSystemDisk::HierarchySummary& out);
TavError CopyCapabilities(const Path& destination, uint32_t& caps);
TavError Copy(const std::vector<std::string>& datastores, const std::vector<Olt::CopySpec>& specs,
              const CopyProgressFn& progress, bool allowCrossHost);
TavError HostRequirement(const Path& disk, uint32_t& requirement, bool useNativeSnapshots);
void AddConfiguredDatastore(const std::string& datastore);
void RemoveConfiguredDatastore(const std::string& datastore);
// The prunes' disk operations, as the members above say.
void Combine(const Path& child, const Path& parent, std::function<void(TavError)> completion,
             FileSystemDisk::ProgressFn progress);
// Combine, waiting on the calling thread for its completion.
TavError CombineAndWait(const Path& child, const Path& parent, FileSystemDisk::ProgressFn progress);
TavError Reparent(const Path& child, const Path& newParent, const FileSystemDisk::ProgressFn& progress);
TavError RevertChild(const Path& child, const Path& parent, const FileSystemDisk::ProgressFn& progress);
TavError DeleteDisk(const Path& disk, const FileSystemDisk::DeleteDiskParams& params,
                    const FileSystemDisk::ProgressFn& progress);
TavError DeleteFile(const Path& file);
TavError ReplaceFile(const Path& source, const Path& destination);

} // namespace TavServer::LroStorageServices

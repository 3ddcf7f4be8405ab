// LroStorageServices: what the disk operations (copy, move, archive) ask of
// the storage manager, which sits above them. The storage manager installs
// its calls at start-up; until it does, or for a call it leaves empty, the
// local disk layer answers as the local host would (nothing crosses hosts,
// no maintenance-mode refusal).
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

} // namespace TavServer::LroStorageServices

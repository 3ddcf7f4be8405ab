// DiskCopyInterface: the copy of a replica disk that the storage layer asks
// of the long-running operations (the disk copy), which sit above it. The
// long-running operations install their implementation at start-up; until
// they do, a plain implementation answers: the disk layer's clone of what
// the chain reads, into one disk with the chain's content id.
//
// Threads: Get and Install may be called from any thread; Install is meant
// for start-up and tests, and the object it installs must outlive every call
// made through Get. A copy runs on the caller's thread.
#pragma once

#include "shared/Path.h"
#include "shared/TavError.h"
#include "shared/TavUUID.h"

namespace TavServer {

class DiskCopyInterface {
public:
   virtual ~DiskCopyInterface() = default;

   // Copies the disk at source (with everything its chain reads) into one
   // disk at destination. On failure the destination may hold part of the
   // copy; the caller decides what to remove.
   virtual TavError CopyDisk(const Tav_UUID& groupId, const Tav_DiskUUID& diskId, const Path& source,
                             const Path& destination) = 0;

   // The installed implementation, or the plain one.
   static DiskCopyInterface& Get();
   // null: back to the plain implementation.
   static void Install(DiskCopyInterface* impl);
};

} // namespace TavServer

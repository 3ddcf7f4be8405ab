// DiskPruneInterface: the removals of instance disk files that the storage
// layer asks of the long-running operations (the disk prune), which sit
// above it. The long-running operations install their implementation at
// start-up; until they do, a plain-file implementation answers (it removes
// the one file and knows nothing of backing objects or persistent cleanup).
//
// Threads: Get and Install may be called from any thread; Install is meant
// for start-up and tests, before or after any caller, and the object it
// installs must outlive every call made through Get. The operations run on
// the caller's thread and take no lock of their own.
#pragma once

#include "server/db/DbRecords.h"
#include "shared/TavError.h"

namespace TavServer {

class DiskPruneInterface {
public:
   virtual ~DiskPruneInterface() = default;

   // When the disk's current instance is an "-extend" disk (its basename
   // ends with "-extend.zimg"), deletes the base disk that precedes it: the
   // file of the same name ending in ".zimg" in the disk's directory. A
   // current instance without the suffix leaves everything alone. With
   // independentInstances the base's backing object is kept.
   // Fails with the comment "Base disk preceding the extended disk" when the
   // disk has a single instance (nothing can precede it); a base already
   // gone is no error, so the removal may be repeated.
   // REQUIRES: disk is the row as stored; its group's database is routable.
   virtual TavError RemoveDiskPrecedingExtend(const DbDiskInfo& disk, bool independentInstances) = 0;

   // The installed implementation, or the plain-file one.
   static DiskPruneInterface& Get();
   // null: back to the plain-file implementation.
   static void Install(DiskPruneInterface* impl);
};

} // namespace TavServer

// DiskInstanceCopyLro: copies one instance (one link of a disk's chain) to
// a disk move's target, through a child DiskCopyLro, and keeps the instance
// row's movePhase (0 not copied, 1 copy under way, 2 copied) so that a
// repeated move skips what is copied and a failed move can undo it.
//
// Synchronous and cancellable; the disk move adds it as a child and runs it
// on the move's thread. Undo hands the copied file to the persistent cleanup
// and resets the phase; the phase writes must succeed (else the process
// ends), since a resumed move trusts them.
#pragma once

#include <string>
#include <vector>

#include "server/db/DbRecords.h"
#include "server/lro/DiskCopyLro.h"

namespace TavServer {

class DiskInstanceCopyLro : public TavLro {
public:
   enum MovePhase : int32_t { kNotCopied = 0, kCopying = 1, kCopied = 2 };

   // What the move knows of its target and the disk.
   struct Target {
      Path targetPath; // the disk's new descriptor path
      Path sourcePath; // the disk's current descriptor path
      bool targetUsesNativeSnapshots = false;
      std::optional<std::string> storagePolicy;
      bool allowCrossHostMove = false;
   };

   // Instance list[index]; precedingBasename names the instance before the
   // list (empty in a move's first pass). REQUIRES: index < list.size().
   static Kernix::Ref<DiskInstanceCopyLro> Create(const std::vector<DbDiskInstance>& list, size_t index,
                                                  const std::string& precedingBasename, const Path& sourceDir,
                                                  const DbDiskInfo& disk, const Target& target);

   void Undo() override;
   std::string GetClassName() const override { return "DiskInstanceCopyLro"; }

   const DbDiskInstance& Instance() const { return _instance; }
   const Path& Source() const { return _copy->GetParams().srcPath; }
   const Path& Destination() const { return _copy->GetParams().dstPath; }

protected:
   DiskInstanceCopyLro(const Tav_UUID& groupId, const DbDiskInstance& instance, bool isLast,
                       const DiskCopyLro::Params& copy);
   ~DiskInstanceCopyLro() override = default;

   void DoWork() override;

private:
   TavError Copy();

   const Tav_UUID _groupId;
   const DbDiskInstance _instance;
   const bool _isLast;
   Kernix::Ref<DiskCopyLro> _copy;
};

} // namespace TavServer

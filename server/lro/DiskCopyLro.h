// DiskCopyLro: copies one replica disk (a whole disk, or one link of a
// chain attached to a parent already at the destination) from a source path
// to a destination path through the hosts' network file copy.
//
// Phases: Validate (through CheckValid) settles a cleanup pending on the
// destination, classifies the source, asks what the destination supports and
// builds the one copy request; DoWork copies with progress and stops at the
// next progress report once a cancel is requested; Undo, called by the owner
// after a surrounding operation failed, removes the destination through a
// recorded cleanup (nothing when the destination is not there).
//
// Synchronous and cancellable; the owner runs it inline (Run) or as a child
// (AddChild, then Run). The copy's progress reports come on the copier's
// thread and only take the operation's own lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/olt/Olt.h"
#include "server/lro/TavLro.h"
#include "server/storage/FileSystemDisk.h"
#include "shared/Path.h"
#include "shared/TavUUID.h"

namespace TavServer {

class DiskCopyLro : public TavLro {
public:
   // Disk type codes: the disk layer's link kinds.
   static constexpr uint32_t kFlatPreallocThick = FileSystemDisk::kDiskKindFlatThick;
   static constexpr uint32_t kFlatPrezeroedThick = FileSystemDisk::kDiskKindFlatPrezeroedThick;
   static constexpr uint32_t kFlatThin = FileSystemDisk::kDiskKindFlatThin;
   static constexpr uint32_t kKvolSparse = FileSystemDisk::kDiskKindKvolSparse;
   static constexpr uint32_t kZeSparse = FileSystemDisk::kDiskKindZeSparse;
   static constexpr uint32_t kPdx = FileSystemDisk::kDiskKindPassThrough;
   static constexpr uint32_t kNative = FileSystemDisk::kDiskKindNative;
   static constexpr uint32_t kUnknown = FileSystemDisk::kDiskKindUnknown;

   struct Params {
      Tav_UUID groupId{};
      Tav_DiskUUID diskId{};
      Path srcPath;
      Path dstPath;
      // Set together when a child link is copied onto dstParentPath.
      std::optional<Path> srcParentPath;
      std::optional<Path> dstParentPath;
      bool useNativeSnapshots = false;
      std::optional<std::string> storageProfile;
      bool allowCrossHostMove = false;
      bool classifyByBase = false;
   };

   static Kernix::Ref<DiskCopyLro> Create(const Params& params);

   TavError Validate() override;
   void Undo() override;
   std::string GetClassName() const override { return "DiskCopyLro"; }

   // After Validate: the type the destination is made as, and the request.
   uint32_t CopyType() const { return _copyType; }
   bool DeferredZero() const { return !_copySpecs.empty() && _copySpecs.front().options.deferredZero.value_or(false); }
   const std::vector<Olt::CopySpec>& CopySpecs() const { return _copySpecs; }
   const Params& GetParams() const { return _p; }

   // The type a child link of source type t is copied as, given the
   // destination's capabilities and whether native copies are allowed.
   static uint32_t ChildCopyType(uint32_t t, uint32_t caps, bool native);
   // The options of every copy the disk and file moves make: all seven
   // given, the deferred zeroing as asked.
   static Olt::CopySpec::CopyOptions CopyOptionsFor(bool deferredZero);
   // The one copy request for type t; REQUIRES: a valid combination. A
   // child link (dstParentPath set) is copied as a link of type t onto the
   // destination's parent: kvol-sparse, space-efficient sparse or native.
   static Olt::CopySpec BuildCopySpec(uint32_t t, const Params& params, bool deferredZero);
   static std::string SpecText(const Olt::CopySpec& spec);

   // Start-up: the storage layer's disk copy (an extension's copy of a
   // chained disk) runs this operation from now on.
   static void InstallForStorage();

protected:
   explicit DiskCopyLro(const Params& params);
   ~DiskCopyLro() override = default;

   void DoWork() override;

private:
   const Params _p;
   uint32_t _copyType = kUnknown;
   std::vector<Olt::CopySpec> _copySpecs;
};

} // namespace TavServer

// FileSystemDisk: one virtual disk opened through the platform virtual-disk
// library, and the path-level operations on disk chains (child disks,
// revert, clone, extend, delete, descriptor keys, consolidation, sizes).
//
// An open disk routes its file IO through the IO engine of its datastore
// (DatastoreIoControl.h) by naming the engine's manager in the library's
// open parameters; the engine reference is taken at construction and held
// until destruction.
//
// Asynchronous operations (AsyncRead, AsyncWrite, WriteZeros) call their
// completion exactly once: a successful IO on the library's completion
// thread (the datastore's IO thread), a failure on a platform pool thread,
// never inside the call. AsyncWrite allocates nothing: its completion
// record is carved from the update buffer's area.
//
// Thread safety: library calls on one open handle are serialised by the
// handle holder's lock; the holder is reference counted, so a call in
// progress keeps it valid across a concurrent Close. Open and Close must not
// race with each other. The static path-level operations take no lock and
// open their own handles; they run synchronously on the calling thread,
// except ConsolidateDiskLinks, whose result is queued to the combine
// finalise queue.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/helpers/Mirl.h"
#include "platform/olt/Olt.h"
#include "platform/kernix/Object.h"
#include "platform/parvlib/ParvLib.h"
#include "shared/Digest.h"
#include "shared/Path.h"
#include "shared/TavError.h"
#include "shared/TavUUID.h"

namespace TavServer {

class DatastoreIoControl;
class IoMemoryControl;
class UpdateBuffer;

class FileSystemDisk : public Kernix::ObjectImpl {
public:
   using Completion = std::function<void(const TavError&)>;
   using ProgressFn = std::function<bool(int percent)>;

   struct UnmapInfo {
      bool supported = false;
      uint64_t alignment = 0;
      uint64_t chunkSize = 0;
      uint64_t maxChunkSize = 0;
   };
   struct ChildDiskParams {
      bool tryLinkedClone = false;
      std::optional<std::string> snapshotCookie;
   };
   struct DeleteDiskParams {
      bool setDeletable = false;
      bool keepBackingObject = false;
      std::optional<std::string> snapshotCookie;
   };
   // The kind of one link of a disk chain, as the disk copy and the storage
   // manager report it.
   enum DiskKind : uint32_t {
      kDiskKindFlatThick = 0,
      kDiskKindFlatPrezeroedThick = 1,
      kDiskKindFlatThin = 2,
      kDiskKindKvolSparse = 3,
      kDiskKindZeSparse = 4,
      kDiskKindPassThrough = 5, // a physical device passed through; not copyable
      kDiskKindNative = 6,      // a native-snapshot capable object
      kDiskKindUnknown = 7,
   };
   // Filled by GetHierarchyInfo; a field it does not set keeps its value.
   struct HierarchySummary {
      uint32_t diskKind = kDiskKindUnknown;
      uint32_t baseKind = kDiskKindUnknown;
      uint32_t deltaKind = kDiskKindUnknown;
   };
   // Passed with ProgressUpdate to the library's long operations.
   struct ProgressContext {
      std::string message;
      ProgressFn fn;
   };

   static constexpr uint32_t kZeroChunk = 262144;
   static constexpr uint64_t kMaxUnmapChunk = 33554432;

   // Creates a disk object for path and opens it; on success stores it in
   // out (cleared first).
   static TavError Open(const Path& path, uint32_t flags, Kernix::Ref<FileSystemDisk>& out);

   explicit FileSystemDisk(const Path& path);
   ~FileSystemDisk() override;
   FileSystemDisk(const FileSystemDisk&) = delete;
   FileSystemDisk& operator=(const FileSystemDisk&) = delete;

   // REQUIRES: flags has at least one of 0x1, 0x8000, 0x100000.
   TavError Open(uint32_t flags);
   // Waits for outstanding IO and closes; the disk is closed afterwards also
   // on failure. Closing a closed disk succeeds.
   TavError Close();
   TavError WaitForIo();

   // REQUIRES: offset and length whole sectors; with direct IO the buffer is
   // 512-aligned; the buffer stays valid until done runs.
   void AsyncRead(uint64_t offset, uint32_t length, void* buffer, Completion done);
   // Writes the buffer's length bytes at its offset. REQUIRES: as AsyncRead;
   // the buffer's area has room for the completion record.
   void AsyncWrite(UpdateBuffer& buffer, Completion done);
   // Zeros over the range, one 256 KiB chunk in flight at a time.
   void WriteZeros(uint64_t offset, uint32_t length, Completion done);
   // Synchronous; returns once the library has completed the unmap.
   TavError Unmap(uint64_t offset, uint32_t length);

   // Checks the range, then computes one digest per chunk into digests
   // (chunkCount digests of the type's size) and calls done once. The
   // returned error is the range check's (done is not called then).
   // Chunk sizes above 128 KiB are refused.
   // Read buffers come from memory, requested under the disk id's tag.
   TavError Checksum(const Tav_DiskUUID& diskId, IoMemoryControl* memory, uint64_t offset, uint64_t chunkSize,
                     uint32_t chunkCount, uint8_t* digests, Tav_DigestType type, Completion done);
   // As above, with the process's IO memory ("ioMemoryControl", set up on
   // first use when start-up has not made it yet).
   TavError Checksum(const Tav_DiskUUID& diskId, uint64_t offset, uint64_t chunkSize, uint32_t chunkCount,
                     uint8_t* digests, Tav_DigestType type, Completion done);
   // Sets bit i of allocated for every allocated chunk i. REQUIRES:
   // allocated holds at least chunkCount bits.
   TavError GetAllocatedBlocks(uint64_t offset, uint64_t chunkSize, uint32_t chunkCount, Mirl_Vector* allocated);

   TavError GetDdbKey(const std::string& key, const std::string& defaultValue, std::string& value);
   TavError GetLongContentId(std::string& value) { return GetDdbKey("longContentID", "", value); }
   TavError ClearDdbEntry(const std::vector<std::string>& keys);
   TavError SetDdbBatch(const std::map<std::string, std::optional<std::string>>& entries);
   TavError UpdateContentId();
   TavError SetObjectId(const std::string& id);
   TavError GetUnmapInfo(UnmapInfo& out);

   uint64_t GetDiskLength() const { return _diskLength; }
   const std::string& GetObjectId() const { return _objectId; }
   const std::string& GetBackingObjectId() const { return _backingObjectId; }
   bool HasBackingObjectId() const { return _hasBackingObjectId; }
   const Path& GetPath() const { return _path; }
   bool IsOpen() const { return static_cast<bool>(_handle); }

   // Range checks of Checksum and GetAllocatedBlocks, in 64 bits.
   static TavError CheckOffset(uint64_t diskLength, uint64_t offset);
   static TavError CheckLength(uint64_t diskLength, uint64_t offset, uint64_t length, uint64_t extentSize);

   // The library's progress callback; ctx is a ProgressContext.
   static int ProgressUpdate(void* ctx, uint64_t done, uint64_t total);
   // Whether a path lies on object storage: a datastore of the distributed
   // storage ("qarn:...") or a virtual-volume datastore ("nbox:...").
   static bool IsObjectBackedPath(const Path& path);
   // The kind of a link from the library's create type, its variant (the
   // allocation type) and whether its object can take native snapshots.
   static uint32_t ClassifyDiskKind(uint32_t createType, uint32_t variant, bool nativePossible);

   // ---- path-level operations ----
   static TavError CreateChildDisk(const Path& parent, const Path& child, const ChildDiskParams& params,
                                   std::optional<std::string>& parentBackingObjectUri);
   static TavError RevertChild(const Path& child, const Path& parent, const ProgressFn& progress);
   static TavError Reparent(const Path& child, const Path& parent, const ProgressFn& progress);
   static TavError Clone(const Path& source, const Path& destination);
   // Copies the request's source disk to its destination in the form
   // its disk description asks for (a standalone flat or space-efficient
   // disk, or a delta attached to the request's parent).
   // REQUIRES: spec.diskSpec is set.
   static TavError CopyDisk(const Olt::CopySpec& spec, const ProgressFn& progress);
   // The capacity is carried in 64 bits down to the library's grow call.
   static TavError Extend(const Path& disk, uint64_t newCapacityKiB);
   static TavError DeleteDisk(const Path& disk, const DeleteDiskParams& params);
   // Clears the way for a copy to destination: a missing one leaves only its
   // stray data files to delete, an empty file is removed, a non-empty disk
   // only with overwrite (kept as it is for a native child).
   static TavError DeleteDestination(const Path& destination, bool nativeChild, bool overwrite);
   static TavError DeleteStrayDataDisks(const Path& descriptor);
   static TavError GetDdbKey(const Path& disk, const std::string& key, const std::string& defaultValue,
                             std::string& value);
   static TavError SetDdbKey(const Path& disk, const std::string& key, const std::string& value);
   static TavError RemoveDdbEntries(const Path& disk, const std::vector<std::string>& keys);
   static TavError CheckRunningPoint(const Path& disk);
   static TavError QuerySpaceUsage(const Path& disk, uint64_t& bytes);
   static TavError QueryDiskSize(const Path& disk, uint64_t& bytes);
   // Kinds of the disk and, walking its parents while wholeChain is set, of
   // the base it rests on. Fills out only when the walk succeeded.
   static TavError GetHierarchyInfo(const Path& disk, bool wholeChain, HierarchySummary& out);
   // Over links that name no native parent, progress reports 100 once the
   // data is merged, before any descriptor of the chain changes (the caller
   // may wait inside that report); until then the chain opens as before.
   static void ConsolidateLinks(const Path& parent, const Path& child, Completion done, const ProgressFn& progress);
   // chain[0] is the base, each later entry the child of the one before.
   static void ConsolidateDiskLinks(const std::vector<Path>& chain, Completion done, const ProgressFn& progress);

   class DiskHandleRef;

private:
   Path _path;
   uint64_t _diskLength = 0;
   uint32_t _openFlags = 0;
   std::string _objectId;
   std::string _backingObjectId;
   bool _hasBackingObjectId = false;
   Kernix::Ref<DiskHandleRef> _handle;
   Kernix::Ref<DatastoreIoControl> _ioControl;
};

} // namespace TavServer

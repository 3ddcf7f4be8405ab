// TargetDisk: the abstract replica disk. The active disk of a group, the
// remote storage test and the datastore IO engine's exercise open a replica
// disk through it, write update buffers, unmap, checksum, query allocation
// and capacity, create child redo logs, extend and stop or close it.
//
// Contracts every caller relies on:
// - IO operations (Checksum, GetAllocatedBlocks, AddWrite, AddUnmap) return
//   at once. When the returned error is set the callback is never called;
//   otherwise it is called exactly once with the final result, as a rule
//   later and on another thread.
// - Stopping nests: every Stop adds one to a stop count, every Resume takes
//   one off. While the count is positive every new IO operation fails.
//   Identity changes (CreateChildDisk, SetPath, Extend) are legal only while
//   the disk is stopped and idle, or closed.
//
// Threads: every operation may be called from any thread; implementations
// serialise their state under a lock of their own and never hold it while
// calling a callback.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/helpers/Mirl.h"
#include "platform/kernix/Object.h"
#include "server/core/IoStatsCollector.h"
#include "server/storage/DiskSpaceTracker.h"
#include "server/storage/FileSystemDisk.h"
#include "server/storage/UpdateBuffer.h"
#include "shared/Digest.h"
#include "shared/Path.h"
#include "shared/TavError.h"
#include "shared/TavUUID.h"

namespace TavServer {

using ChildDiskParams = FileSystemDisk::ChildDiskParams;

class TargetDisk : public virtual Kernix::Object {
public:
   using Callback = std::function<void(TavError)>;
   // Digests of chunkCount chunks, each of the digest type's size; the
   // receiver owns the buffer.
   using ChecksumCallback = std::function<void(TavError, std::vector<uint8_t> digests)>;
   // One bit per chunk.
   using BitVector = Mirl_Vector;

   TargetDisk(const Tav_UUID& groupId, const Tav_DiskUUID& diskId, const Path& path, std::string expectedLongContentId,
              bool newBorn);
   TargetDisk(const TargetDisk&) = delete;
   TargetDisk& operator=(const TargetDisk&) = delete;

   // Opens the disk file at the current path; fails when already open.
   // fullSyncMode selects the open mode of a running full sync;
   // checkContentId compares the disk's content id with the expected one
   // and maintains the mismatch and new-born state.
   virtual TavError Open(bool fullSyncMode, bool checkContentId, bool contentIdUpdatePending) = 0;
   virtual TavError Checksum(uint64_t offset, uint32_t chunkSize, uint32_t chunkCount, Tav_DigestType digestType,
                             ChecksumCallback cb) = 0;
   // Capacity in bytes; opens a closed disk.
   virtual TavError QueryDiskCapacity(uint64_t& capacity) = 0;
   // Lets an implementation release idle connections to the storage host.
   virtual void OnIdle() = 0;
   // REQUIRES: bits holds at least chunkCount bits.
   virtual TavError GetAllocatedBlocks(uint64_t offset, uint32_t chunkSize, uint32_t chunkCount, BitVector* bits,
                                       Callback cb) = 0;
   // Writes the buffer's payload at its offset. The buffer stays owned by
   // its pool and must not be reused until the callback ran.
   virtual TavError AddWrite(UpdateBuffer* buffer, Callback cb) = 0;
   // Creates a child redo log of the current path and makes `child` the
   // path. REQUIRES: the disk is closed. On failure the path is unchanged.
   // parentBackingObjectUri is set only for object-backed parents.
   virtual TavError CreateChildDisk(const Path& child, const ChildDiskParams& params,
                                    std::optional<std::string>& parentBackingObjectUri) = 0;
   // REQUIRES: stopped, no IO in flight.
   virtual void SetPath(const Path& newPath) = 0;
   // The content id the next open expects (the disk's file changed under it:
   // a prune combined its running point into another file).
   // REQUIRES: stopped, no IO in flight.
   void SetExpectedLongContentId(const std::string& id) { _expectedLongContentId = id; }
   // Grows the disk to newCapacityKiB (64-bit: disks beyond 4 TiB are
   // ordinary). Stops, drains and closes around the growth, then resumes.
   virtual TavError Extend(uint64_t newCapacityKiB, bool flag) = 0;
   virtual bool HasCidMismatch() = 0;
   // Takes the disk's actual content id as the expected one (in memory and
   // in the group database) and clears the mismatch.
   virtual TavError ResetCidMismatch() = 0;
   // Releases the region; storage that cannot unmap is overwritten with
   // zeros instead.
   virtual TavError AddUnmap(uint64_t offset, uint32_t length, Callback cb) = 0;
   // REQUIRES: a Stop not yet resumed.
   virtual void Resume() = 0;
   virtual void Stop() = 0;
   // Stops only when no IO is in flight; otherwise fails and leaves the
   // stop count unchanged.
   virtual TavError TryStop() = 0;
   // REQUIRES: stopped. Returns once no IO is in flight.
   virtual void WaitForIdle() = 0;
   // Drains and closes; closing a closed disk succeeds.
   virtual TavError Close() = 0;

   const Tav_UUID& GroupId() const { return _groupId; }
   const Tav_DiskUUID& DiskId() const { return _diskId; }
   // REQUIRES: no concurrent SetPath (callers change the path only while
   // stopped).
   const Path& GetPath() const { return _path; }
   uint64_t BytesWritten() const { return _bytesWritten.load(std::memory_order_relaxed); }
   void ResetBytesWritten() { _bytesWritten.store(0, std::memory_order_relaxed); }
   bool IsNewBorn() const { return _newBorn.load(); }
   void ClearNewBorn() { _newBorn.store(false); }

protected:
   ~TargetDisk() override = default;
   void AddBytesWritten(uint64_t n) { _bytesWritten.fetch_add(n, std::memory_order_relaxed); }
   void SetNewBorn(bool v) { _newBorn.store(v); }

   const Tav_UUID _groupId;
   const Tav_DiskUUID _diskId;
   Path _path;
   uint64_t _capacity = 0;
   bool _contentIdUpdatePending = true;
   std::string _expectedLongContentId;
   bool _cidMismatch = false;
   // The space tracker registered for the disk when it was built, if any;
   // written bytes are counted into it.
   Kernix::Ref<DiskSpaceTracker> _tracker;
   // The IO statistics of the writes to the disk ("diskID"): the owner of
   // every update buffer written to it.
   Kernix::Ref<IoStatsCollector> _ioStats;

private:
   std::atomic<uint64_t> _bytesWritten{0};
   std::atomic<bool> _newBorn;
};

} // namespace TavServer

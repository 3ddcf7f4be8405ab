// LocalDisk: the replica disk on a datastore this host reaches directly,
// the implementation of TargetDisk over the virtual-disk back end.
//
// It opens the disk on demand, counts the IO in flight so that the disk can
// be stopped, drained and closed, checks after every open that the disk's
// long content id matches the one the group database recorded (a mismatch
// refuses IO with code 51 until reset), keeps the new-born state, stores the
// content id after the first write that follows an open, and turns unmaps
// into zero writes where the storage cannot unmap.
//
// Threads: one mutex guards all state; completions arrive on the back end's
// IO threads or on work-queue threads, take the mutex only for bookkeeping
// and call the callback without it. The outstanding count is raised only
// once an operation is certain to complete through its completion path.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "server/storage/FileSystemDisk.h"
#include "server/storage/TargetDisk.h"

namespace TavServer {

class LocalDisk : public TargetDisk, public Kernix::ObjectImpl {
public:
   enum DiskOpType : int { WRITE = 0, CHECKSUM = 1, GETALLOC = 2, UNMAP = 3 };

   LocalDisk(const Tav_UUID& groupId, const Tav_DiskUUID& diskId, const Path& path, std::string expectedLongContentId,
             bool newBorn);

   TavError Open(bool fullSyncMode, bool checkContentId, bool contentIdUpdatePending) override;
   TavError Checksum(uint64_t offset, uint32_t chunkSize, uint32_t chunkCount, Tav_DigestType digestType,
                     ChecksumCallback cb) override;
   TavError QueryDiskCapacity(uint64_t& capacity) override;
   void OnIdle() override {}
   TavError GetAllocatedBlocks(uint64_t offset, uint32_t chunkSize, uint32_t chunkCount, BitVector* bits,
                               Callback cb) override;
   TavError AddWrite(UpdateBuffer* buffer, Callback cb) override;
   TavError CreateChildDisk(const Path& child, const ChildDiskParams& params,
                            std::optional<std::string>& parentBackingObjectUri) override;
   void SetPath(const Path& newPath) override;
   TavError Extend(uint64_t newCapacityKiB, bool flag) override;
   bool HasCidMismatch() override;
   TavError ResetCidMismatch() override;
   TavError AddUnmap(uint64_t offset, uint32_t length, Callback cb) override;
   void Resume() override;
   void Stop() override;
   TavError TryStop() override;
   void WaitForIdle() override;
   TavError Close() override;

   static const char* OpName(DiskOpType op);

protected:
   ~LocalDisk() override;

private:
   using Lock = std::unique_lock<std::mutex>;

   TavError OpenLocked(bool fullSyncMode, bool checkContentId, bool contentIdUpdatePending);
   TavError GetLongContentIdLocked(std::string& id);
   TavError CheckContentIdLocked();
   TavError OpenForOpLocked(DiskOpType op);
   TavError CheckStoppedLocked() const;
   TavError UpdateCidInDbLocked();
   TavError StoreCid(const std::string& id) const;
   void CidStoredLocked(const std::string& id);
   // The content id after a write while the update is pending: read under
   // the lock, stored in the database without it, so that the disk's other
   // writes are issued and completed meanwhile. One store runs at a time.
   void StoreCidAfterWrite(bool succeeded);
   void OpDoneLocked(DiskOpType op, uint64_t bytes, bool succeeded);
   void PostOpWork(DiskOpType op, uint64_t bytes, TavError result, Callback cb);
   void WaitIdleLocked(Lock& lock);
   TavError CloseLocked(Lock& lock);
   void StartUnmap(uint64_t offset, uint32_t length, Callback cb);
   TavError ProcessUnmap(Kernix::Ref<FileSystemDisk> disk, uint64_t offset, uint32_t length);
   void UnmapCompleted(TavError result, uint64_t offset, uint32_t length, Callback cb, bool wasUnmap);

   std::mutex _mutex;
   std::condition_variable _idle;
   uint32_t _outstandingIo = 0;
   uint32_t _stopCount = 0;
   bool _unmapSupported = false;
   uint64_t _unmapAlignment = 0;
   uint64_t _unmapChunkSize = 0;
   uint64_t _unmapMaxChunk = 0;
   bool _unmapCidRenewalDue = true;
   bool _cidStoreRunning = false;
   Kernix::Ref<FileSystemDisk> _disk;
};

} // namespace TavServer

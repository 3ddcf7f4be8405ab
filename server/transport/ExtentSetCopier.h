// ExtentSetCopier: the copy of one set of snapshot extents of a checksum
// region during a full sync, and the DiskIoCoordinator that bounds one
// disk's snapshot reads.
//
// A data copier groups its extents into batches of at most 1 MiB, has the
// coordinator read each batch, compares every 128 KiB chunk with the
// target's checksum and sends only the chunks that differ; a zero copier
// sends its extents' chunks as zeroes in one batch without reading. Each
// batch is retired in the snapshot once every chunk was acknowledged
// without error; a batch with any failed chunk is never retired, so its
// extents stay changed.
//
// Limits: at most 8 batches in flight per data copier and 8 snapshot reads
// per disk (coordinator); read buffers come from the transport IO memory
// and go back as soon as the batch's last chunk was handed to the wire. A
// buffer request the IO memory cannot serve fails its batch.
//
// The first error of a copier wins; after it no batch starts, and the
// completion (once, without the copier's lock) waits for every batch,
// chunk and retire still outstanding.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernix/Object.h"
#include "server/transport/FullSyncDiskWorkflow.h"

namespace TavTransport {

class ExtentSetCopier;

// One batch of a copier.
struct IoContext : public Kernix::ObjectImpl {
   std::vector<uint64_t> extents;
   uint64_t first = 0;
   uint64_t last = 0;
   uint64_t trimmed = 0;
   std::atomic<int64_t> pendingSends{0};
   std::atomic<int64_t> pendingAcks{0};
   std::atomic<void*> buffer{nullptr};
   std::atomic<bool> failed{false};
   TavError error; // written once, by the chunk that set failed
   UqExtentSetData* set = nullptr;
};

class DiskIoCoordinator : public Kernix::ObjectImpl {
public:
   static constexpr uint64_t kMaxReads = 8;
   using ReadDone = std::function<void(Kernix::Ref<IoContext>, TavError)>;

   explicit DiskIoCoordinator(Kernix::Ref<FullSyncDiskContext> context);
   // Reads the batch's extents into a new buffer (extent j at j × extent
   // size); done runs once, never inside Enqueue. A read that delivers less
   // than the extents hold on the disk fails the batch.
   void Enqueue(Kernix::Ref<IoContext> batch, ReadDone done);

private:
   struct Request {
      Kernix::Ref<IoContext> batch;
      ReadDone done;
   };
   void DispatchLocked(std::vector<Request>& start);
   void Issue(Request r);
   void OnReadComplete(Request r, int status, uint64_t bytesRead);
   // What a read of the batch must deliver: its extents' bytes on the disk.
   uint64_t BytesOnDisk(const IoContext& batch) const;

   Kernix::Ref<FullSyncDiskContext> _context;
   std::mutex _lock;
   std::deque<Request> _queue;
   uint64_t _inFlight = 0;
};

class ExtentSetCopier : public Kernix::ObjectImpl {
public:
   using Done = std::function<void(ExtentSetCopier*, TavError)>;
   static constexpr uint32_t kMaxBatchesInFlight = 8;

   // Takes no ownership of extents, which must outlive the copier's
   // completion.
   ExtentSetCopier(Kernix::Ref<FullSyncDiskContext> context, Kernix::Ref<TavWireProtocolClient::FullSyncRegion> region,
                   Kernix::Ref<TavWireProtocolClient::SyncInterface> sender, Kernix::Ref<DiskIoCoordinator> coordinator,
                   UqExtentSetData* extents, bool isZero, Done done);

   void Start();
   bool IsZero() const { return _isZero; }
   uint64_t BytesMatched() const { return _matched.load(); }
   uint64_t BytesSent() const { return _sent.load(); }
   std::string ToString();

private:
   void Pump(std::unique_lock<std::mutex>& lk);
   void StartBatchLocked(std::vector<uint64_t>& list);
   void OnReadComplete(Kernix::Ref<IoContext> batch, TavError err);
   void SendNetworkRequests(Kernix::Ref<IoContext> batch);
   void OnSendComplete(Kernix::Ref<IoContext> batch, int64_t count);
   void OnUpdateComplete(Kernix::Ref<IoContext> batch, TavError err, int64_t count);
   void OnRetireComplete(Kernix::Ref<IoContext> batch, int status);
   void RecordErrorLocked(TavError err);
   void ReleaseBuffer(IoContext& batch);

   Kernix::Ref<FullSyncDiskContext> _context;
   Kernix::Ref<TavWireProtocolClient::FullSyncRegion> _region;
   Kernix::Ref<TavWireProtocolClient::SyncInterface> _sender;
   Kernix::Ref<DiskIoCoordinator> _coordinator;
   UqExtentSetData* _extents;
   const bool _isZero;
   Done _done;
   std::mutex _lock;
   std::atomic<uint64_t> _matched{0};
   std::atomic<uint64_t> _sent{0};
   uint64_t _next = 0;
   uint32_t _inFlight = 0;
   int64_t _pendingSends = 0;
   int64_t _pendingAcks = 0;
   std::atomic<uint64_t> _retires{0};
   uint64_t _batchSize = 1;
   uint64_t _chunksPerExtent = 1;
   TavError _error;
};

} // namespace TavTransport

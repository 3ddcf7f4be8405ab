// ExtentSetCopier: the copy of one set of snapshot extents of a checksum
// region during a full sync, and the DiskIoCoordinator that bounds one
// disk's snapshot reads.
//
// A data copier groups its extents into batches of at most 1 MiB (or one
// extent, when an extent is larger), has the coordinator read each batch,
// compares every 128 KiB chunk with the target's checksum and sends only
// the chunks that differ; a zero copier sends its extents' chunks as zeroes
// in one batch without reading. Extents of any size are sent: what a batch
// sends is the part of its extents inside the checksum region (and the
// disk), cut on the region's 128 KiB chunk grid and kept to the chunks the
// copier's bitmap names, so an extent smaller than a chunk, one that is no
// whole number of chunks, and one that reaches over several regions are
// all sent whole, each byte once. A piece shorter than a chunk is sent
// without comparing (its checksum covers a whole chunk).
//
// An extent is retired in the snapshot once every piece of its batch was
// acknowledged without error, and only when the whole extent lies in this
// region: an extent that reaches into another region is still to be sent
// there, and the snapshot no longer lists a retired extent. A batch with
// any failed piece is never retired, so its extents stay changed.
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

// One send of a batch: disk bytes [offset, offset + length), found at
// bufferOffset of the batch's read buffer.
struct IoPiece {
   uint64_t offset = 0;
   uint64_t length = 0;
   uint64_t bufferOffset = 0;
};

// One batch of a copier.
struct IoContext : public Kernix::ObjectImpl {
   std::vector<uint64_t> extents;
   uint64_t first = 0;
   uint64_t last = 0;
   std::vector<IoPiece> pieces;
   // Closed ranges of the batch's extents that lie wholly in the region.
   std::vector<std::pair<uint64_t, uint64_t>> retire;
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

   // Takes no ownership of extents or chunks, which must outlive the
   // copier's completion. chunks: one bit per chunk of the region, the
   // chunks this copier sends (the bitmap its extents were made from);
   // null sends every chunk its extents touch.
   ExtentSetCopier(Kernix::Ref<FullSyncDiskContext> context, Kernix::Ref<TavWireProtocolClient::FullSyncRegion> region,
                   Kernix::Ref<TavWireProtocolClient::SyncInterface> sender, Kernix::Ref<DiskIoCoordinator> coordinator,
                   UqExtentSetData* extents, bool isZero, Done done, const Mirl_Vector* chunks = nullptr);

   void Start();
   bool IsZero() const { return _isZero; }
   uint64_t BytesMatched() const { return _matched.load(); }
   uint64_t BytesSent() const { return _sent.load(); }
   std::string ToString();

private:
   void Pump(std::unique_lock<std::mutex>& lk);
   void StartBatchLocked(std::vector<uint64_t>& list);
   void PlanBatch(IoContext& batch) const;
   void Retire(Kernix::Ref<IoContext> batch, uint64_t first, uint64_t last);
   void OnReadComplete(Kernix::Ref<IoContext> batch, TavError err);
   void SendNetworkRequests(Kernix::Ref<IoContext> batch);
   void ReportProgress(uint64_t sent, uint64_t matched);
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
   const Mirl_Vector* _chunks;
   std::mutex _lock;
   std::atomic<uint64_t> _matched{0};
   std::atomic<uint64_t> _sent{0};
   uint64_t _next = 0;
   uint32_t _inFlight = 0;
   int64_t _pendingSends = 0;
   int64_t _pendingAcks = 0;
   std::atomic<uint64_t> _retires{0};
   // A failed update is written at error level once a copier: a connection
   // that breaks fails every update in flight with it (a hundred or more).
   std::atomic<bool> _updateFailureWritten{false};
   uint64_t _batchSize = 1;
   TavError _error;
};

} // namespace TavTransport

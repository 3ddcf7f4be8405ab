#include "server/transport/ExtentSetCopier.h"

#include <algorithm>

#include "platform/kernix/Logger.h"
#include "platform/kernix/Stress.h"
#include "platform/kernix/Time.h"
#include "server/transport/FullSyncDiskWorkflowOptions.h"
#include "shared/JoinableItem.h"
#include "shared/TavLogger.h"

using Kernix::Ref;
using Kernix::Service::Logger;
using Kernix::System::GetMonotonicTime;

namespace TavTransport {

namespace {

Logger* L() { return TavLogger::TransportLog(); }

TavError WithDisk(TavError err, const FullSyncDiskContext& ctx)
{
   err.Comment("For group %1", ctx.groupId.ToString());
   Tav_DiskUUID uuid{};
   if (TavWireType::ToDiskUUID(ctx.disk.diskId, uuid)) {
      err.SetDiskID(uuid);
   }
   return err;
}

std::string HandleText(const UqSnapshotHandle* h)
{
   char text[32];
   std::snprintf(text, sizeof(text), "%p", static_cast<const void*>(h));
   return text;
}

} // namespace

// ---- DiskIoCoordinator ----

DiskIoCoordinator::DiskIoCoordinator(Ref<FullSyncDiskContext> context)
   : _context(std::move(context))
{}

void DiskIoCoordinator::Enqueue(Ref<IoContext> batch, ReadDone done)
{
   std::vector<Request> start;
   {
      std::lock_guard<std::mutex> g(_lock);
      _queue.push_back(Request{std::move(batch), std::move(done)});
      DispatchLocked(start);
   }
   for (auto& r : start) {
      Issue(std::move(r));
   }
}

void DiskIoCoordinator::DispatchLocked(std::vector<Request>& start)
{
   while (!_queue.empty() && _inFlight < kMaxReads) {
      ++_inFlight;
      start.push_back(std::move(_queue.front()));
      _queue.pop_front();
   }
}

void DiskIoCoordinator::Issue(Request r)
{
   Ref<DiskIoCoordinator> self(this);
   uint64_t bytes = static_cast<uint64_t>(_context->extentSize) * r.batch->extents.size();
   auto request = std::make_shared<Request>(std::move(r));
   auto onBuffer = [self, request, bytes](void* buffer, bool) {
      if (buffer == nullptr) {
         ScheduleJoinableFunc([self, request] { self->OnReadComplete(std::move(*request), UQ_STATUS_FAILURE, 0); });
         return;
      }
      request->batch->buffer.store(buffer);
      auto* ctx = new std::pair<Ref<DiskIoCoordinator>, std::shared_ptr<Request>>(self, request);
      int rc = UqTransport_ReadSnapshotExtents(
         self->_context->snapshot, request->batch->set, buffer, bytes,
         [](void* c, int status, uint64_t bytesRead) {
            std::unique_ptr<std::pair<Ref<DiskIoCoordinator>, std::shared_ptr<Request>>> p(
               static_cast<std::pair<Ref<DiskIoCoordinator>, std::shared_ptr<Request>>*>(c));
            Ref<DiskIoCoordinator> coordinator = p->first;
            auto req = p->second;
            if (Kernix::GetRandomStressOptionHit(FullSyncDiskWorkflowOptions::errorsFailOnceUqReadCompletion.get())) {
               status = UQ_STATUS_FAILURE;
            }
            ScheduleJoinableFunc([coordinator, req, status, bytesRead] {
               coordinator->OnReadComplete(std::move(*req), status, bytesRead);
            });
         },
         ctx);
      if (rc != UQ_STATUS_SUCCESS) {
         delete ctx;
         ScheduleJoinableFunc([self, request, rc] { self->OnReadComplete(std::move(*request), rc, 0); });
      }
   };
   if (!_context->memory || bytes == 0 || bytes > UINT32_MAX) {
      onBuffer(nullptr, false);
      return;
   }
   _context->memory->AllocAsync(_context->diskName, static_cast<uint32_t>(bytes), onBuffer);
}

uint64_t DiskIoCoordinator::BytesOnDisk(const IoContext& batch) const
{
   const uint64_t extentSize = _context->extentSize;
   const uint64_t diskSize = _context->disk.localSizeBytes;
   uint64_t bytes = 0;
   for (uint64_t e : batch.extents) {
      const uint64_t offset = e * extentSize;
      if (offset < diskSize) {
         bytes += std::min(extentSize, diskSize - offset);
      }
   }
   return bytes;
}

void DiskIoCoordinator::OnReadComplete(Request r, int status, uint64_t bytesRead)
{
   std::vector<Request> start;
   {
      std::lock_guard<std::mutex> g(_lock);
      --_inFlight;
      DispatchLocked(start);
   }
   for (auto& s : start) {
      Issue(std::move(s));
   }
   // A short read leaves the end of the buffer unread: sending it would
   // write whatever the buffer held before into the replica.
   const uint64_t wanted = status == UQ_STATUS_SUCCESS ? BytesOnDisk(*r.batch) : 0;
   if (status == UQ_STATUS_SUCCESS && bytesRead >= wanted) {
      r.done(r.batch, TavError::NONE);
      return;
   }
   TavError err = status != UQ_STATUS_SUCCESS
                     ? TavError::NewUq(status)
                     : TavError::New().Comment("The snapshot read returned %1 of %2 bytes", bytesRead, wanted);
   err.Comment("On reading extents [%1:%2]", r.batch->first, r.batch->last);
   if (r.batch->buffer.load() == nullptr) {
      err.Comment("No IO memory for %1 bytes", static_cast<uint64_t>(_context->extentSize) * r.batch->extents.size());
   }
   err = WithDisk(err, *_context);
   Log(L(), Logger::LEVEL_ERROR, "Failed to read extents [%1:%2] for %3 (%4): %5", r.batch->first, r.batch->last,
       _context->disk.diskId.ToString(), HandleText(_context->snapshot), err.Summarize());
   r.done(r.batch, err);
}

// ---- ExtentSetCopier ----

ExtentSetCopier::ExtentSetCopier(Ref<FullSyncDiskContext> context, Ref<TavWireProtocolClient::FullSyncRegion> region,
                                 Ref<TavWireProtocolClient::SyncInterface> sender, Ref<DiskIoCoordinator> coordinator,
                                 UqExtentSetData* extents, bool isZero, Done done, const Mirl_Vector* chunks)
   : _context(std::move(context)),
     _region(std::move(region)),
     _sender(std::move(sender)),
     _coordinator(std::move(coordinator)),
     _extents(extents),
     _isZero(isZero),
     _done(std::move(done)),
     _chunks(chunks)
{
   _next = UqTransportExtentSet_GetRangeMin(_extents);
   _batchSize = _isZero ? std::max<uint64_t>(1, UqTransportExtentSet_GetCardinality(_extents))
                        : std::max<uint32_t>(1, _context->extentsPerMiB);
}

std::string ExtentSetCopier::ToString()
{
   return "ExtentSetCopier for Disk: " + _context->disk.diskId.ToString() + ", Is zero: " + (_isZero ? "1" : "0") +
          ", PSA: " + std::to_string(_pendingSends) + ", PA: " + std::to_string(_pendingAcks) +
          ", AR: " + std::to_string(_inFlight) + ": Err: " + (_error ? "Y" : "N");
}

void ExtentSetCopier::Start()
{
   std::unique_lock<std::mutex> lk(_lock);
   if (_context->IsCanceled()) {
      RecordErrorLocked(_context->CancelError());
   } else {
      Log(L(), Logger::LEVEL_TRIVIA, "Starting %1", ToString());
   }
   Pump(lk);
}

void ExtentSetCopier::RecordErrorLocked(TavError err)
{
   if (err && !_error) {
      _error = err;
   }
}

void ExtentSetCopier::Pump(std::unique_lock<std::mutex>& lk)
{
   if (!_error) {
      std::vector<uint64_t> list;
      UqExtentSetIterator* it = UqTransportExtentSet_BeginAt(_extents, _next);
      for (; !UqTransportExtentSet_IsEnd(it); UqTransportExtentSet_Next(it)) {
         if (!_isZero && _inFlight >= kMaxBatchesInFlight) {
            break;
         }
         uint64_t e = UqTransportExtentSet_GetCurrentExtent(it);
         list.push_back(e);
         _next = e + 1;
         if (list.size() == _batchSize) {
            if (!_isZero) {
               ++_inFlight;
            }
            StartBatchLocked(list);
            list.clear();
         }
      }
      UqTransportExtentSet_DestroyIterator(it);
      if (!list.empty()) {
         if (!_isZero) {
            ++_inFlight;
         }
         StartBatchLocked(list);
      }
   }
   if (_inFlight == 0 && _pendingSends == 0 && _pendingAcks == 0 && _retires.load() == 0 && _done) {
      if (_error) {
         Log(L(), Logger::LEVEL_ERROR, "Failed to transfer region for %1: %2", ToString(), _error.Summarize());
      } else {
         Log(L(), Logger::LEVEL_TRIVIA, "Complete %1", ToString());
      }
      Done done = std::move(_done);
      _done = nullptr;
      TavError err = _error;
      Ref<ExtentSetCopier> keep(this);
      lk.unlock();
      done(this, err);
      lk.lock();
   }
}

void ExtentSetCopier::PlanBatch(IoContext& batch) const
{
   const TavWireType::Region region = _region->GetRegion();
   const uint64_t extentSize = _context->extentSize;
   const uint64_t ioSize = _context->ioSize;
   const uint64_t diskSize = _context->disk.localSizeBytes;
   const uint64_t lo = region.offset;
   uint64_t hi = region.offset + region.length;
   if (diskSize > 0) {
      hi = std::min(hi, diskSize);
   }
   const uint64_t chunkBits = _chunks != nullptr ? Mirl_Length(_chunks) : 0;
   auto wholly = [&](uint64_t e) {
      const uint64_t start = e * extentSize;
      uint64_t end = start + extentSize;
      if (diskSize > 0) {
         end = std::min(end, diskSize);
      }
      return start >= lo && end <= region.offset + region.length;
   };
   const std::vector<uint64_t>& ex = batch.extents;
   for (size_t j = 0; j < ex.size();) {
      // Consecutive extents lie side by side in the buffer as on the disk.
      size_t k = j;
      while (k + 1 < ex.size() && ex[k + 1] == ex[k] + 1) {
         ++k;
      }
      const uint64_t runStart = ex[j] * extentSize;
      const uint64_t runEnd = (ex[k] + 1) * extentSize;
      uint64_t p = std::max(runStart, lo);
      const uint64_t end = std::min(runEnd, hi);
      while (p < end) {
         const uint64_t chunk = (p - lo) / ioSize;
         const uint64_t q = std::min(end, lo + (chunk + 1) * ioSize);
         if (_chunks == nullptr || (chunk < chunkBits && Mirl_Test(_chunks, chunk))) {
            batch.pieces.push_back(IoPiece{p, q - p, j * extentSize + (p - runStart)});
         }
         p = q;
      }
      // The extents of the run whose bytes on the disk all lie in the
      // region: those inside the run do when its ends do.
      uint64_t first = ex[j];
      uint64_t last = ex[k];
      if (!wholly(first)) {
         ++first;
      }
      if (first <= last && !wholly(last)) {
         if (last == 0) {
            ++first;
         } else {
            --last;
         }
      }
      if (first <= last) {
         batch.retire.emplace_back(first, last);
      }
      j = k + 1;
   }
}

void ExtentSetCopier::StartBatchLocked(std::vector<uint64_t>& list)
{
   Log(L(), Logger::LEVEL_TRIVIA, "Starting next batch %1", ToString());
   Ref<IoContext> batch(new IoContext());
   batch->extents = list;
   batch->first = list.front();
   batch->last = list.back();
   PlanBatch(*batch);
   int64_t chunks = static_cast<int64_t>(batch->pieces.size());
   batch->pendingSends.store(chunks);
   batch->pendingAcks.store(chunks);
   _pendingSends += chunks;
   _pendingAcks += chunks;
   Ref<ExtentSetCopier> self(this);
   if (chunks == 0 && !_isZero) {
      --_inFlight; // nothing to read
   }
   if (_isZero || chunks == 0) {
      ScheduleJoinableFunc([self, batch] { self->SendNetworkRequests(batch); });
      return;
   }
   batch->set = UqTransportExtentSet_Create(batch->first, batch->last);
   for (uint64_t e : list) {
      UqTransportExtentSet_Add(batch->set, e);
   }
   _coordinator->Enqueue(batch, [self](Ref<IoContext> b, TavError err) { self->OnReadComplete(b, err); });
}

void ExtentSetCopier::ReleaseBuffer(IoContext& batch)
{
   void* b = batch.buffer.exchange(nullptr);
   if (b != nullptr && _context->memory) {
      _context->memory->Release(b);
   }
}

void ExtentSetCopier::OnReadComplete(Ref<IoContext> batch, TavError err)
{
   if (_context->IsCanceled()) {
      err = _context->CancelError();
   }
   std::unique_lock<std::mutex> lk(_lock);
   --_inFlight;
   if (err) {
      RecordErrorLocked(err);
      Log(L(), Logger::LEVEL_TRIVIA, "OnMdvDiskReadComplete %1", ToString());
      int64_t chunks = batch->pendingSends.load();
      _pendingSends -= chunks;
      _pendingAcks -= batch->pendingAcks.load();
      Pump(lk);
      lk.unlock();
      Log(L(), Logger::LEVEL_ERROR, "Failed to read extents [%1:%2] for %3 (%4): %5", batch->first, batch->last,
          _context->disk.diskId.ToString(), HandleText(_context->snapshot), err.Summarize());
      ReleaseBuffer(*batch);
      if (batch->set != nullptr) {
         UqTransportExtentSet_Destroy(batch->set);
         batch->set = nullptr;
      }
      return;
   }
   Pump(lk);
   lk.unlock();
   SendNetworkRequests(batch);
}

void ExtentSetCopier::SendNetworkRequests(Ref<IoContext> batch)
{
   const auto* data = static_cast<const uint8_t*>(batch->buffer.load());
   Ref<ExtentSetCopier> self(this);
   if (batch->pieces.empty()) {
      // Nothing of these extents is this copier's to send here; the batch
      // still ends, and is retired, as one that sent everything.
      ScheduleJoinableFunc([self, batch] {
         self->OnSendComplete(batch, 0);
         self->OnUpdateComplete(batch, TavError::NONE, 0);
      });
   }
   for (const IoPiece& p : batch->pieces) {
      const uint64_t start = p.offset;
      const uint64_t length = p.length;
      const uint8_t* chunk = _isZero || data == nullptr ? nullptr : data + p.bufferOffset;
      TavWireType::Region piece{start, length};
      if (length == _context->ioSize && _region->CompareChecksum(piece, chunk)) {
         _matched.fetch_add(length);
         ReportProgress(0, length);
         ScheduleJoinableFunc([self, batch] {
            self->OnSendComplete(batch, 1);
            self->OnUpdateComplete(batch, TavError::NONE, 1);
         });
         continue;
      }
      uint64_t t0 = GetMonotonicTime();
      if (_context->diskStats != nullptr) {
         _context->diskStats->RecordStartOp(t0);
      }
      _sent.fetch_add(length);
      auto sent = [self, batch, t0] {
         if (self->_context->diskStats != nullptr) {
            self->_context->diskStats->RecordNetLatency(GetMonotonicTime() - t0);
         }
         self->OnSendComplete(batch, 1);
      };
      auto done = [self, batch, start, length](TavError err) {
         if (!err && Kernix::GetRandomStressOptionHit(FullSyncDiskWorkflowOptions::errorsFailOnceWireUpdate.get())) {
            err = TavError::New().Comment("Synthesized error on the update completion");
         }
         if (self->_context->diskStats != nullptr) {
            self->_context->diskStats->RecordFinishOp(length, !err);
         }
         if (err) {
            const bool first = !self->_updateFailureWritten.exchange(true);
            Log(L(), first ? Logger::LEVEL_ERROR : Logger::LEVEL_VERBOSE, "Update %1:%2 failed with error %3", start,
                length, err.Summarize());
         } else {
            self->ReportProgress(length, 0);
         }
         self->OnUpdateComplete(batch, err, 1);
      };
      if (_isZero) {
         _sender->SendZeroes(piece, sent, done);
      } else {
         _sender->SendUpdate(piece, chunk, sent, done);
      }
   }
   if (batch->set != nullptr) {
      UqTransportExtentSet_Destroy(batch->set);
      batch->set = nullptr;
   }
}

// The disk's progress moves with every chunk the target acknowledged or the
// digests matched, not with each window's end: several windows of a region
// are under way at once, and on a small disk they all end together.
void ExtentSetCopier::ReportProgress(uint64_t sent, uint64_t matched)
{
   if (_context->reporter) {
      _context->reporter->UpdateProcessedBytes(sent, matched, false);
   }
}

void ExtentSetCopier::OnSendComplete(Ref<IoContext> batch, int64_t count)
{
   if (batch->pendingSends.fetch_sub(count) == count && !_isZero) {
      ReleaseBuffer(*batch);
   }
   std::unique_lock<std::mutex> lk(_lock);
   _pendingSends -= count;
   Log(L(), Logger::LEVEL_TRIVIA, "OnSendComplete %1", ToString());
   Pump(lk);
}

void ExtentSetCopier::OnUpdateComplete(Ref<IoContext> batch, TavError err, int64_t count)
{
   if (err && !batch->failed.exchange(true)) {
      batch->error = err;
   }
   // Retired only when every chunk of the batch arrived: a chunk that failed
   // keeps the batch's extents changed.
   if (batch->pendingAcks.fetch_sub(count) == count && !batch->failed.load()) {
      if (batch->retire.empty()) {
         Log(L(), Logger::LEVEL_TRIVIA, "[%1] skipping retire for region '%2:%3'", _sender->GetDiskId(), batch->first,
             batch->last);
      }
      for (const auto& [first, last] : batch->retire) {
         Retire(batch, first, last);
      }
   }
   std::unique_lock<std::mutex> lk(_lock);
   RecordErrorLocked(err);
   _pendingAcks -= count;
   Log(L(), Logger::LEVEL_TRIVIA, "OnUpdateComplete %1", ToString());
   Pump(lk);
}

void ExtentSetCopier::Retire(Ref<IoContext> batch, uint64_t first, uint64_t last)
{
   _retires.fetch_add(1);
   auto* ctx = new std::pair<Ref<ExtentSetCopier>, Ref<IoContext>>(Ref<ExtentSetCopier>(this), batch);
   int rc = UqTransport_RetireSnapshotExtents(
      _context->snapshot, first, last,
      [](void* c, int status) {
         std::unique_ptr<std::pair<Ref<ExtentSetCopier>, Ref<IoContext>>> p(
            static_cast<std::pair<Ref<ExtentSetCopier>, Ref<IoContext>>*>(c));
         Ref<ExtentSetCopier> copier = p->first;
         Ref<IoContext> b = p->second;
         if (Kernix::GetRandomStressOptionHit(FullSyncDiskWorkflowOptions::errorsFailOnceUqRetireCompletion.get())) {
            status = UQ_STATUS_FAILURE;
         }
         ScheduleJoinableFunc([copier, b, status] { copier->OnRetireComplete(b, status); });
      },
      ctx);
   if (rc != UQ_STATUS_SUCCESS) {
      delete ctx;
      Ref<ExtentSetCopier> self(this);
      ScheduleJoinableFunc([self, batch, rc] { self->OnRetireComplete(batch, rc); });
   }
}

void ExtentSetCopier::OnRetireComplete(Ref<IoContext> batch, int status)
{
   std::unique_lock<std::mutex> lk(_lock);
   if (status != UQ_STATUS_SUCCESS) {
      TavError err = TavError::NewUq(status);
      err.Comment("On retiring extents [%1:%2]", batch->first, batch->last);
      RecordErrorLocked(WithDisk(err, *_context));
   }
   _retires.fetch_sub(1);
   Pump(lk);
}

} // namespace TavTransport

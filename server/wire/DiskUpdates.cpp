/*
 * Turns one update request into one pooled write buffer per extent, issues them to the session's
 * group and answers once when all are accounted for. Issue fills a batch record, sets its counter
 * and hands it to the completions; Done counts down, and the last call recycles buffers and batch
 * before it sends the answer. Ownership of the request moves from Issue to the batch and from
 * there to the response. Unmap takes no part in this: it waits for its completion on the calling
 * thread.
 */
#include "server/wire/DiskUpdates.h"

#include <cstring>
#include <new>

#include "platform/kernix/Logger.h"
#include "platform/kernix/ThreadPool.h"
#include "server/core/BoostKernixSocketOptions.h"
#include "server/wire/ConnectionAdmission.h"
#include "server/wire/WireCommandContext.h"
#include "shared/TavLogger.h"

namespace TavServer {

DiskUpdates::DiskUpdates(WireCommandContext& connection, size_t chunk, size_t limit)
   : _connection(connection),
     _buffers(chunk, limit),
     _batches(static_cast<size_t>(std::max(1, BoostKernixSocketOptions::mdvRcvBufSizeKB / 1024)))
{}

void DiskUpdates::Handle(WireCommandContext& connection, std::unique_ptr<TavWireRequest> req)
{
   connection.Updates().Issue(std::move(req));
}

void DiskUpdates::Unmap(WireCommandContext& connection, TavWireRequest& req)
{
   TavWireUpdateUnmap rec;
   std::memcpy(&rec, req.CommandHeader(), sizeof(rec));
   Kernix::Service::Log(TavLogger::MiscLog(), Kernix::Service::Logger::LEVEL_TRIVIA,
                        "Received new TavWireUpdateUnmap message for disk (%1).",
                        TavWire::FieldText(rec.diskId, TavWire::kIdSize));
   ConnectionAdmission& admission = connection.Admission();
   const uint64_t token = admission.TokenFor(req.Header());
   const Kernix::Ref<GroupClientHandler> session = admission.Session();
   // The record is read as a disk id from its first byte, here and in Issue, so the disk id must
   // stay the first field of the unmap, update and batch records.
   const auto* disk = reinterpret_cast<const Tav_DiskUUID*>(req.CommandHeader());
   // The lambdas may capture locals by reference because the call returns only after the response
   // lambda has run. It runs once whether UnmapDisk refuses the request or completes it, so the
   // client gets exactly one answer.
   GroupClientHandler::IssueAndWait(
      1,
      [&](uint32_t, TargetDisk::Callback cb) {
         return session->UnmapDisk(token, rec.offset, rec.length, *disk, std::move(cb));
      },
      [&](const TavError& result) { connection.SendResponse(req.Header(), result); });
}

// Gives the batch's raw pointers back to the pool as owners. It serves both the last completion
// and the request that found the pool short, where no write was issued; hence the test for an
// owner.
void DiskUpdates::ReturnBuffers(DiskBatchUpdateBuffer& batch)
{
   for (DiskUpdateBuffer* b : batch.buffers) {
      // The connection is done with the write: its disk's statistics learn
      // how long it took from arrival to answer.
      if (b->Owner() != nullptr) {
         b->OwnerRelease();
      }
      _buffers.Give(std::unique_ptr<DiskUpdateBuffer>(b));
   }
   batch.buffers.clear();
}

void DiskUpdates::Issue(Req req)
{
   TavWireRequest& r = *req;
   const bool isBatch = r.Command() == TAV_WIRE_PROTOCOL_REPLICA_BATCH_UPDATE;
   const auto* disk = reinterpret_cast<const Tav_DiskUUID*>(r.CommandHeader());
   uint32_t count = 1;
   if (isBatch) {
      const auto* rec = reinterpret_cast<const TavWireBatchUpdateRequest*>(r.CommandHeader());
      count = rec->extentCount;
      Kernix::Service::Log(TavLogger::MiscLog(), Kernix::Service::Logger::LEVEL_TRIVIA,
                           "Got uncompressed update: %1, %2 (%3)", count, rec->dataLength,
                           TavWire::FieldText(rec->diskId, TavWire::kIdSize));
      // Checked before a buffer is taken, because the count comes from the client and drives the
      // loops below.
      if (count == 0 || count > TavWire::kMaxBatchExtents) {
         TavError err = TavError::New().Comment("Invalid batch update size: %1", count);
         err.SetGroupID(_connection.Admission().GroupId());
         err.SetDiskID(*disk);
         _connection.SendResponseAndFreeRequest(std::move(req), err);
         return;
      }
   }
   const ConnectionAdmission::UpdateSession session = _connection.Admission().ForUpdate(r.Header());
   std::unique_ptr<DiskBatchUpdateBuffer> batch = _batches.Take();
   // Every buffer is taken before any write is issued. They go straight
   // into the batch, whose list keeps its room from one request to the
   // next.
   for (uint32_t i = 0; batch && i < count; ++i) {
      std::unique_ptr<DiskUpdateBuffer> b = _buffers.Take();
      if (!b) {
         break;
      }
      // The batch holds the buffer as a raw pointer from here on, so every path must pass through
      // ReturnBuffers to give it back.
      batch->buffers.push_back(b.release());
   }
   if (!batch || batch->buffers.size() != count) {
      if (batch) {
         ReturnBuffers(*batch);
      }
      _batches.Give(std::move(batch));
      TavError err = TavError::NewErrno(ENOMEM).Comment("Unable to allocate update buffers for %1 extents", count);
      err.SetGroupID(_connection.Admission().GroupId());
      err.SetDiskID(*disk);
      _connection.SendResponseAndFreeRequest(std::move(req), err);
      return;
   }
   // Taken once, so all extents of a batch are timed from the same start.
   const uint64_t start = Kernix::System::GetMonotonicTime();
   if (isBatch) {
      const auto* rec = reinterpret_cast<const TavWireBatchUpdateRequest*>(r.CommandHeader());
      uint64_t pos = 0;
      // Validation guarantees the extents add up to the payload.
      for (uint32_t i = 0; i < count; ++i) {
         // pos walks the payload while e.offset is the place on the disk: extents of 4096 and 8192
         // bytes take their data from payload offsets 0 and 4096, wherever they land on disk.
         const TavWireBatchExtent& e = rec->extents[i];
         DiskUpdateBuffer* b = batch->buffers[i];
         // The pooled object is rebuilt in place for this write: the old value is destroyed first,
         // then constructed again in the same memory.
         b->~DiskUpdateBuffer();
         new (b) DiskUpdateBuffer(disk, r.Payload() + pos, e.offset, e.length, e.length, start, {});
         pos += e.length;
      }
   } else {
      TavWireUpdateRequest rec;
      std::memcpy(&rec, r.CommandHeader(), sizeof(rec));
      DiskUpdateBuffer* b = batch->buffers[0];
      b->~DiskUpdateBuffer();
      // The previous-delta value is passed on only when the client's version word marks it as
      // usable; otherwise kNoPrevData keeps the field's content from being read as one.
      new (b) DiskUpdateBuffer(disk, r.Payload(), rec.offset, rec.dataLength, r.IoSize(), start, {},
                               session.previousDelta ? static_cast<uint64_t>(rec.previousDelta)
                                                     : DiskUpdateBuffer::kNoPrevData);
   }
   batch->owner = this;
   // Set to the full count before the first write is issued, since a completion may run at once on
   // another thread. Counting up per write could reach 0 early and answer too soon. Relaxed order
   // is enough while no other thread knows the batch.
   batch->outstanding.store(count, std::memory_order_relaxed);
   batch->failed.store(false, std::memory_order_relaxed);
   batch->firstError = TavError::NONE;
   batch->req = std::move(req);
   // From here the completions own the batch: the last one frees it, so
   // nothing below touches it after the last extent is handed on.
   DiskBatchUpdateBuffer* raw = batch.release();
   TavError refused;
   for (uint32_t i = 0; i < count; ++i) {
      if (!refused) {
         // keep holds the connection until the callback is destroyed, so _connection and this unit
         // outlive the write.
         TavError issued = session.session->UpdateDisk(
            session.token, raw->buffers[i], [keep = _connection.Hold(), raw](TavError err) { Done(raw, err); });
         if (!issued) {
            continue;
         }
         // The extents after a refused one are not written.
         refused = isBatch ? issued.Comment("On issuing IO to backend") : issued;
         refused.SetGroupID(_connection.Admission().GroupId());
         refused.SetDiskID(*disk);
      }
      // A refused write runs no callback, so the loop accounts for it and for those after it. With
      // 4 extents and the third refused, completions count two and the loop two; whichever of the
      // four comes last answers.
      Done(raw, refused);
   }
}

void DiskUpdates::Done(DiskBatchUpdateBuffer* batch, const TavError& err)
{
   // The exchange lets one failing write through, so firstError has a single writer. It is written
   // before the countdown, whose acquire-release order makes it visible to the last call.
   if (err && !batch->failed.exchange(true, std::memory_order_acq_rel)) {
      batch->firstError = err;
   }
   // fetch_sub returns the value before the subtraction, so 1 marks the last write.
   if (batch->outstanding.fetch_sub(1, std::memory_order_acq_rel) != 1) {
      return;
   }
   // Owner, request and result are taken out first: once given back, the batch may be in use for
   // another request on another thread.
   DiskUpdates& self = *batch->owner;
   Req req = std::move(batch->req);
   const TavError result = batch->firstError;
   batch->firstError = TavError::NONE;
   self.ReturnBuffers(*batch);
   self._batches.Give(std::unique_ptr<DiskBatchUpdateBuffer>(batch));
   // Every write is done with the payload: its IO memory goes back before
   // the answer waits in the response queue.
   req->ReleasePayload();
   self._connection.SendResponseAndFreeRequest(std::move(req), result);
}

} // namespace TavServer

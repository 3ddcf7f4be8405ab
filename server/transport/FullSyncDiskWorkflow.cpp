/*
 * Runs the full sync of one disk as a state machine: check the region sizes, open the snapshot,
 * hand a delegate to the wire protocol client, then release the snapshot and publish the counters.
 * While the client runs, it asks the delegate which chunks of a region the snapshot holds and
 * passes back regions to copy. Each such region gets a data copier and a zero copier, which share
 * the disk's one read coordinator. The steps, the delegate and the copiers share one
 * FullSyncDiskContext, whose snapshot handle and extent sizes must be set before the delegate is
 * created. Errors are routed to the completion step too, so the handle is released there.
 */
#include "server/transport/FullSyncDiskWorkflow.h"

#include <algorithm>
#include <set>

#include "platform/kernix/Logger.h"
#include "platform/kernix/Stress.h"
#include "platform/kernix/Time.h"
#include "server/core/IoMemoryControlOptions.h"
#include "server/transport/ExtentSetCopier.h"
#include "server/transport/FullSyncDiskWorkflowOptions.h"
#include "server/transport/StateMachineWorkflow.h"
#include "server/transport/TransportKeys.h"
#include "shared/JoinableItem.h"
#include "shared/TavLogger.h"

using Kernix::Ref;
using Kernix::Service::Logger;
using Kernix::System::GetMonotonicTime;
using TavShared::MirlVectorPtr;

namespace TavTransport {

namespace {

// kDelegateOwned is the state in which the client drives the sync. The context's Cancel, the
// delegate's completion callback and the state table must agree on it.
enum State : int { kDelegateOwned = 901, kCompletion = 902 };

const ::Retry::Spec kFullSyncDiskRetry{"Full sync disk retry", 1000000, 300000000, 30000000, 0, 20, false};

Logger* L() { return TavLogger::TransportLog(); }

// Rounds up: CeilDiv(1048577, 131072) is 9. b must not be zero and a + b - 1 must fit 64 bits.
// CeilDiv(0, b) is 0, so a caller that subtracts 1 for an inclusive end needs a nonzero a.
uint64_t CeilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// Each window in flight costs its digests and bit vectors; beyond a few the
// disk's 8 snapshot reads are the bound anyway.
constexpr uint64_t kMaxWindowsInFlight = 16;

} // namespace

// ---- pieces ----

TavError ValidateRegionSizes(uint64_t regionSize, uint64_t checksumRegionSize)
{
   // The order matters: checksumRegionSize >= 1 is tested before the last term divides by it. With
   // the multiple-of-512 rule the smallest accepted checksum region is 512 bytes. A 4 MiB region
   // with 3 MiB checksum regions is refused, because a region must split into whole checksum
   // regions.
   bool ok = regionSize >= checksumRegionSize && regionSize >= 1048576 && checksumRegionSize >= 1 &&
             checksumRegionSize <= 33554432 && regionSize % 512 == 0 && checksumRegionSize % 512 == 0 &&
             regionSize % checksumRegionSize == 0;
   if (ok) {
      return TavError::NONE;
   }
   return TavError::NewTav(TavErrorCode::InvalidArgument)
      .Comment("While validating FullSyncDisk")
      .Comment("Invalid regionSize and/or checksumRegionSize");
}

// Sets the bit of each chunk that a listed extent touches, rounding outward, while expectedBytes
// counts the extents' exact bytes in the region. With 128 KiB chunks, 64 KiB extents and offset 0,
// extent 3 covers bytes 196608 to 262144: it sets bit 1 and adds 65536. expectedBytes is
// overwritten, not added to, and the extent set stays the caller's.
MirlVectorPtr ExtentsToBitmap(const UqExtentSetData* extents, uint64_t offset, uint64_t length, uint32_t granularity,
                              uint64_t extentSize, uint64_t& expectedBytes)
{
   uint64_t bits = CeilDiv(length, granularity);
   MirlVectorPtr bitmap(Mirl_Alloc(bits));
   expectedBytes = 0;
   UqExtentSetIterator* it = UqTransportExtentSet_Begin(extents);
   for (; !UqTransportExtentSet_IsEnd(it); UqTransportExtentSet_Next(it)) {
      uint64_t e = UqTransportExtentSet_GetCurrentExtent(it);
      uint64_t start = e * extentSize;
      uint64_t end = start + extentSize; // exclusive
      // An extent that begins before the region is clamped to bit 0; the unsigned start - offset
      // would otherwise wrap to a huge index.
      uint64_t first = start <= offset ? 0 : (start - offset) / granularity;
      uint64_t last = end <= offset ? 0 : CeilDiv(end - offset, granularity); // exclusive
      // An extent that runs past the region must not set bits beyond the vector.
      last = std::min(last, bits);
      if (end > offset && first < last) {
         Mirl_SetExtent(bitmap.get(), first, last - first, 1);
      }
      // An extent that reaches past the region counts with its part in it.
      const uint64_t from = std::max(start, offset);
      const uint64_t to = std::min(end, offset + length);
      expectedBytes += to > from ? to - from : 0;
   }
   UqTransportExtentSet_DestroyIterator(it);
   return bitmap;
}

// Turns each run of set bits into a closed range of extents, again rounding outward. With 1 MiB
// extents, 128 KiB chunks and offset 0, bits 2 and 3 give extent 0, although only two of its eight
// chunks are set. The set alone therefore doesn't say which chunks to send, and the copiers need
// the bitmap as well. The caller owns the returned set.
UqExtentSetData* BitmapToExtents(const Mirl_Vector* bitmap, uint64_t offset, uint64_t length, uint32_t granularity,
                                 uint64_t extentSize)
{
   uint64_t firstExtent = offset / extentSize;
   uint64_t lastExtent = CeilDiv(offset + length, extentSize) - 1;
   // A zero length at an extent boundary puts lastExtent one below firstExtent (offset 1 MiB, 1
   // MiB extents: 1 and 0); the max keeps the range from being inverted.
   UqExtentSetData* set = UqTransportExtentSet_Create(firstExtent, std::max(firstExtent, lastExtent));
   uint64_t bits = Mirl_Length(bitmap);
   uint64_t pos = 0;
   uint64_t start = 0;
   uint64_t n = 0;
   // Requiring n > 0 makes each pass move pos forward, so the loop ends.
   while (pos < bits && Mirl_NextExtent64(bitmap, pos, 1, &start, &n) && n > 0) {
      uint64_t byteStart = offset + start * granularity;
      uint64_t byteEnd = byteStart + n * granularity;
      uint64_t a = byteStart / extentSize;
      // The last chunk may reach past the region's end. For a 192 KiB region at offset 0 with 128
      // KiB chunks and 64 KiB extents, bit 1 ends at 256 KiB, which would be extent 3; the clamp
      // keeps it at extent 2.
      uint64_t b = std::min(CeilDiv(byteEnd, extentSize) - 1, lastExtent);
      if (a <= b) {
         UqTransportExtentSet_AddClosedRange(set, a, b);
      }
      pos = start + n;
   }
   return set;
}

// ---- the context ----

FullSyncDiskContext::FullSyncDiskContext(const FullSyncDiskParams& p)
   : sync(p.sync),
     groupId(p.groupId),
     diskKey(p.diskKey),
     disk(p.disk),
     client(p.client),
     maxRegions(p.maxRegions),
     regionSize(p.regionSize),
     checksumRegionSize(p.checksumRegionSize),
     reporter(p.reporter),
     memory(TavServer::IoMemoryControl::GetTransportInstance(0))
{
   // An empty id text, or one of 64 characters or more, leaves diskName at its default.
   std::string text = disk.diskId.ToString();
   if (!text.empty() && text.size() < 64) {
      diskName = text;
   }
   if (client && client->GetStats() != nullptr) {
      diskStats = client->GetStats()->GetDiskStatsCollector(disk.diskId);
   }
}

TavError FullSyncDiskContext::Validate(StateExecutor*) { return ValidateRegionSizes(regionSize, checksumRegionSize); }

// Accepts the request only while the client owns the sync; in another state it returns false and
// changes nothing. The reason is stored before the flag is raised, so code that sees the flag and
// then calls CancelError finds the reason already there.
bool FullSyncDiskContext::Cancel(StateExecutor* ex, TavError reason)
{
   if (ex->GetActiveState() != kDelegateOwned) {
      return false;
   }
   {
      std::lock_guard<std::mutex> g(_lock);
      _cancelError = reason;
   }
   canceled.store(true);
   std::atomic_thread_fence(std::memory_order_seq_cst);
   return true;
}

// Falls back to a general text when no reason was recorded, so that callers still have an error to
// pass on.
TavError FullSyncDiskContext::CancelError()
{
   std::lock_guard<std::mutex> g(_lock);
   return _cancelError ? _cancelError : TavError::New().Comment("Full sync canceled");
}

namespace {

// The copy of one checksum region: a data copier and a zero copier.
class RegionCopyManager : public Kernix::ObjectImpl {
public:
   // Takes over both extent sets and the zero mask. The copiers only borrow them, so they must
   // live until both copiers have completed; the done callback's reference to the manager ensures
   // that.
   RegionCopyManager(Ref<FullSyncDiskContext> ctx, Ref<TavWireProtocolClient::FullSyncRegion> region,
                     Ref<TavWireProtocolClient::SyncInterface> sender, Ref<DiskIoCoordinator> coordinator,
                     UqExtentSetData* local, UqExtentSetData* zero, MirlVectorPtr zeroMask)
      : _ctx(std::move(ctx)),
        _region(std::move(region)),
        _sender(std::move(sender)),
        _coordinator(std::move(coordinator)),
        _local(local),
        _zero(zero),
        _zeroMask(std::move(zeroMask))
   {}

   ~RegionCopyManager() override
   {
      UqTransportExtentSet_Destroy(_local);
      UqTransportExtentSet_Destroy(_zero);
   }

   // A region that arrives after a cancel starts no copier and goes straight to Finish with the
   // cancel reason.
   void Start()
   {
      if (_ctx->IsCanceled()) {
         Finish(_ctx->CancelError());
         return;
      }
      Ref<RegionCopyManager> self(this);
      auto done = [self](ExtentSetCopier* c, TavError err) { self->CopierDone(c, err); };
      // Each copier sends the chunks of the bitmap its set was made from: an
      // extent larger than a chunk may hold chunks of both.
      Ref<ExtentSetCopier> data(
         new ExtentSetCopier(_ctx, _region, _sender, _coordinator, _local, false, done, _region->GetLocalExtents()));
      Ref<ExtentSetCopier> zero(
         new ExtentSetCopier(_ctx, _region, _sender, _coordinator, _zero, true, done, _zeroMask.get()));
      {
         // Both copiers are registered before either starts. Otherwise the first could complete,
         // find the set empty and end the region while the second had not begun.
         std::lock_guard<std::mutex> g(_lock);
         _running.insert(data);
         _running.insert(zero);
      }
      data->Start();
      zero->Start();
   }

private:
   // Called once by each copier, possibly at the same time. Under the lock it keeps the first
   // error and removes the copier; the call that empties the set sees the final result and alone
   // schedules Finish.
   void CopierDone(ExtentSetCopier* copier, TavError err)
   {
      TavWireType::Region r = _region->GetRegion();
      Log(L(), Logger::LEVEL_TRIVIA, "%1 ExtentSetCopier call back copy region (%2, [%3, %4]) (%5)(%6)",
          err ? "Failing" : "Completing", _ctx->disk.diskId.ToString(), r.offset, r.length, err.Summarize(),
          copier->IsZero());
      bool last = false;
      TavError result;
      {
         std::lock_guard<std::mutex> g(_lock);
         if (err && !_error) {
            _error = err;
         }
         _running.erase(Ref<ExtentSetCopier>(copier));
         last = _running.empty();
         result = _error;
      }
      // Finish is posted instead of called, so EndRegion or Cancel doesn't run inside a copier's
      // completion. The captured reference keeps the manager alive until then.
      if (last) {
         Ref<RegionCopyManager> self(this);
         ScheduleJoinableFunc([self, result] { self->Finish(result); });
      }
   }

   // Makes exactly one of two calls: EndRegion when both copiers succeeded, or Cancel on the
   // sender with the first error. A failed region is not reported as ended.
   void Finish(TavError err)
   {
      TavWireType::Region r = _region->GetRegion();
      if (err) {
         Log(L(), Logger::LEVEL_ERROR, "%1 copy region (%2, [%3, %4]) (%5)", "Failing", _ctx->disk.diskId.ToString(),
             r.offset, r.length, err.Summarize());
         _sender->Cancel(err);
         return;
      }
      _sender->EndRegion(_region.get());
   }

   Ref<FullSyncDiskContext> _ctx;
   Ref<TavWireProtocolClient::FullSyncRegion> _region;
   Ref<TavWireProtocolClient::SyncInterface> _sender;
   Ref<DiskIoCoordinator> _coordinator;
   UqExtentSetData* _local;
   UqExtentSetData* _zero;
   MirlVectorPtr _zeroMask;
   std::mutex _lock;
   // Tracks the copiers still running and holds them alive. Manager, copier and done callback
   // refer to each other in a cycle, which CopierDone breaks by erasing the copier.
   std::set<Ref<ExtentSetCopier>> _running;
   TavError _error;
};

// Answers the client's callbacks for one disk. It owns a single DiskIoCoordinator for all regions,
// so the read limit applies to the disk and not to each region.
class FullSyncDelegateImpl : public TavWireProtocolClient::FullSyncDelegate {
public:
   FullSyncDelegateImpl(Ref<FullSyncDiskContext> ctx, std::function<void(TavError)> done)
      : _ctx(ctx),
        _coordinator(new DiskIoCoordinator(ctx)),
        _done(std::move(done))
   {}

   // Once the sync is canceled this fails with the cancel reason and leaves out untouched.
   TavError CreateBitmap(uint32_t bits, MirlVectorPtr& out) override
   {
      if (_ctx->IsCanceled()) {
         return _ctx->CancelError().Comment("While creating bitmap");
      }
      out.reset(Mirl_Alloc(bits));
      return TavError::NONE;
   }

   void DestroyBitmap(MirlVectorPtr& bitmap) override { bitmap.reset(); }

   // Reports which chunks of a region the snapshot lists as allocated. The callback is posted on
   // every path, so it never runs inside this call.
   void QueryAllocation(TavWireType::Region region, uint32_t granularity,
                        std::function<void(TavError, MirlVectorPtr)> callback) override
   {
      uint64_t extentSize = _ctx->extentSize;
      uint64_t first = region.offset / extentSize;
      // A region that starts past the disk's end has nothing allocated and gets a bitmap with no
      // bits set. Passing this test also proves that diskExtents is at least 1, so the diskExtents
      // - 1 below can't wrap.
      if (first >= _ctx->diskExtents) {
         auto bitmap = std::make_shared<MirlVectorPtr>(Mirl_Alloc(region.length / granularity));
         ScheduleJoinableFunc([callback, bitmap] { callback(TavError::NONE, std::move(*bitmap)); });
         return;
      }
      if (_ctx->IsCanceled()) {
         TavError err = _ctx->CancelError();
         ScheduleJoinableFunc([callback, err] { callback(err, nullptr); });
         return;
      }
      // The range is inclusive and stops at the disk's last extent. With 1 MiB extents, a 32 MiB
      // region at 32 MiB on a 40-extent disk asks for 32 to 39, not 32 to 63.
      uint64_t last = std::min(CeilDiv(region.offset + region.length, extentSize) - 1, _ctx->diskExtents - 1);
      Log(L(), Logger::LEVEL_TRIVIA, "[%1] Getting snapshot extents for inclusive range '%2:%3'",
          _ctx->disk.diskId.ToString(), first, last);
      // The request crosses the C interface as a raw pointer and OnExtents takes it back and frees
      // it. Its reference keeps the delegate alive in the meantime.
      auto* req = new Query{Ref<FullSyncDelegateImpl>(this), granularity, region, std::move(callback)};
      int rc = UqTransport_GetSnapshotExtents(_ctx->snapshot, first, last, &FullSyncDelegateImpl::OnExtents, req);
      // A call that is refused at once is finished by hand through the same handler, which frees
      // the request and reports the error. This relies on the transport not invoking the callback
      // itself in that case.
      if (rc != UQ_STATUS_SUCCESS) {
         OnExtents(req, rc, nullptr, 0);
      }
   }

   void RegionStart(TavWireProtocolClient::SyncInterface* sender,
                    TavWireProtocolClient::FullSyncRegion* region) override
   {
      TavWireType::Region r = region->GetRegion();
      Log(L(), Logger::LEVEL_TRIVIA, "Starting copy region (%1,%2)", r.offset, r.length);
      // The references are taken before the work is posted, so that both raw arguments stay alive
      // after this call returns.
      Ref<FullSyncDelegateImpl> self(this);
      Ref<TavWireProtocolClient::SyncInterface> s(sender);
      Ref<TavWireProtocolClient::FullSyncRegion> reg(region);
      ScheduleJoinableFunc([self, s, reg] { self->CopyRegion(s, reg); });
   }

   void Complete(TavError err) override
   {
      std::function<void(TavError)> done;
      {
         std::lock_guard<std::mutex> g(_lock);
         // Taking the callback out under the lock makes a second Complete do nothing. The explicit
         // null is needed because a moved-from std::function has no specified content. It also
         // drops the delegate's hold on the state machine.
         done = std::move(_done);
         _done = nullptr;
      }
      if (done) {
         ScheduleJoinableFunc([done, err] { done(err); });
      }
   }

private:
   struct Query {
      Ref<FullSyncDelegateImpl> delegate;
      uint32_t granularity;
      TavWireType::Region region;
      std::function<void(TavError, MirlVectorPtr)> callback;
   };

   static void OnExtents(void* context, int status, UqExtentSetData* set, uint64_t)
   {
      std::unique_ptr<Query> q(static_cast<Query*>(context));
      FullSyncDiskContext& ctx = *q->delegate->_ctx;
      auto callback = q->callback;
      if (status == UQ_STATUS_SUCCESS &&
          Kernix::GetRandomStressOptionHit(FullSyncDiskWorkflowOptions::errorsFailOnceUqGetExtentsCompletion.get())) {
         status = UQ_STATUS_FAILURE;
      }
      if (status != UQ_STATUS_SUCCESS) {
         // After a cancel the caller gets the cancel reason rather than the transport status that
         // may merely follow from it.
         TavError err = ctx.IsCanceled() ? ctx.CancelError() : TavError::NewUq(status);
         err.Comment("transport error '%1' While getting extents for disk '%2'", status, ctx.disk.diskId.ToString());
         // A set can be present here even on failure, since the stress option above turns a
         // success into an error; it would leak if not destroyed.
         if (set != nullptr) {
            UqTransportExtentSet_Destroy(set);
         }
         ScheduleJoinableFunc([callback, err] { callback(err, nullptr); });
         return;
      }
      uint64_t expected = 0;
      // The shared_ptr keeps the closure copyable, while the bitmap itself is moved out when the
      // callback runs.
      auto bitmap = std::make_shared<MirlVectorPtr>(
         ExtentsToBitmap(set, q->region.offset, q->region.length, q->granularity, ctx.extentSize, expected));
      UqTransportExtentSet_Destroy(set);
      if (expected > 0 && ctx.reporter) {
         ctx.reporter->UpdateExpectedBytes(expected);
      }
      ScheduleJoinableFunc([callback, bitmap] { callback(TavError::NONE, std::move(*bitmap)); });
   }

   // Splits the region's chunks into those to read from the snapshot and those to send as zeroes,
   // makes an extent set for each, and starts a manager for both.
   void CopyRegion(Ref<TavWireProtocolClient::SyncInterface> sender, Ref<TavWireProtocolClient::FullSyncRegion> region)
   {
      TavWireType::Region r = region->GetRegion();
      Log(L(), Logger::LEVEL_TRIVIA, "[%1] Starting CopyRegion region '%2:%3'", sender->GetDiskId(), r.offset,
          r.length);
      uint32_t granularity = _ctx->ioSize;
      const Mirl_Vector* extents = region->GetExtents();
      const Mirl_Vector* local = region->GetLocalExtents();
      MirlVectorPtr zeroMask(Mirl_Alloc(Mirl_Length(extents)));
      Mirl_Merge(zeroMask.get(), extents);
      uint64_t localBits = Mirl_Length(local);
      // Leaves the chunks that are in extents but not in local: 1111 and 0101 give 1010. The bound
      // check covers a shorter local vector; chunks beyond its end count as not local and are sent
      // as zeroes.
      for (uint64_t i = 0; i < Mirl_Length(zeroMask.get()); ++i) {
         if (i < localBits && Mirl_Test(local, i)) {
            Mirl_Clear(zeroMask.get(), i);
         }
      }
      // Zero chunks are counted whole, unlike the exact bytes reported in OnExtents: three set
      // bits add three times the chunk size.
      if (_ctx->reporter) {
         _ctx->reporter->UpdateExpectedBytes(Mirl_Count(zeroMask.get()) * granularity);
      }
      // The region length travels as 32 bits in this conversion: checksum
      // regions are at most 32 MiB.
      uint64_t length = static_cast<uint32_t>(r.length);
      UqExtentSetData* zero = BitmapToExtents(zeroMask.get(), r.offset, length, granularity, _ctx->extentSize);
      UqExtentSetData* localSet = BitmapToExtents(local, r.offset, length, granularity, _ctx->extentSize);
      // The mask may be moved only now, after the zero set was made from it. The manager keeps it
      // because the zero copier goes on reading it.
      Ref<RegionCopyManager> manager(
         new RegionCopyManager(_ctx, region, sender, _coordinator, localSet, zero, std::move(zeroMask)));
      manager->Start();
   }

   Ref<FullSyncDiskContext> _ctx;
   Ref<DiskIoCoordinator> _coordinator;
   // Guards _done only.
   std::mutex _lock;
   std::function<void(TavError)> _done;
};

// Drives the steps listed in kStates. A step names its successor with TransitionTo and reports
// failure through its return value.
class FullSyncDiskWorkflow : public StateMachineWorkflow {
public:
   explicit FullSyncDiskWorkflow(const FullSyncDiskParams& p)
      : _ctx(new FullSyncDiskContext(p))
   {}

   void Run(Completion completion) override
   {
      Ref<StateExecutor> ex = StateExecutor::Create(
         StateExecutor::kFullSyncDiskWorkflow, "tfsd-" + _ctx->groupId.ToString() + "-" + _ctx->disk.diskId.ToString(),
         kFullSyncDiskRetry);
      Start(std::move(completion), ex, _ctx.get(), _ctx->groupId.ToString(), kStates, this);
   }

   void Cancel(TavError error) override
   {
      Log(L(), Logger::LEVEL_ERROR, "Caller requested cancel for fullsync of group '%1', disk '%2'",
          _ctx->groupId.ToString(), _ctx->disk.diskId.ToString());
      StateMachineWorkflow::Cancel(error);
   }

private:
   TavError ValidateStep(StateExecutor* ex)
   {
      TavError err = ex->Validate();
      if (!err) {
         ex->TransitionTo(StateExecutor::kOpSetup);
      }
      return err;
   }

   TavError SetupStep(StateExecutor* ex)
   {
      // The successor is named first; the failure returns below override it with an error.
      ex->TransitionTo(kDelegateOwned);
      // The handle is nulled on each failed call, so CompletionStep doesn't release one that was
      // never obtained. When a later check of the extent size fails, the handle stays set and
      // CompletionStep releases it.
      int status = UqTransport_GetSnapshotHandle(_ctx->sync, &_ctx->diskKey, &_ctx->snapshot);
      if (status == UQ_STATUS_BUSY) {
         _ctx->snapshot = nullptr;
         return TavError::NewUq(status).Comment("Transport Busy");
      }
      if (status != UQ_STATUS_SUCCESS) {
         // Without a handle there is nothing to read.
         _ctx->snapshot = nullptr;
         return TavError::NewUq(status).Comment("On getting snapshot handle for disk %1", _ctx->disk.diskId.ToString());
      }
      const uint64_t extentSize = UqTransport_GetExtentSize(_ctx->snapshot);
      _ctx->ioSize = FullSyncDiskContext::kIoSize;
      _ctx->diskExtents = UqTransport_GetDiskSizeInExtents(_ctx->snapshot);
      // Must come before the size is narrowed to 32 bits and used as a divisor below.
      if (extentSize == 0 || extentSize > UINT32_MAX) {
         // A read buffer holds whole extents and is at most 4 GiB.
         return TavError::NewTav(TavErrorCode::InvalidArgument)
            .Comment("Unsupported snapshot extent size %1 for disk %2", extentSize, _ctx->disk.diskId.ToString());
      }
      // The option is in MiB and is widened before the shift, so that 4096 MiB or more doesn't
      // overflow 32 bits.
      if (extentSize > (static_cast<uint64_t>(TavServer::IoMemoryControlOptions::maxMemIo) << 20)) {
         // A read holds at least one whole extent, and no read buffer is
         // larger than the IO memory.
         return TavError::NewTav(TavErrorCode::InvalidArgument)
            .Comment("The snapshot extent size %1 of disk %2 is larger than the transport IO memory (maxMemIo %3 MiB)",
                     extentSize, _ctx->disk.diskId.ToString(), TavServer::IoMemoryControlOptions::maxMemIo);
      }
      // The division below rounds down: 64 KiB extents give 16 per read, 384 KiB extents give 2,
      // and 4 MiB extents give 0, which is raised to 1.
      _ctx->extentSize = static_cast<uint32_t>(extentSize);
      // A read is 1 MiB of extents, or one extent when an extent is larger.
      _ctx->extentsPerMiB = std::max<uint32_t>(1, static_cast<uint32_t>(1048576 / extentSize));
      return TavError::NONE;
   }

   TavError DelegateOwnedStep(StateExecutor* ex)
   {
      Ref<StateExecutor> machine(ex);
      // The error is recorded before the notification, so the step that runs next already sees it.
      // The captured reference keeps the state machine alive until the client has finished.
      Ref<FullSyncDelegateImpl> delegate(new FullSyncDelegateImpl(_ctx, [machine](TavError err) {
         if (err) {
            machine->Error(err);
         }
         machine->TransitionNotify(kDelegateOwned);
      }));
      // Held in a member because StartFullSync receives only a raw pointer.
      _spec = Ref<TavWireProtocolClient::FullSyncSpec>(new TavWireProtocolClient::FullSyncSpec());
      _spec->groupId = _ctx->groupId;
      _spec->disk = _ctx->disk;
      _spec->delegate = delegate;
      _spec->startOffset = 0;
      _spec->regionSize = _ctx->regionSize;
      _spec->checksumRegionSize = _ctx->checksumRegionSize;
      _spec->chunkSize = _ctx->ioSize;
      _spec->maxRegions = _ctx->maxRegions;
      // As many windows of a region as the transport IO memory holds: their
      // reads then queue at the disk's coordinator while the windows before
      // them are still being acknowledged.
      const uint64_t ioMemory = static_cast<uint64_t>(TavServer::IoMemoryControlOptions::maxMemIo) << 20;
      // With 32 MiB checksum regions, 256 MiB of IO memory gives 8 windows and 16 MiB gives 0,
      // raised to 1; with 1 MiB regions 256 MiB would give 256, cut to 16.
      _spec->windowsInFlight = static_cast<uint32_t>(
         std::clamp<uint64_t>(ioMemory / std::max<uint64_t>(1, _ctx->checksumRegionSize), 1, kMaxWindowsInFlight));
      // The transition is set up and the start time taken before StartFullSync, because the sync
      // may complete on another thread before that call returns.
      ex->TransitionTo(kCompletion);
      ex->TransitionAsync();
      _ctx->startTime = GetMonotonicTime();
      _ctx->client->StartFullSync(_spec.get());
      return TavError::NONE;
   }

   TavError CompletionStep(StateExecutor* ex)
   {
      // A start time of 0 means the client was never started, as after a failed validation or
      // setup; the duration is then 0.
      uint64_t duration = _ctx->startTime == 0 ? 0 : GetMonotonicTime() - _ctx->startTime;
      if (_ctx->snapshot != nullptr) {
         UqTransport_ReleaseSnapshotHandle(_ctx->snapshot);
         _ctx->snapshot = nullptr;
      }
      // The status is read before Terminate and passed to Finish, so a failed sync still delivers
      // its error together with the bytes counted so far.
      TavError status = ex->GetStatus();
      ex->Terminate();
      Ref<KvMap> results(new KvMap());
      std::string disk = _ctx->disk.diskId.ToString();
      uint64_t transferred = _ctx->reporter ? _ctx->reporter->TransferredBytes() : 0;
      uint64_t matched = _ctx->reporter ? _ctx->reporter->ChecksumComparedBytes() : 0;
      results->Set(disk + "-" + Keys::kBytesTransferred, std::to_string(transferred));
      results->Set(disk + "-" + Keys::kBytesChecksumMatched, std::to_string(matched));
      results->Set(disk + "-" + Keys::kDurationUsecs, std::to_string(duration));
      // Adds no bytes and only passes the final flag; the totals were already read above.
      if (_ctx->reporter) {
         _ctx->reporter->UpdateProcessedBytes(0, 0, true);
      }
      Finish(status, results);
      return TavError::NONE;
   }

   // Goes on to kCompletion instead of ending here, so that a failed sync also releases its
   // snapshot and reports its results.
   TavError ErrorStep(StateExecutor* ex)
   {
      TavError status = ex->GetStatus();
      if (status) {
         Log(L(), Logger::LEVEL_ERROR, "FullSyncDisk for disk '%1' got error '%2'", _ctx->disk.diskId.ToString(),
             status.Summarize());
      }
      ex->TransitionTo(kCompletion);
      return TavError::NONE;
   }

   TavError CanceledStep(StateExecutor* ex)
   {
      Log(L(), Logger::LEVEL_VERBOSE, "Fullsync for disk '%1' canceled ('%2') during %3", _ctx->disk.diskId.ToString(),
          ex->GetStatus().Summarize(), ex->GetLastState());
      ex->TransitionToCancelState();
      return TavError::NONE;
   }

   static const StateExecutor::StateTable<FullSyncDiskWorkflow> kStates;

   Ref<FullSyncDiskContext> _ctx;
   Ref<TavWireProtocolClient::FullSyncSpec> _spec;
};

// A cancel during validation or setup names kCompletion as its target. kDelegateOwned names none:
// there the context's Cancel raises the flag, the delegate and new regions act on it, and the
// client's Complete call ends the state. kCompletion has no cancel entry, so its cleanup isn't
// marked as cancellable.
constinit const StateExecutor::StateTable<FullSyncDiskWorkflow> FullSyncDiskWorkflow::kStates{
   StateExecutor::kOpValidate,
   {
      {StateExecutor::kOpValidate, &FullSyncDiskWorkflow::ValidateStep, StateExecutor::Cancellable{kCompletion}},
      {StateExecutor::kOpSetup, &FullSyncDiskWorkflow::SetupStep, StateExecutor::Cancellable{kCompletion}},
      {kDelegateOwned, "kDelegateOwned", &FullSyncDiskWorkflow::DelegateOwnedStep, StateExecutor::Cancellable{}},
      {kCompletion, "kCompletion", &FullSyncDiskWorkflow::CompletionStep},
      {StateExecutor::kCanceled, &FullSyncDiskWorkflow::CanceledStep},
      {StateExecutor::kError, &FullSyncDiskWorkflow::ErrorStep},
   }};

} // namespace

// Only builds the context; the snapshot is opened after Run, in SetupStep.
Ref<SyncWorkflow> CreateFullSyncDiskWorkflowImpl(const FullSyncDiskParams& params)
{
   return Ref<SyncWorkflow>(new FullSyncDiskWorkflow(params));
}

} // namespace TavTransport

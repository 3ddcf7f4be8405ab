#include "wireclient/FullSyncDiskCopyEngine.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>

#include "platform/kernix/Logger.h"
#include "platform/kernix/ThreadPool.h"
#include "shared/MirlSlice.h"
#include "shared/TavLogger.h"
#include "shared/TavUtil.h"
#include "wireclient/TavWireProtocolClientImpl.h"
#include "wireclient/ZeroExtentBuffer.h"

using Kernix::Ref;
using Kernix::Service::Log;
using TavShared::MirlVectorPtr;

namespace {

enum State : int {
   kGetAllocation = 401,
   kGetAllocComplete = 402,
   kChecksumRemote = 403,
   kCopyExtents = 404,
   kRegionComplete = 405,
};

const ::Retry::Spec kRegionRetry{"Copy region retry", 1000000, 300000000, 30000000, 0, 20, false};

Kernix::Service::Logger* L() { return TavLogger::WireProtocolClientLog(); }

void Post(std::function<void()> f) { Kernix::System::GetThreadPool()->Queue(std::move(f)); }

class FullSyncRegionImpl;

// One checksum window of a region, as the delegate sees it between its
// RegionStart and the end of the window's sender. Each window owns its bit
// vectors and the replica's digests, so several windows of one region can be
// at the delegate at once.
class ChecksumWindow : public TavWireProtocolClient::FullSyncRegion {
public:
   explicit ChecksumWindow(TavFullSyncStateContext* ctx)
      : context(ctx)
   {}

   TavWireType::Region GetRegion() const override { return window; }
   const Mirl_Vector* GetExtents() const override { return extents.get(); }
   const Mirl_Vector* GetLocalExtents() const override { return localExtents.get(); }
   bool CompareChecksum(TavWireType::Region chunk, const uint8_t* data) const override;

   void DestroyBitmaps()
   {
      auto& delegate = context->spec->delegate;
      for (MirlVectorPtr* v : {&localExtents, &extents, &replicaExtents}) {
         if (*v && delegate) {
            delegate->DestroyBitmap(*v);
         }
         v->reset();
      }
   }

   Ref<TavFullSyncStateContext> context;
   TavWireType::Region window;
   MirlVectorPtr extents;        // chunks either side holds
   MirlVectorPtr localExtents;   // chunks the source holds
   MirlVectorPtr replicaExtents; // chunks the replica holds
   std::vector<uint8_t> digests; // 64 bytes per chunk of the window
   // Under the region's lock.
   bool ended = false;
   TavError error;
};

class CopyRegionStateData : public StateExecutor::StateData {
public:
   TavError Validate(StateExecutor*) override { return TavError::NONE; }
   void Complete(StateExecutor* ex) override;

   Ref<TavFullSyncStateContext> context;
   std::function<void(TavError)> completion;
   MirlVectorPtr localAlloc;
   TavError localError;
   MirlVectorPtr remoteAlloc;
   TavError remoteError;
   // What the replica holds, before the source's allocation is merged into
   // remoteAlloc.
   MirlVectorPtr replicaAlloc;
   uint64_t cursor = 0; // where the next window is looked for; the machine's only
   TavWireType::Region region;
   uint32_t chunkCount = 0;
   uint32_t depth = 1;

   // The windows started and not yet retired, in offset order; a window is
   // retired once it and every window before it have ended, so what the
   // region counts as copied is always a prefix of it.
   std::mutex lock;
   std::deque<Ref<ChecksumWindow>> windows;
   uint32_t running = 0; // started windows that have not ended
   bool waiting = false; // the machine waits for a window's end in waitingState
   int waitingState = 0;
   bool woken = false;  // a window ended while the machine was not waiting
   bool failed = false; // no window starts after a failure
   bool failureCanceled = false;
   bool stopRetiring = false; // a failed window has reached the front
   TavError failure;          // the first failure of a window
   uint64_t retiredThrough = 0;
   TavWireType::Region shown; // the window the region's text names

   std::string Text()
   {
      TavWireType::Region w;
      {
         std::lock_guard<std::mutex> g(lock);
         w = shown;
      }
      return Text(w);
   }
   std::string Text(const TavWireType::Region& w) const
   {
      return Kernix::ASPrint("Region [disk: %1, off: %2, len: %3], Checksum [off: %4, len: %5]",
                             context->spec->diskId().ToString(), region.offset, region.length, w.offset, w.length);
   }
};

void CopyRegionStateData::Complete(StateExecutor* ex)
{
   auto& delegate = context->spec->delegate;
   for (MirlVectorPtr* v : {&localAlloc, &remoteAlloc, &replicaAlloc}) {
      if (*v && delegate) {
         delegate->DestroyBitmap(*v);
      }
      v->reset();
   }
   // A window still at the delegate keeps its bit vectors until it is
   // released.
   std::vector<Ref<ChecksumWindow>> ended;
   {
      std::lock_guard<std::mutex> g(lock);
      for (auto& w : windows) {
         if (w->ended) {
            ended.push_back(w);
         }
      }
      windows.clear();
   }
   for (auto& w : ended) {
      w->DestroyBitmaps();
   }
   TavError status = ex->GetStatus();
   auto c = std::move(completion);
   completion = nullptr;
   if (c) {
      c(status);
   }
}

class FullSyncRegionImpl : public Kernix::ObjectImpl {
public:
   FullSyncRegionImpl(TavFullSyncStateContext* ctx, CopyRegionStateData* data)
      : _context(ctx),
        _data(data)
   {}

   void Start(std::function<void(TavError)> completion);

   void SendData(TavWireType::Region extent, const uint8_t* data, TavWireProtocolClient::SentCallback sent,
                 TavWireProtocolClient::Completion done);
   // The end of one window at the delegate: success, or the error it was
   // cancelled with. Only the first end of a window counts.
   void WindowEnded(StateExecutor* m, ChecksumWindow* w, TavError err, bool canceled);
   // The machine's handlers hold the region: dropping the machine once the
   // region has ended lets both go.
   void Detach() { _machine = nullptr; }

private:
   TavError QueryAllocationStep(StateExecutor* ex);
   TavError QueryAllocationCompletedStep(StateExecutor* ex);
   TavError GetRemoteChecksumStep(StateExecutor* ex);
   TavError CopyExtentsStep(StateExecutor* ex);
   TavError CopyRegionCompleteStep(StateExecutor* ex)
   {
      ex->Complete();
      return TavError::NONE;
   }
   TavError ErrorStep(StateExecutor* ex)
   {
      Log(L(), Kernix::Service::Logger::LEVEL_ERROR, "Region '%1' got error '%2'", _data->Text(),
          ex->GetStatus().Summarize());
      ex->TransitionTo(kRegionComplete);
      return TavError::NONE;
   }
   TavError CopyCanceledStep(StateExecutor* ex)
   {
      ex->TransitionToCancelState();
      return TavError::NONE;
   }
   void StartWindow(Ref<StateExecutor> m, Ref<ChecksumWindow> w);
   void HandToDelegate(Ref<StateExecutor> m, Ref<ChecksumWindow> w);

   static const StateExecutor::StateTable<FullSyncRegionImpl> kStates;

   Ref<TavFullSyncStateContext> _context;
   Ref<CopyRegionStateData> _data;
   Ref<StateExecutor> _machine;
};

constinit const StateExecutor::StateTable<FullSyncRegionImpl> FullSyncRegionImpl::kStates{
   kGetAllocation,
   {
      {kGetAllocation, "kGetAllocation", &FullSyncRegionImpl::QueryAllocationStep,
       StateExecutor::Cancellable{kRegionComplete}},
      {kGetAllocComplete, "kGetAllocComplete", &FullSyncRegionImpl::QueryAllocationCompletedStep,
       StateExecutor::Cancellable{kRegionComplete}},
      {kChecksumRemote, "kChecksumRemote", &FullSyncRegionImpl::GetRemoteChecksumStep,
       StateExecutor::Cancellable{kRegionComplete}},
      {kCopyExtents, "kCopyExtents", &FullSyncRegionImpl::CopyExtentsStep, StateExecutor::Cancellable{kRegionComplete}},
      {kRegionComplete, "kRegionComplete", &FullSyncRegionImpl::CopyRegionCompleteStep},
      {StateExecutor::kError, &FullSyncRegionImpl::ErrorStep},
      {StateExecutor::kCanceled, &FullSyncRegionImpl::CopyCanceledStep},
   }};

// The sender of one window.
class SyncInterfaceImpl : public TavWireProtocolClient::SyncInterface {
public:
   SyncInterfaceImpl(FullSyncRegionImpl* r, ChecksumWindow* w, StateExecutor* m, TavFullSyncStateContext* ctx)
      : _region(r),
        _window(w),
        _machine(m),
        _context(ctx)
   {}
   void SendUpdate(TavWireType::Region region, const uint8_t* data, TavWireProtocolClient::SentCallback sent,
                   TavWireProtocolClient::Completion completion) override
   {
      _region->SendData(region, data, std::move(sent), std::move(completion));
   }
   void SendBatchUpdate(const TavWireType::DiskBatchUpdate&, TavWireProtocolClient::SentCallback,
                        TavWireProtocolClient::Completion) override
   {
      Log(L(), Kernix::Service::Logger::LEVEL_FATAL, "%1 '%2' @ %3:%4 %5",
          "Assert Failed:", "Batch update not implemented for full sync", __FILE__, __LINE__, "");
      std::abort();
   }
   void SendZeroes(TavWireType::Region region, TavWireProtocolClient::SentCallback sent,
                   TavWireProtocolClient::Completion completion) override
   {
      if (region.length > ZeroExtentBuffer::kZeroBufferSize) {
         // Never send memory past the shared zero buffer.
         TavError err = TavError::NewTav(TavErrorCode::InvalidArgument);
         err.Comment("Zero extent of %1 bytes exceeds the zero buffer of %2 bytes", region.length,
                     ZeroExtentBuffer::kZeroBufferSize);
         if (sent) {
            sent();
         }
         Post([completion, err]() { completion(err); });
         return;
      }
      _region->SendData(region, nullptr, std::move(sent), std::move(completion));
   }
   void Cancel(TavError err) override { _region->WindowEnded(_machine.get(), _window.get(), err, true); }
   std::string GetDiskId() override { return _context->spec->diskId().ToString(); }
   uint64_t GetDiskSizeBytes() const override { return _context->spec->diskSizeBytes(); }
   void EndRegion(TavWireProtocolClient::FullSyncRegion* region) override
   {
      if (dynamic_cast<ChecksumWindow*>(region) == nullptr) {
         throw std::bad_cast();
      }
      _region->WindowEnded(_machine.get(), _window.get(), TavError::NONE, false);
   }

private:
   Ref<FullSyncRegionImpl> _region;
   Ref<ChecksumWindow> _window;
   Ref<StateExecutor> _machine;
   Ref<TavFullSyncStateContext> _context;
};

void FullSyncRegionImpl::Start(std::function<void(TavError)> completion)
{
   Log(L(), Kernix::Service::Logger::LEVEL_TRIVIA, "Starting region %1", _data->Text());
   Ref<CopyRegionStateData> data = _data;
   Tav_DiskUUID uuid = _context->diskUuid;
   _data->completion = [data, uuid, completion](TavError e) {
      if (e) {
         e.Comment(data->Text());
         uint64_t through = 0;
         bool failed = false;
         {
            std::lock_guard<std::mutex> g(data->lock);
            failed = data->failed;
            through = data->retiredThrough;
         }
         if (failed) {
            // What a later look at the replica can take as copied: windows
            // after the failed one may have ended too, but are not counted.
            e.Comment("Region copied through offset %1", through);
         }
         e.SetDiskID(uuid);
      }
      completion(e);
   };
   const auto* spec = _context->spec.get();
   _machine = StateExecutor::Create(
      StateExecutor::kRegionCopy, "fsdce-" + spec->groupId.ToString() + "-" + spec->diskId().ToString(), kRegionRetry);
   _machine->SetStateData(_data.get());
   StateExecutor::LogContext items;
   items["groupID"] = spec->groupId.ToString();
   items["diskID"] = spec->diskId().ToString();
   _machine->SetLogContext(items);
   kStates.Start(_machine.get(), Ref<FullSyncRegionImpl>(this));
}

TavError FullSyncRegionImpl::QueryAllocationStep(StateExecutor* ex)
{
   Log(L(), Kernix::Service::Logger::LEVEL_VERBOSE, "Query allocation for %1", _data->Text());
   const auto* spec = _context->spec.get();
   auto& delegate = spec->delegate;
   TavError err = delegate->CreateBitmap(_data->chunkCount, _data->remoteAlloc);
   if (err) {
      return err.Comment("While creating remote bitmap.");
   }
   if ((err = delegate->CreateBitmap(_data->chunkCount, _data->replicaAlloc))) {
      return err.Comment("While creating replica allocation bitmap.");
   }
   ex->TransitionTo(kGetAllocComplete);
   ex->TransitionAsync({"local-alloc", "remote-alloc"});
   Ref<StateExecutor> m(ex);
   Ref<CopyRegionStateData> data = _data;
   _context->client->GetCommandExecutor()->SendReplicaGetAllocated(
      _context->diskUuid, 0, _data->region.offset, spec->chunkSize, _data->chunkCount, _data->remoteAlloc.get(),
      [m, data](TavError e) {
         Log(L(), Kernix::Service::Logger::LEVEL_VERBOSE, "Got remote allocation info for %1", data->Text());
         if (e) {
            e.Comment("On retrieving remote allocation");
         }
         data->remoteError = e;
         m->TransitionNotify(kGetAllocation, "remote-alloc");
      });
   delegate->QueryAllocation(_data->region, spec->chunkSize, [m, data](TavError e, MirlVectorPtr bits) {
      Log(L(), Kernix::Service::Logger::LEVEL_VERBOSE, "Got local allocation info for %1", data->Text());
      if (e) {
         e.Comment("On retrieving local allocation");
      }
      data->localError = e;
      data->localAlloc = std::move(bits);
      m->TransitionNotify(kGetAllocation, "local-alloc");
   });
   return TavError::NONE;
}

TavError FullSyncRegionImpl::QueryAllocationCompletedStep(StateExecutor* ex)
{
   if (_data->localError) {
      if (_data->remoteError) {
         TavError(_data->remoteError).Ignored(L(), Kernix::Service::Logger::LEVEL_INFO);
      }
      return _data->localError;
   }
   if (_data->remoteError) {
      return _data->remoteError;
   }
   if (!_data->localAlloc) {
      TavError err = TavError::New();
      return err.Comment("On retrieving local allocation: no bitmap returned");
   }
   Mirl_Merge(_data->replicaAlloc.get(), _data->remoteAlloc.get());
   Mirl_Merge(_data->remoteAlloc.get(), _data->localAlloc.get());
   if (Mirl_Count(_data->remoteAlloc.get()) == 0) {
      Log(L(), Kernix::Service::Logger::LEVEL_TRIVIA, "%1 is not allocated, nothing to do.", _data->Text());
      ex->TransitionTo(kRegionComplete);
   } else {
      ex->TransitionTo(kChecksumRemote);
   }
   return TavError::NONE;
}

// Starts windows while fewer than the region's depth are unretired, then
// waits for one of them to end (kCopyExtents retires what has ended). The
// next window's digests and reads thus go out while the acknowledgements of
// the windows before it are still on their way.
TavError FullSyncRegionImpl::GetRemoteChecksumStep(StateExecutor* ex)
{
   const auto* spec = _context->spec.get();
   auto& delegate = spec->delegate;
   CopyRegionStateData& d = *_data;
   const uint64_t regionEnd = d.region.offset + d.region.length;
   const auto windowChunks = static_cast<uint32_t>(
      (std::min(spec->diskSizeBytes(), spec->checksumRegionSize) + spec->chunkSize - 1) / spec->chunkSize);
   std::vector<Ref<ChecksumWindow>> launch;
   Ref<ChecksumWindow> spare;
   {
      std::lock_guard<std::mutex> g(d.lock);
      while (!d.failed && d.windows.size() < d.depth && d.cursor < regionEnd) {
         if (!spare) {
            spare = Ref<ChecksumWindow>(new ChecksumWindow(_context.get()));
            TavError err;
            if ((err = delegate->CreateBitmap(windowChunks, spare->extents))) {
               err.Comment("While creating checksum allocation bitmap.");
            } else if ((err = delegate->CreateBitmap(windowChunks, spare->localExtents))) {
               err.Comment("While creating per-region local allocation bitmap.");
            } else if ((err = delegate->CreateBitmap(windowChunks, spare->replicaExtents))) {
               err.Comment("While creating replica allocation bitmap.");
            }
            if (err) {
               d.failed = true;
               d.failure = err;
               break;
            }
         }
         ChecksumWindow& w = *spare;
         w.window.offset = d.cursor;
         w.window.length = std::min(regionEnd - d.cursor, spec->checksumRegionSize);
         d.cursor += w.window.length;
         uint64_t first = (w.window.offset - d.region.offset) / spec->chunkSize;
         uint64_t count =
            (std::min(spec->checksumRegionSize, spec->diskSizeBytes() - w.window.offset) + spec->chunkSize - 1) /
            spec->chunkSize;
         TavShared::Mirl_Slice(d.remoteAlloc, first, count, w.extents);
         if (Mirl_Count(w.extents.get()) == 0) {
            continue; // neither side holds any of it
         }
         // Chunks neither side holds before the first and after the last one
         // either side holds are left out of the window: they are not
         // digested on either side.
         uint64_t lead = 0, last = count - 1;
         while (!Mirl_Test(w.extents.get(), lead)) {
            ++lead;
         }
         while (!Mirl_Test(w.extents.get(), last)) {
            --last;
         }
         w.window.offset += lead * spec->chunkSize;
         w.window.length = std::min(regionEnd - w.window.offset, (last - lead + 1) * spec->chunkSize);
         first += lead;
         count = last - lead + 1;
         TavShared::Mirl_Slice(d.remoteAlloc, first, count, w.extents);
         TavShared::Mirl_Slice(d.localAlloc, first, count, w.localExtents);
         TavShared::Mirl_Slice(d.replicaAlloc, first, count, w.replicaExtents);
         w.digests.assign(count * 64, 0);
         d.shown = w.window;
         d.windows.push_back(spare);
         ++d.running;
         launch.push_back(std::move(spare));
         spare = nullptr;
      }
   }
   if (spare) {
      spare->DestroyBitmaps();
   }
   Ref<StateExecutor> m(ex);
   for (auto& w : launch) {
      StartWindow(m, w);
   }
   std::lock_guard<std::mutex> g(d.lock);
   ex->TransitionTo(kCopyExtents);
   if (d.woken || d.running == 0) {
      d.woken = false; // something to retire, or nothing left to wait for
      return TavError::NONE;
   }
   d.waiting = true;
   d.waitingState = kChecksumRemote;
   ex->TransitionAsync();
   return TavError::NONE;
}

void FullSyncRegionImpl::StartWindow(Ref<StateExecutor> m, Ref<ChecksumWindow> w)
{
   const auto* spec = _context->spec.get();
   if (Mirl_Count(w->replicaExtents.get()) == 0) {
      // The replica holds none of the window: each of its chunks reads as
      // zeroes there, so there is nothing to ask the server for.
      Log(L(), Kernix::Service::Logger::LEVEL_TRIVIA, "%1 is not held by the replica.", _data->Text(w->window));
      HandToDelegate(m, w);
      return;
   }
   Log(L(), Kernix::Service::Logger::LEVEL_TRIVIA, "%1 asking for checksums.", _data->Text(w->window));
   Ref<FullSyncRegionImpl> self(this);
   auto count = static_cast<uint32_t>(w->digests.size() / 64);
   _context->client->GetCommandExecutor()->SendReplicaChecksum(_context->diskUuid, w->window.offset, spec->chunkSize,
                                                               count, TAV_DIGEST_SHA512, w->digests.data(),
                                                               w->digests.size(), [self, m, w](TavError e) {
                                                                  if (e) {
                                                                     e.Comment("On getting remote disk checksum");
                                                                     self->WindowEnded(m.get(), w.get(), e, false);
                                                                     return;
                                                                  }
                                                                  // The delegate starts its reads from here: not on the command
                                                                  // executor's thread.
                                                                  Post([self, m, w] { self->HandToDelegate(m, w); });
                                                               });
}

void FullSyncRegionImpl::HandToDelegate(Ref<StateExecutor> m, Ref<ChecksumWindow> w)
{
   Ref<SyncInterfaceImpl> sender(new SyncInterfaceImpl(this, w.get(), m.get(), _context.get()));
   _context->spec->delegate->RegionStart(sender.get(), w.get());
}

void FullSyncRegionImpl::WindowEnded(StateExecutor* m, ChecksumWindow* w, TavError err, bool canceled)
{
   int notify = 0;
   {
      std::lock_guard<std::mutex> g(_data->lock);
      if (w->ended) {
         return;
      }
      w->ended = true;
      w->error = err;
      --_data->running;
      if (err && !_data->failed) {
         _data->failed = true;
         _data->failureCanceled = canceled;
         _data->failure = err;
         _data->shown = w->window;
      }
      if (_data->waiting) {
         _data->waiting = false;
         notify = _data->waitingState;
      } else {
         _data->woken = true;
      }
   }
   if (notify != 0) {
      m->TransitionNotify(notify);
   }
}

// Retires the windows that have ended from the front, up to the first that
// failed, and ends the region once none is at the delegate and none may
// start: the region's result reaches the engine only after every window it
// started has ended.
TavError FullSyncRegionImpl::CopyExtentsStep(StateExecutor* ex)
{
   CopyRegionStateData& d = *_data;
   const uint64_t regionEnd = d.region.offset + d.region.length;
   std::vector<Ref<ChecksumWindow>> gone;
   bool finished = false;
   TavError failure;
   bool canceled = false;
   {
      std::lock_guard<std::mutex> g(d.lock);
      while (!d.windows.empty() && d.windows.front()->ended) {
         Ref<ChecksumWindow> w = d.windows.front();
         d.windows.pop_front();
         if (w->error) {
            d.stopRetiring = true;
         }
         if (!d.stopRetiring) {
            d.retiredThrough = w->window.offset + w->window.length;
         }
         gone.push_back(std::move(w));
      }
      if (d.running == 0 && (d.failed || d.cursor >= regionEnd)) {
         for (auto& w : d.windows) {
            gone.push_back(w); // ended after a failed one: not retired
         }
         d.windows.clear();
         finished = true;
         failure = d.failure;
         canceled = d.failureCanceled;
      }
   }
   for (auto& w : gone) {
      w->DestroyBitmaps();
   }
   if (!finished) {
      ex->TransitionTo(kChecksumRemote);
      return TavError::NONE;
   }
   if (failure.IsSuccess()) {
      ex->TransitionTo(kRegionComplete);
      return TavError::NONE;
   }
   if (!canceled) {
      return failure;
   }
   // The delegate cancelled the window: the region ends cancelled, with that
   // error as its result.
   TavError copy(failure);
   copy.Comment("During client copy of region '%1'", d.Text());
   if (ex->Cancel(failure)) {
      copy.Ignored(L(), Kernix::Service::Logger::LEVEL_INFO);
   } else {
      ex->Error(copy);
   }
   return TavError::NONE;
}

void FullSyncRegionImpl::SendData(TavWireType::Region extent, const uint8_t* data,
                                  TavWireProtocolClient::SentCallback sent, TavWireProtocolClient::Completion done)
{
   Ref<TavFullSyncStateContext> ctx = _context;
   uint64_t len = extent.length;
   const uint8_t* bytes = data != nullptr ? data : ZeroExtentBuffer::GetZeroBuffer();
   _context->client->GetCommandExecutor()->SendReplicaUpdate(_context->diskUuid, extent.offset, bytes, extent.length,
                                                             std::move(sent), [ctx, len, done](TavError e) {
                                                                if (e.IsSuccess()) {
                                                                   ctx->bytesTransferred.fetch_add(len);
                                                                }
                                                                done(e);
                                                             });
}

bool ChecksumWindow::CompareChecksum(TavWireType::Region chunk, const uint8_t* data) const
{
   const auto* spec = context->spec.get();
   // A chunk whose length does not fit the digest's 32-bit count is never
   // digested short: it counts as different, and its update is refused.
   if (chunk.length < spec->chunkSize || chunk.length > UINT32_MAX || chunk.offset < window.offset) {
      return false;
   }
   uint64_t slot = (chunk.offset - window.offset) / chunk.length;
   if ((slot + 1) * 64 > digests.size() || !replicaExtents) {
      return false;
   }
   if (!Mirl_Test(replicaExtents.get(), slot)) {
      // A chunk the replica does not hold reads as zeroes there: the local
      // chunk matches when it is all zeroes, which needs no digest.
      context->bytesChecksummed.fetch_add(chunk.length);
      return data == nullptr || AllZeroBytes(data, chunk.length);
   }
   Ref<TavWireType::TavDigest> digest = context->client->CreateDigest();
   const uint8_t* local = nullptr;
   if (data != nullptr) {
      digest->Update(data, static_cast<uint32_t>(chunk.length));
      digest->Finalize();
      local = digest->GetRawDigest();
   } else {
      local = ZeroExtentBuffer::GetZeroDigest(chunk.length);
      if (local == nullptr) {
         if (chunk.length > ZeroExtentBuffer::kZeroBufferSize) {
            return false; // treated as different: zeroes are sent
         }
         digest->Update(ZeroExtentBuffer::GetZeroBuffer(), static_cast<uint32_t>(chunk.length));
         digest->Finalize();
         local = digest->GetRawDigest();
      }
   }
   context->bytesChecksummed.fetch_add(chunk.length);
   return std::memcmp(local, digests.data() + slot * 64, 64) == 0;
}

class FullSyncDiskCopyEngineImpl : public FullSyncDiskCopyEngine {
public:
   FullSyncDiskCopyEngineImpl(TavFullSyncStateContext* ctx, std::function<void(TavError)> completion)
      : _context(ctx),
        _completion(std::move(completion))
   {}

   void Start() override
   {
      std::lock_guard<std::recursive_mutex> g(_lock);
      StartRegionsLocked();
   }

private:
   void StartRegionsLocked()
   {
      const auto* spec = _context->spec.get();
      while (_running.size() < spec->maxRegions && _firstError.IsSuccess() &&
             _context->nextRegionOffset < spec->diskSizeBytes()) {
         Ref<CopyRegionStateData> data(new CopyRegionStateData());
         data->context = _context;
         data->region.offset = _context->nextRegionOffset;
         data->region.length = std::min(spec->diskSizeBytes() - data->region.offset, spec->regionSize);
         data->chunkCount = static_cast<uint32_t>((data->region.length + spec->chunkSize - 1) / spec->chunkSize);
         data->cursor = data->region.offset;
         data->retiredThrough = data->region.offset;
         data->shown.length = spec->checksumRegionSize;
         data->depth = std::max<uint32_t>(1, spec->windowsInFlight);
         Ref<FullSyncRegionImpl> region(new FullSyncRegionImpl(_context.get(), data.get()));
         _running.insert(region);
         _context->nextRegionOffset += spec->regionSize;
         Ref<FullSyncDiskCopyEngineImpl> self(this);
         region->Start([self, region](TavError e) { self->RegionComplete(e, region); });
      }
      if (_running.empty() && _completion) {
         auto c = std::move(_completion);
         _completion = nullptr;
         TavError err = _firstError;
         Post([c, err]() { c(err); });
      }
   }

   void RegionComplete(TavError err, Ref<FullSyncRegionImpl> region)
   {
      std::lock_guard<std::recursive_mutex> g(_lock);
      if (err && _firstError.IsSuccess()) {
         _firstError = err;
      }
      _running.erase(region);
      region->Detach();
      StartRegionsLocked();
   }

   std::recursive_mutex _lock;
   Ref<TavFullSyncStateContext> _context;
   TavError _firstError;
   std::function<void(TavError)> _completion;
   std::set<Ref<FullSyncRegionImpl>> _running;
};

} // namespace

Ref<FullSyncDiskCopyEngine> FullSyncDiskCopyEngine::Create(TavFullSyncStateContext* context,
                                                           std::function<void(TavError)> completion)
{
   return Ref<FullSyncDiskCopyEngine>(new FullSyncDiskCopyEngineImpl(context, std::move(completion)));
}

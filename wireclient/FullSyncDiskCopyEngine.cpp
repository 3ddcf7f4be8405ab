#include "wireclient/FullSyncDiskCopyEngine.h"

#include <algorithm>
#include <cstring>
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

class CopyRegionStateData : public StateExecutor::StateData {
public:
   TavError Validate(StateExecutor*) override { return TavError::NONE; }
   void Complete(StateExecutor* ex) override;

   Ref<TavFullSyncStateContext> context;
   std::function<void(TavError)> completion;
   MirlVectorPtr localAlloc;
   TavError localError;
   MirlVectorPtr localExtents;
   MirlVectorPtr remoteAlloc;
   TavError remoteError;
   // What the replica holds, before the source's allocation is merged into
   // remoteAlloc; for the region and for the current window.
   MirlVectorPtr replicaAlloc;
   MirlVectorPtr replicaExtents;
   TavWireType::Region window;
   MirlVectorPtr extents;
   std::vector<uint8_t> digests; // 64 bytes per chunk of the window
   uint64_t cursor = 0;
   TavWireType::Region region;
   uint32_t chunkCount = 0;

   std::string Text() const
   {
      return Kernix::ASPrint("Region [disk: %1, off: %2, len: %3], Checksum [off: %4, len: %5]",
                             context->spec->diskId().ToString(), region.offset, region.length, window.offset,
                             window.length);
   }
};

void CopyRegionStateData::Complete(StateExecutor* ex)
{
   auto& delegate = context->spec->delegate;
   for (MirlVectorPtr* v : {&localAlloc, &remoteAlloc, &localExtents, &extents, &replicaAlloc, &replicaExtents}) {
      if (*v && delegate) {
         delegate->DestroyBitmap(*v);
      }
      v->reset();
   }
   TavError status = ex->GetStatus();
   auto c = std::move(completion);
   completion = nullptr;
   if (c) {
      c(status);
   }
}

class FullSyncRegionImpl : public TavWireProtocolClient::FullSyncRegion {
public:
   FullSyncRegionImpl(TavFullSyncStateContext* ctx, CopyRegionStateData* data)
      : _context(ctx),
        _data(data)
   {}

   void Start(std::function<void(TavError)> completion);

   TavWireType::Region GetRegion() const override { return _data->window; }
   const Mirl_Vector* GetExtents() const override { return _data->extents.get(); }
   const Mirl_Vector* GetLocalExtents() const override { return _data->localExtents.get(); }
   bool CompareChecksum(TavWireType::Region chunk, const uint8_t* data) const override;

   void SendData(TavWireType::Region extent, const uint8_t* data, TavWireProtocolClient::SentCallback sent,
                 TavWireProtocolClient::Completion done);
   void CompleteRegion(TavError err);
   void CancelRegion(TavError err);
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

class SyncInterfaceImpl : public TavWireProtocolClient::SyncInterface {
public:
   explicit SyncInterfaceImpl(FullSyncRegionImpl* r, TavFullSyncStateContext* ctx)
      : _region(r),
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
   void Cancel(TavError err) override { _region->CancelRegion(err); }
   std::string GetDiskId() override { return _context->spec->diskId().ToString(); }
   uint64_t GetDiskSizeBytes() const override { return _context->spec->diskSizeBytes(); }
   void EndRegion(TavWireProtocolClient::FullSyncRegion* region) override
   {
      auto* r = dynamic_cast<FullSyncRegionImpl*>(region);
      if (r == nullptr) {
         throw std::bad_cast();
      }
      r->CompleteRegion(TavError::NONE);
   }

private:
   Ref<FullSyncRegionImpl> _region;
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
   uint64_t windowChunks =
      (std::min(spec->diskSizeBytes(), spec->checksumRegionSize) + spec->chunkSize - 1) / spec->chunkSize;
   if ((err = delegate->CreateBitmap(static_cast<uint32_t>(windowChunks), _data->extents))) {
      return err.Comment("While creating checksum allocation bitmap.");
   }
   if ((err = delegate->CreateBitmap(static_cast<uint32_t>(windowChunks), _data->localExtents))) {
      return err.Comment("While creating per-region local allocation bitmap.");
   }
   if ((err = delegate->CreateBitmap(_data->chunkCount, _data->replicaAlloc)) ||
       (err = delegate->CreateBitmap(static_cast<uint32_t>(windowChunks), _data->replicaExtents))) {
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

TavError FullSyncRegionImpl::GetRemoteChecksumStep(StateExecutor* ex)
{
   const auto* spec = _context->spec.get();
   CopyRegionStateData& d = *_data;
   uint64_t regionEnd = d.region.offset + d.region.length;
   uint64_t count = 0;
   while (true) {
      if (d.cursor >= regionEnd) {
         ex->TransitionTo(kRegionComplete);
         return TavError::NONE;
      }
      d.window.offset = d.cursor;
      d.window.length = std::min(regionEnd - d.cursor, spec->checksumRegionSize);
      d.cursor += d.window.length;
      uint64_t first = (d.window.offset - d.region.offset) / spec->chunkSize;
      count = (std::min(spec->checksumRegionSize, spec->diskSizeBytes() - d.window.offset) + spec->chunkSize - 1) /
              spec->chunkSize;
      TavShared::Mirl_Slice(d.remoteAlloc, first, count, d.extents);
      if (Mirl_Count(d.extents.get()) != 0) {
         // Chunks neither side holds before the first and after the last
         // one either side holds are left out of the window: they are not
         // digested on either side.
         uint64_t lead = 0, last = count - 1;
         while (!Mirl_Test(d.extents.get(), lead)) {
            ++lead;
         }
         while (!Mirl_Test(d.extents.get(), last)) {
            --last;
         }
         d.window.offset += lead * spec->chunkSize;
         d.window.length = std::min(regionEnd - d.window.offset, (last - lead + 1) * spec->chunkSize);
         first += lead;
         count = last - lead + 1;
         TavShared::Mirl_Slice(d.remoteAlloc, first, count, d.extents);
         TavShared::Mirl_Slice(d.localAlloc, first, count, d.localExtents);
         TavShared::Mirl_Slice(d.replicaAlloc, first, count, d.replicaExtents);
         break;
      }
   }
   d.digests.assign(count * 64, 0);
   if (Mirl_Count(d.replicaExtents.get()) == 0) {
      // The replica holds none of the window: each of its chunks reads as
      // zeroes there, so there is nothing to ask the server for.
      Log(L(), Kernix::Service::Logger::LEVEL_TRIVIA, "%1 is not held by the replica.", d.Text());
      ex->TransitionTo(kCopyExtents);
      return TavError::NONE;
   }
   Log(L(), Kernix::Service::Logger::LEVEL_TRIVIA, "%1 asking for checksums.", d.Text());
   ex->TransitionTo(kCopyExtents);
   ex->TransitionAsync();
   Ref<StateExecutor> m(ex);
   _context->client->GetCommandExecutor()->SendReplicaChecksum(_context->diskUuid, d.window.offset, spec->chunkSize,
                                                               static_cast<uint32_t>(count), TAV_DIGEST_SHA512,
                                                               d.digests.data(), d.digests.size(), [m](TavError e) {
                                                                  if (e) {
                                                                     e.Comment("On getting remote disk checksum");
                                                                     m->Error(e);
                                                                  }
                                                                  m->TransitionNotify(kChecksumRemote);
                                                               });
   return TavError::NONE;
}

TavError FullSyncRegionImpl::CopyExtentsStep(StateExecutor* ex)
{
   ex->TransitionTo(kChecksumRemote);
   ex->TransitionAsync();
   Ref<SyncInterfaceImpl> sender(new SyncInterfaceImpl(this, _context.get()));
   _context->spec->delegate->RegionStart(sender.get(), this);
   return TavError::NONE;
}

void FullSyncRegionImpl::CompleteRegion(TavError err)
{
   Ref<StateExecutor> m = _machine;
   if (!m) {
      return; // the region has ended already
   }
   if (err) {
      err.Comment("During client copy of region '%1'", _data->Text());
      if (m->IsCanceled()) {
         err.Ignored(L(), Kernix::Service::Logger::LEVEL_INFO);
      } else {
         m->Error(err);
      }
   }
   m->TransitionNotify(kCopyExtents);
}

void FullSyncRegionImpl::CancelRegion(TavError err)
{
   Ref<StateExecutor> m = _machine;
   if (m) {
      m->Cancel(err);
   }
   CompleteRegion(err);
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

bool FullSyncRegionImpl::CompareChecksum(TavWireType::Region chunk, const uint8_t* data) const
{
   const auto* spec = _context->spec.get();
   // A chunk whose length does not fit the digest's 32-bit count is never
   // digested short: it counts as different, and its update is refused.
   if (chunk.length < spec->chunkSize || chunk.length > UINT32_MAX || chunk.offset < _data->window.offset) {
      return false;
   }
   uint64_t slot = (chunk.offset - _data->window.offset) / chunk.length;
   if ((slot + 1) * 64 > _data->digests.size()) {
      return false;
   }
   if (!Mirl_Test(_data->replicaExtents.get(), slot)) {
      // A chunk the replica does not hold reads as zeroes there: the local
      // chunk matches when it is all zeroes, which needs no digest.
      _context->bytesChecksummed.fetch_add(chunk.length);
      return data == nullptr || AllZeroBytes(data, chunk.length);
   }
   Ref<TavWireType::TavDigest> digest = _context->client->CreateDigest();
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
   _context->bytesChecksummed.fetch_add(chunk.length);
   return std::memcmp(local, _data->digests.data() + slot * 64, 64) == 0;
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
         data->window.length = spec->checksumRegionSize;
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

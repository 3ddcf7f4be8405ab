#include "wireclient/TavFullSyncExecutor.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/kernix/Logger.h"
#include "platform/kernix/ThreadPool.h"
#include "shared/JoinableItem.h"
#include "shared/MirlSlice.h"
#include "shared/StateExecutor.h"
#include "shared/TavLogger.h"
#include "wireclient/FullSyncDiskCopyEngine.h"
#include "wireclient/TavWireProtocolClientImpl.h"

using Kernix::Ref;
using Kernix::Service::Log;

namespace {

enum State : int {
   kSendFullSyncStart = 301,
   kCopyDisk = 302,
   kSendFullSyncComplete = 303,
   kDiskFullSyncComplete = 304
};

const ::Retry::Spec kFullSyncRetry{"Full sync retry", 1000000, 300000000, 30000000, 0, 20, false};

Kernix::Service::Logger* L() { return TavLogger::WireProtocolClientLog(); }

class TavFullSyncExecutorImpl : public TavFullSyncExecutor {
public:
   TavFullSyncExecutorImpl(TavWireProtocolClientImpl* client, TavWireProtocolClient::FullSyncSpec* spec)
      : _context(new TavFullSyncStateContext(client, spec))
   {}

   void Sync() override
   {
      const auto* spec = _context->spec.get();
      _machine = StateExecutor::Create(
         StateExecutor::kFullSync, "fse-" + spec->groupId.ToString() + "-" + spec->diskId().ToString(), kFullSyncRetry);
      _machine->SetStateData(_context.get());
      StateExecutor::LogContext items = StateExecutor::CallerLogContext();
      items["diskID"] = spec->diskId().ToString();
      items["groupID"] = spec->groupId.ToString();
      _machine->SetLogContext(items);
      kStates.Start(_machine.get(), Ref<TavFullSyncExecutorImpl>(this));
   }

private:
   TavError SendFullSyncStartStep(StateExecutor* ex)
   {
      ex->TransitionTo(kCopyDisk);
      ex->TransitionAsync();
      Ref<StateExecutor> m(ex);
      auto done = [m](TavError e) {
         if (e) {
            e.Comment("While processing result for full sync start command.");
            m->Error(e);
         }
         m->TransitionNotify(kSendFullSyncStart);
      };
      TavError err = _context->Validate(ex);
      if (err) {
         ScheduleJoinableFunc([done, err]() { done(err); });
         return TavError::NONE;
      }
      _context->client->GetCommandExecutor()->SendFullSyncStart(_context->diskUuid, done);
      return TavError::NONE;
   }

   TavError DiskCopyStep(StateExecutor* ex)
   {
      ex->TransitionTo(kSendFullSyncComplete);
      ex->TransitionAsync();
      Ref<StateExecutor> m(ex);
      std::string disk = _context->spec->diskId().ToString();
      _engine = FullSyncDiskCopyEngine::Create(_context.get(), [m, disk](TavError e) {
         if (e) {
            e.Comment("While copying disk '%1'", disk);
            m->Error(e);
         }
         m->TransitionNotify(kCopyDisk);
      });
      Ref<FullSyncDiskCopyEngine> engine = _engine;
      Kernix::System::GetThreadPool()->Queue([engine]() { engine->Start(); });
      return TavError::NONE;
   }

   TavError SendFullSyncCompleteStep(StateExecutor* ex)
   {
      ex->TransitionTo(kDiskFullSyncComplete);
      ex->TransitionAsync();
      Ref<StateExecutor> m(ex);
      _context->client->GetCommandExecutor()->SendFullSyncComplete(
         _context->diskUuid, _context->bytesChecksummed.load(), _context->bytesTransferred.load(), [m](TavError e) {
            if (e) {
               e.Comment("While sending full sync end command.");
               m->Error(e);
            }
            m->TransitionNotify(kSendFullSyncComplete);
         });
      return TavError::NONE;
   }

   TavError DiskFullSyncCompleteStep(StateExecutor* ex)
   {
      ex->Complete();
      // The handlers hold the executor; the machine goes once this handler
      // returns.
      _machine = nullptr;
      _engine = nullptr;
      return TavError::NONE;
   }

   TavError ErrorStep(StateExecutor* ex)
   {
      Log(L(), Kernix::Service::Logger::LEVEL_ERROR, "Fullsync for disk '%1' got error '%2'",
          _context->spec->diskId().ToString(), ex->GetStatus().Summarize());
      // No FULL_SYNC_COMPLETE after a failure: the server would take the
      // partly copied replica for one that equals its source.
      ex->TransitionTo(kDiskFullSyncComplete);
      return TavError::NONE;
   }

   static const StateExecutor::StateTable<TavFullSyncExecutorImpl> kStates;

   Ref<TavFullSyncStateContext> _context;
   Ref<StateExecutor> _machine;
   Ref<FullSyncDiskCopyEngine> _engine;
};

constinit const StateExecutor::StateTable<TavFullSyncExecutorImpl> TavFullSyncExecutorImpl::kStates{
   kSendFullSyncStart,
   {
      {kSendFullSyncStart, "kSendFullSyncStart", &TavFullSyncExecutorImpl::SendFullSyncStartStep},
      {kCopyDisk, "kCopyDisk", &TavFullSyncExecutorImpl::DiskCopyStep},
      {kSendFullSyncComplete, "kSendFullSyncComplete", &TavFullSyncExecutorImpl::SendFullSyncCompleteStep},
      {kDiskFullSyncComplete, "kDiskFullSyncComplete", &TavFullSyncExecutorImpl::DiskFullSyncCompleteStep},
      {StateExecutor::kError, &TavFullSyncExecutorImpl::ErrorStep},
   }};

} // namespace

TavFullSyncStateContext::TavFullSyncStateContext(TavWireProtocolClientImpl* c, TavWireProtocolClient::FullSyncSpec* s)
   : client(c),
     spec(s),
     nextRegionOffset(s->startOffset)
{
   TavWireType::ToDiskUUID(s->diskId(), diskUuid);
   collector = c->GetGroupStats()->GetDiskStatsCollector(s->diskId());
}

TavError TavFullSyncStateContext::Validate(StateExecutor*)
{
   const auto& s = *spec;
   if (s.regionSize == 0 || s.checksumRegionSize == 0 || s.checksumRegionSize > s.regionSize ||
       s.regionSize % s.checksumRegionSize != 0) {
      TavError err = TavError::NewTav(TavErrorCode::InvalidArgument);
      err.Comment("While validating FullSyncSpec");
      err.Comment("Invalid regionSize and/or checksumRegionSize");
      return err;
   }
   if (s.chunkSize == 0 || s.maxRegions == 0 || !s.diskId().Valid() ||
       s.checksumRegionSize / s.chunkSize > UINT32_MAX) {
      // Without a chunk or a region to run, nothing would be copied and the
      // full sync would still report success.
      TavError err = TavError::NewTav(TavErrorCode::InvalidArgument);
      err.Comment("While validating FullSyncSpec");
      err.Comment("Invalid diskId '%1', chunkSize %2 or maxRegions %3", s.diskId().ToString(), s.chunkSize,
                  s.maxRegions);
      return err;
   }
   return TavError::NONE;
}

void TavFullSyncStateContext::Complete(StateExecutor* ex)
{
   Log(L(), Kernix::Service::Logger::LEVEL_VERBOSE, "Completed full sync for disk %1", spec->diskId().ToString());
   TavError status = ex->GetStatus();
   Ref<TavWireProtocolClient::FullSyncDelegate> delegate = std::move(spec->delegate);
   if (delegate) {
      delegate->Complete(status);
   }
}

Ref<TavFullSyncExecutor> TavFullSyncExecutor::Create(TavWireProtocolClientImpl* client,
                                                     TavWireProtocolClient::FullSyncSpec* spec)
{
   return Ref<TavFullSyncExecutor>(new TavFullSyncExecutorImpl(client, spec));
}

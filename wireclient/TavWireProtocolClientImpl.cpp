#include "wireclient/TavWireProtocolClientImpl.h"

#include "platform/helpers/Ozel.h"
#include "platform/zulat/TypeInfoLoader.h"
#include "platform/kernix/Logger.h"
#include "platform/kernix/ThreadPool.h"
#include "shared/Semaphore.h"
#include "shared/TavLogger.h"
#include "wireclient/TavDeltaSyncExecutor.h"
#include "wireclient/TavFullSyncExecutor.h"
#include "shared/TavCompressor.h"
#include "wireclient/ZeroExtentBuffer.h"

using Kernix::Ref;
using Kernix::Service::Log;
using Kernix::Service::ScopedLogContext;
using Kernix::System::ScopedLock;

namespace {

Kernix::Service::Logger* L() { return TavLogger::WireProtocolClientLog(); }

// Wraps the caller's full-sync delegate so that the client forgets the
// disk's executor before the caller hears the outcome.
class FullSyncDelegateWrapper : public TavWireProtocolClient::FullSyncDelegate {
public:
   FullSyncDelegateWrapper(TavWireProtocolClient::FullSyncDelegate* inner, std::function<void(TavError)> hook)
      : _inner(inner),
        _hook(std::move(hook))
   {}

   TavError CreateBitmap(uint32_t bits, TavShared::MirlVectorPtr& out) override
   {
      return _inner->CreateBitmap(bits, out);
   }
   void DestroyBitmap(TavShared::MirlVectorPtr& bitmap) override { _inner->DestroyBitmap(bitmap); }
   void QueryAllocation(TavWireType::Region region, uint32_t chunkSize,
                        std::function<void(TavError, TavShared::MirlVectorPtr)> completion) override
   {
      _inner->QueryAllocation(region, chunkSize, std::move(completion));
   }
   void RegionStart(TavWireProtocolClient::SyncInterface* sender,
                    TavWireProtocolClient::FullSyncRegion* region) override
   {
      _inner->RegionStart(sender, region);
   }
   void Complete(TavError err) override
   {
      if (_hook) {
         _hook(err);
      }
      Ref<TavWireProtocolClient::FullSyncDelegate> inner = std::move(_inner);
      _hook = nullptr;
      if (inner) {
         inner->Complete(err);
      }
   }

private:
   Ref<TavWireProtocolClient::FullSyncDelegate> _inner;
   std::function<void(TavError)> _hook;
};

} // namespace

extern "C" void TavWireProtocolClient_Initialize()
{
   Zulat::InitializeStaticTypes();
   Ozel_Init("twpc");
   TavShared::DecompressorInit(8, 0x100000, true, [](TavError err, TavShared::Completion completion) {
      Kernix::System::GetThreadPool()->Queue([err, c = std::move(completion)]() { c(err); });
   });
   Ref<Semaphore> ready(new Semaphore(0));
   TavShared::RequestCompressor([ready](TavShared::TavCompressor* c) {
      ZeroExtentBuffer::Init(c);
      ready->Post();
   });
   ready->Acquire();
}

extern "C" void TavWireProtocolClient_Uninitialize() {}

TavError TavWireProtocolClient::Create(TavWireProtocolClientStream* stream,
                                       TavWireType::WireProtocolClientConfig& config,
                                       const TavWireType::GroupConfig& group, Ref<TavWireProtocolClient>& out)
{
   if (!group.groupId.Valid()) {
      TavError err = TavError::New();
      err.Comment("Invalid groupId '%1'", group.groupId.ToString());
      return err;
   }
   Ref<TavWireType::WireProtocolClientConfig> copy(new TavWireType::WireProtocolClientConfig());
   copy->commandStoreSize = config.commandStoreSize;
   copy->maxRemoteCommands = config.maxRemoteCommands;
   copy->maxPacketsPerCommand = config.maxPacketsPerCommand;
   out = new TavWireProtocolClientImpl(stream, copy.get(), group);
   return TavError::NONE;
}

TavWireProtocolClientImpl::TavWireProtocolClientImpl(TavWireProtocolClientStream* stream,
                                                     TavWireType::WireProtocolClientConfig* config,
                                                     const TavWireType::GroupConfig& group)
   : _lock(new RankLockableObjectImpl()),
     _config(config),
     _groupId(group.groupId),
     _commandExecutor(new TavWireCommandExecutor(stream, group.groupId, group.compression, config)),
     _stats(new TavReplicationGroupStats())
{
   Log(L(), Kernix::Service::Logger::LEVEL_VERBOSE, "TavWireProtocolClientImpl constructor");
}

TavWireProtocolClientImpl::~TavWireProtocolClientImpl()
{
   Log(L(), Kernix::Service::Logger::LEVEL_VERBOSE, "TavWireProtocolClientImpl destructor");
   _stats = nullptr;
   _deltaExecutor = nullptr;
   _fullSyncExecutors.clear();
   _activateExecutor = nullptr;
   _commandExecutor = nullptr;
}

void TavWireProtocolClientImpl::PostCompletion(Completion completion, TavError err)
{
   Kernix::System::GetThreadPool()->Queue([c = std::move(completion), err]() { c(err); });
}

uint32_t TavWireProtocolClientImpl::GetActivationState()
{
   ScopedLock g(*_lock);
   return _activationState;
}

size_t TavWireProtocolClientImpl::FullSyncsHeld()
{
   ScopedLock g(*_lock);
   return _fullSyncExecutors.size();
}

void TavWireProtocolClientImpl::Cancel()
{
   Log(L(), Kernix::Service::Logger::LEVEL_VERBOSE, "Attempting to cancel current operation");
   _commandExecutor->Cancel();
}

uint64_t TavWireProtocolClientImpl::ResetCounter(TavWireProtocolClientStream::StatCounter counter)
{
   return _commandExecutor->GetInternalStream()->ResetCounter(counter);
}

void TavWireProtocolClientImpl::BeginActivateGroup(const ActivateGroupSpec* spec, Completion completion)
{
   Log(L(), Kernix::Service::Logger::LEVEL_VERBOSE, "TavWireProtocolClient BeginActivateGroup");
   TavError err;
   TavWireTCPEndpoint endpoint;
   if (!spec->isBroker && !spec->securityToken.empty()) {
      err = TavError::New();
      err.Comment("Security unsupported for non-broker connections");
   } else {
      err = StringToTavWireTCPEndpoint(spec->serverAddress, static_cast<int>(spec->serverPort), endpoint);
      if (err) {
         err.Comment("ActivateGroup failed to parse address %1 and port %2", spec->serverAddress, spec->serverPort);
      } else {
         Log(L(), Kernix::Service::Logger::LEVEL_VERBOSE, "Starting ActivateGroup workflow to %1 on port %2",
             spec->serverAddress, spec->serverPort);
      }
   }
   ScopedLock g(*_lock);
   if (err.IsSuccess() && (_activateExecutor || _activationState != kNotActivated)) {
      err = TavError::New();
      err.Comment("ActivateGroup activation already in progress");
   }
   if (err) {
      err.Comment("In TavWireProtocolClientImpl::BeginActivateGroup");
      PostCompletion(std::move(completion), err);
      return;
   }
   _activationState = kBeginRunning;
   Ref<TavWireProtocolClientImpl> self(this);
   auto begin = [self, c = std::move(completion)](TavError e) mutable {
      ScopedLogContext ctx("groupID", self->_groupId.ToString());
      ScopedLock lock(*self->_lock);
      if (e.IsSuccess()) {
         self->_activationState = kPaused;
      } else {
         e.Comment("BeginActivateGroup failed.");
         self->_activationState = kFailed;
         self->_activateExecutor = nullptr;
      }
      self->PostCompletion(std::move(c), e);
   };
   Ref<ActivateGroupSpecInt> internal(new ActivateGroupSpecInt());
   internal->endpoint = endpoint;
   internal->isBroker = spec->isBroker;
   internal->securityToken = spec->securityToken;
   internal->disks = spec->disks;
   _activateSpec = internal;
   _activateExecutor = TavActivateGroupExecutor::Create(_commandExecutor.get(), _groupId, internal.get());
   _activateExecutor->BeginActivateGroup(std::move(begin));
}

void TavWireProtocolClientImpl::CompleteActivateGroup(Completion completion)
{
   Log(L(), Kernix::Service::Logger::LEVEL_VERBOSE, "TavWireProtocolClient CompleteActivateGroup");
   ScopedLock g(*_lock);
   if (!_activateExecutor || _activationState != kPaused) {
      TavError err = TavError::New();
      err.Comment("No activation in progress");
      err.Comment("In TavWireProtocolClientImpl::CompleteActivateGroup");
      PostCompletion(std::move(completion), err);
      return;
   }
   _activationState = kCompleteRunning;
   Ref<TavWireProtocolClientImpl> self(this);
   _activateExecutor->CompleteActivateGroup([self, c = std::move(completion)](TavError e) mutable {
      ScopedLogContext ctx("groupID", self->_groupId.ToString());
      ScopedLock lock(*self->_lock);
      if (e.IsSuccess()) {
         self->_activationState = kActivated;
      } else {
         e.Comment("CompleteActivateGroup failed.");
         self->_activationState = kFailed;
      }
      self->_activateExecutor = nullptr;
      self->PostCompletion(std::move(c), e);
   });
}

void TavWireProtocolClientImpl::DeactivateGroup(Completion completion)
{
   Log(L(), Kernix::Service::Logger::LEVEL_VERBOSE, "TavWireProtocolClient DeactivateGroup");
   ScopedLock g(*_lock);
   switch (_activationState) {
      case kNotActivated:
      case kDeactivating: {
         TavError err = TavError::New();
         err.Comment("Group not activated");
         err.Comment("In TavWireProtocolClientImpl::DeactivateGroup");
         PostCompletion(std::move(completion), err);
         return;
      }
      case kBeginRunning:
      case kCompleteRunning: {
         Cancel();
         Ref<TavWireProtocolClientImpl> self(this);
         // Repeats until the running half has reported and moved the state on.
         Kernix::System::GetThreadPool()->ScheduleTimer(
            1000, [self, c = std::move(completion)](Kernix::System::ScheduledItem*) mutable {
               self->DeactivateGroup(std::move(c));
            });
         return;
      }
      default: break;
   }
   _activationState = kDeactivating;
   Ref<TavWireProtocolClientImpl> self(this);
   _commandExecutor->Disconnect([self, c = std::move(completion)](TavError e) mutable {
      ScopedLogContext ctx("groupID", self->_groupId.ToString());
      {
         ScopedLock lock(*self->_lock);
         self->_activationState = kNotActivated;
      }
      Log(L(), Kernix::Service::Logger::LEVEL_VERBOSE, "DeactivateGroup complete");
      c(e);
   });
}

void TavWireProtocolClientImpl::StartDelta(DeltaSyncSpec* spec, Completion completion)
{
   ScopedLock g(*_lock);
   Ref<TavWireProtocolClientImpl> self(this);
   auto done = [self, c = std::move(completion)](TavError e) mutable {
      ScopedLogContext ctx("groupID", self->_groupId.ToString());
      {
         ScopedLock lock(*self->_lock);
         self->_deltaExecutor = nullptr;
      }
      c(e);
   };
   _deltaExecutor = TavDeltaSyncExecutor::Create(this, spec, std::move(done));
   _deltaExecutor->Sync();
}

void TavWireProtocolClientImpl::StartFullSync(const FullSyncSpec* spec)
{
   ScopedLock g(*_lock);
   Ref<TavWireProtocolClientImpl> self(this);
   std::string key = spec->diskId().ToString();
   auto hook = [self, key](TavError) {
      ScopedLock lock(*self->_lock);
      self->_fullSyncExecutors.erase(key);
   };
   Ref<FullSyncSpec> copy(new FullSyncSpec(*spec));
   copy->delegate = new FullSyncDelegateWrapper(spec->delegate.get(), std::move(hook));
   Ref<TavFullSyncExecutor> ex = TavFullSyncExecutor::Create(this, copy.get());
   _fullSyncExecutors.emplace(key, ex);
   ex->Sync();
}

Ref<TavWireType::TavDigest> TavWireProtocolClientImpl::CreateDigest()
{
   return Ref<TavWireType::TavDigest>(new TavWireProtoDigestImpl());
}

void TavWireProtocolClientImpl::GetServerState(std::vector<TavWireType::DiskId> disks,
                                               Ref<GetServerStateResponse>& response, Completion completion)
{
   _commandExecutor->SendGetServerState(disks, response, std::move(completion));
}

// TavWireProtocolClientImpl: the client of one group. It owns the group's
// command executor (one connection for every workflow of the group) and
// statistics, keeps the activation state, and starts the activation, delta
// and full-sync workflows. `_lock` guards the activation state and the
// executors held; workflows are started under it and only queue work.
#pragma once

#include <map>

#include "shared/RankLockableObjectImpl.h"
#include "wireclient/TavActivateGroupExecutor.h"
#include "wireclient/TavReplicationGroupStats.h"
#include "wireclient/TavWireCommandExecutor.h"
#include "wireclient/TavWireProtocolClient.h"

class TavDeltaSyncExecutor;
class TavFullSyncExecutor;

class TavWireProtocolClientImpl : public TavWireProtocolClient {
public:
   enum ActivationState : uint32_t {
      kNotActivated = 0,
      kBeginRunning = 1,
      kPaused = 2,
      kCompleteRunning = 3,
      kActivated = 4,
      kDeactivating = 5,
      kFailed = 6,
   };

   TavWireProtocolClientImpl(TavWireProtocolClientStream* stream, TavWireType::WireProtocolClientConfig* config,
                             const TavWireType::GroupConfig& group);
   TavWireProtocolClientImpl(const TavWireProtocolClientImpl&) = delete;
   TavWireProtocolClientImpl& operator=(const TavWireProtocolClientImpl&) = delete;

   TavWireType::WireProtocolClientConfig* GetConfig() override { return _config.get(); }
   void Cancel() override;
   TavWireProtocolStats* GetStats() override { return _stats.get(); }
   uint64_t ResetCounter(TavWireProtocolClientStream::StatCounter counter) override;
   void BeginActivateGroup(const ActivateGroupSpec* spec, Completion completion) override;
   void CompleteActivateGroup(Completion completion) override;
   void DeactivateGroup(Completion completion) override;
   void StartFullSync(const FullSyncSpec* spec) override;
   void StartDelta(DeltaSyncSpec* spec, Completion completion) override;
   Kernix::Ref<TavWireType::TavDigest> CreateDigest() override;
   void GetServerState(std::vector<TavWireType::DiskId> disks, Kernix::Ref<GetServerStateResponse>& response,
                       Completion completion) override;

   const TavWireType::GroupId& GetGroupId() const { return _groupId; }
   TavWireCommandExecutor* GetCommandExecutor() { return _commandExecutor.get(); }
   TavReplicationGroupStats* GetGroupStats() { return _stats.get(); }
   uint32_t GetActivationState();
   size_t FullSyncsHeld();

protected:
   ~TavWireProtocolClientImpl() override;

private:
   void PostCompletion(Completion completion, TavError err);

   Kernix::Ref<RankLockableObjectImpl> _lock;
   Kernix::Ref<TavWireType::WireProtocolClientConfig> _config;
   TavWireType::GroupId _groupId;
   Kernix::Ref<TavWireCommandExecutor> _commandExecutor;
   uint32_t _activationState = kNotActivated;
   Kernix::Ref<TavActivateGroupExecutor> _activateExecutor;
   Kernix::Ref<ActivateGroupSpecInt> _activateSpec;
   std::map<std::string, Kernix::Ref<TavFullSyncExecutor>> _fullSyncExecutors;
   Kernix::Ref<TavDeltaSyncExecutor> _deltaExecutor;
   Kernix::Ref<TavReplicationGroupStats> _stats;
};

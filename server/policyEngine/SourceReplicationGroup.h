// SourceReplicationGroup: the source side's object for one protected
// virtual machine of the local host. It owns the group's state machine, its
// configured and excluded disks, the daemon snapshot taken and not yet
// retired or cancelled, the heartbeat towards the target server, the figures
// of its replicas and the one long-running operation that may run for it at
// a time. The source-side manager makes one from a policy add, passes it
// later policy updates and power-state changes, forwards management calls to
// it and destroys it when the protection is removed.
//
// States (SourceGroupState): 0 NONE (not activated, or a full sync was
// refused), 1 ACTIVATING, 2 INACTIVE (idle; the heartbeat runs only here),
// 3 CONSISTENT_MDV (a replica runs), 4 SYNC (a full sync runs), 5
// ABORTING_MDV (the snapshot is being cancelled), 6 ERROR (treated as idle).
// Every change goes through SetStateLocked, which arms the heartbeat on
// entering INACTIVE and cancels it on any other state.
//
// The operations (activation, deactivation, replica, full sync, reconnect)
// are made by the factories of SourceGroupOperations.h; while one is not
// installed, the group does not start that operation: activation is skipped
// (the group stays in NONE) and the management calls are refused as not
// implemented.
//
// Connection: the group activates at creation and, for as long as it exists
// and is not paused, activates again a second after any operation left it
// without a connection (a failed activation, a replica or full sync whose
// reconnect gave up, a target away for longer than an operation retries).
// A replica or a full sync started while it has no connection to its target
// connects it first.
//
// Destroy marks the group destroyed, aborts its operation, cancels the
// heartbeat and a coming activation, and deactivates the group at the
// target when it was connected; every later request is refused with error
// 80.
//
// Threads: one reader-writer lock guards every field but the group id and
// the instance uuid (set once). No daemon or transport call is made while it
// is held. The scheduler's lock comes before it. Timer callbacks and queued
// work run on the work-queue class RepSchedulerQueue and hold a counted
// reference to the group.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/kernix/Object.h"
#include "platform/kernix/Optional.h"
#include "platform/kernix/WorkQueue.h"
#include "platform/uq/ProtectionService.h"
#include "server/mgmt/SourceGroupEngine.h"
#include "server/policyEngine/PolicyEngineUpdate.h"
#include "server/policyEngine/RepeatedFailureLog.h"
#include "server/policyEngine/ScheduledReplicationObj.h"
#include "shared/TavError.h"
#include "types/TavReplica.h"

namespace TavServer {
class HostImpl;
class TavLro;
class TransportServiceClient;
} // namespace TavServer

namespace Tav::PolicyEngine {

const char* EventOriginText(int origin); // null for an unknown origin

const char* SourceGroupStateName(uint32_t state); // "" for an unknown value

struct SourceDiskRecord {
   int32_t key = 0;
   std::string diskId;
   bool needsFullSync = true;
   uint64_t previousGeneration = 0;
   uint64_t currentGeneration = 0;
   uint64_t carried = 0;
   std::string sourceDiskPath;
   int64_t capacity = 0;
};

// Unique by key (the iteration order) and by disk id; an insert that would
// duplicate either is dropped.
class SourceDiskSet {
public:
   bool Insert(SourceDiskRecord record);
   SourceDiskRecord* FindKey(int32_t key);
   const SourceDiskRecord* FindKey(int32_t key) const;
   SourceDiskRecord* FindDiskId(const std::string& diskId);
   size_t Size() const { return _byKey.size(); }
   void Clear();
   std::map<int32_t, SourceDiskRecord>::iterator begin() { return _byKey.begin(); }
   std::map<int32_t, SourceDiskRecord>::iterator end() { return _byKey.end(); }
   std::map<int32_t, SourceDiskRecord>::const_iterator begin() const { return _byKey.begin(); }
   std::map<int32_t, SourceDiskRecord>::const_iterator end() const { return _byKey.end(); }

private:
   std::map<int32_t, SourceDiskRecord> _byKey;
   std::map<std::string, int32_t> _keyByDiskId;
};

class SourceReplicationGroup : public virtual ScheduledReplicationObj,
                               public virtual TavPrimary::SourceGroup,
                               public Kernix::ObjectImpl {
public:
   using DoneCallback = std::function<void(TavError)>;
   using KeyValues = std::vector<Uq::KeyValue>;

   // Starts the activation before it returns. REQUIRES: update.policy is a
   // replication policy.
   explicit SourceReplicationGroup(const PolicyEngineUpdate& update);

   // ---- scheduler ----
   // GetLastReplicaStats answers true once for each replica that succeeded,
   // with that replica's duration and bytes. GetScheduleState shows a
   // replica as running (GROUP_STATE_CONSISTENT_MDV, with its start) from
   // CreateInstance to its end, also while it reconnects the group or
   // retries its snapshot in between: a plan made meanwhile counts from
   // that replica, not from the one before.
   std::string GetGroupId() const override { return _groupId; }
   std::string GetVmInstanceUuid() const override { return _vmInstanceUuid; }
   bool GetLastReplicaStats(uint64_t* lastDurationMs, uint64_t* bytes) override;
   void GetScheduleState(int64_t* rpoMinutes, uint32_t* state, bool* paused, uint32_t* lastCompletedStart,
                         int32_t* currentStart) override;
   Kernix::Ref<Zulat::MoRef> CreateInstance(EventOrigin origin, const Kernix::Optional<std::string>& label) override;

   // ---- source-side manager ----
   void OnPolicyUpdate(const PolicyEngineUpdate& update);
   void OnVmPowerStateChange(int32_t powerState) override;
   void Destroy() override;
   Kernix::Ref<Zulat::MoRef> FullSync(bool fromServer, DoneCallback done);
   // REQUIRES: the write lock is held.
   Kernix::Ref<Zulat::MoRef> FullSyncLocked(bool fromServer, DoneCallback done);
   Kernix::Ref<Zulat::MoRef> StartFullSyncForManager() override;
   Kernix::Ref<Zulat::MoRef> StartInstanceForManager(const Kernix::Optional<std::string>& label) override;
   Kernix::Ref<Tav::Replica::TavManager::ReplicationVmInfo> QueryReplicationState() override;
   Kernix::Ref<Tav::Replica::TavManager::SyncTaskInfo> QuerySyncTaskInfo() override;

   // ---- the group's operations ----
   void SetState(uint32_t state);
   // REQUIRES: the write lock is held.
   void SetStateLocked(uint32_t state);
   TavError PostEvent(const std::string& eventType, int origin,
                      const std::vector<std::pair<std::string, std::string>>* integerArgs = nullptr,
                      const std::vector<std::pair<std::string, std::string>>* stringArgs = nullptr);
   void OnGroupActivateComplete(TavError error);
   void OnDeltaSyncComplete(TavError error, EventOrigin origin);
   void OnFullSyncComplete(TavError error, EventOrigin origin);
   // REQUIRES: the write lock is held.
   void MarkDisksForFullSync(const std::vector<std::string>& diskIds);

   // ---- daemon steps (SourceReplicationGroupDaemonSteps.cpp) ----
   struct DeltaSyncSpecs {
      Uq::ProtectionService::RetireSnapshotOp::Spec retire;
      Uq::ProtectionService::SyncOp::Spec sync;
      Uq::ProtectionService::SnapshotOp::Spec snapshot;
   };
   DeltaSyncSpecs BuildDeltaSyncSpecs();
   TavError TakeSnapshot(const Kernix::Optional<std::string>& label, int32_t& startTime,
                         const Uq::ProtectionService::SnapshotOp::Spec& spec, Uq::ProtectionService::SnapshotOp& out);
   void OnSnapshotTaken(const Uq::ProtectionService::SnapshotOp& result);
   void SetActiveSnapshot(const std::string& id);
   TavError StartSync(const Uq::ProtectionService::SyncOp::Spec& spec, Uq::ProtectionService::SyncOp& out);
   TavError ProcessDeltaSyncResult(const Uq::ProtectionService::SyncOp::TaskResult* result);
   TavError StartRetireSnapshot(const Uq::ProtectionService::RetireSnapshotOp::Spec& spec,
                                Uq::ProtectionService::RetireSnapshotOp& out);
   void OnSnapshotRetired();
   TavError CancelActiveSnapshot(Uq::ProtectionService::CancelSnapshotOp& out);
   void OnSnapshotCancelled();
   TavError StartFullSync(bool fromServer, Uq::ProtectionService::SyncOp& out);
   TavError ProcessFullSyncResult(const Uq::ProtectionService::SyncOp::TaskResult* result);

   // REQUIRES: the lock is held (either mode).
   Kernix::Ref<Uq::VirtualMachineProtectedEntity> BuildProtectedEntityLocked() const;
   Uq::ProtectionService::SyncOp::Spec BuildSyncSpecLocked(const std::optional<std::string>& snapshotId,
                                                           const Kernix::Optional<std::string>& label) const;
   // REQUIRES: the write lock is held.
   TavError ProcessSyncResultLocked(const Uq::ProtectionService::SyncOp::TaskResult* result);

   // The daemon's operations as a test answers them in place of the local
   // host's daemon connection (each may throw the daemon's faults).
   struct DaemonCallsForTest {
      std::function<Uq::ProtectionService::SnapshotOp(const Uq::ProtectionService::SnapshotOp::Spec&)> snapshot;
      std::function<Uq::ProtectionService::SyncOp(const Uq::ProtectionService::SyncOp::Spec&)> sync;
      std::function<Uq::ProtectionService::RetireSnapshotOp(const Uq::ProtectionService::RetireSnapshotOp::Spec&)>
         retire;
      std::function<Uq::ProtectionService::CancelSnapshotOp(const Uq::ProtectionService::CancelSnapshotOp::Spec&)>
         cancel;
   };
   void SetDaemonCallsForTest(DaemonCallsForTest calls)
   {
      _testDaemon = std::make_unique<DaemonCallsForTest>(std::move(calls));
   }

   // ---- for the operations and tests ----
   std::shared_mutex& Lock() { return _lock; }
   uint32_t GetStateLocked() const { return _state; }
   bool IsPausedLocked() const { return _paused; }
   bool IsDestroyedLocked() const { return _destroyed; }
   bool IsConnectedLocked() const { return _connected; }
   // Connected ends a run of failed activations and the group's outage
   // (their one line is written).
   void SetConnectedLocked(bool connected);
   // A failure of the group's work (a replica's step, a reconnect's try, a
   // heartbeat): counted in the group's outage (GroupOutageLog), the run of
   // failures that lasts until the group is connected again or a replica or
   // full sync succeeds, and printed: in full (its stack) the first time the
   // outage sees its cause, as one line after that. `began`: when the
   // failed try was begun. Thread-safe: callers may hold the group's lock
   // or not.
   void WriteFailure(const TavError& error, Kernix::Service::Logger* log, int level,
                     RepeatedFailureLog::Clock::time_point began = RepeatedFailureLog::Clock::now());
   // Counts a failure the caller writes nothing of (a quiet try).
   void CountFailure(RepeatedFailureLog::Clock::time_point began = RepeatedFailureLog::Clock::now());
   std::optional<uint32_t>& StateToRestoreLocked() { return _stateToRestore; }
   SourceDiskSet& ConfiguredDisksLocked() { return _configured; }
   SourceDiskSet& ExcludedDisksLocked() { return _excluded; }
   const std::string& ActiveSnapshotIdLocked() const { return _activeSnapshotId; }
   uint64_t BytesLocked() const { return _bytes; }
   bool HasHeartbeatTimerLocked() const { return static_cast<bool>(_heartbeatTimer); }
   Kernix::Ref<Uq::VirtualMachineReplicationPolicy> PolicyLocked() const { return _policy; }
   Kernix::Ref<VmInventoryInfo> VmLocked() const { return _vm; }
   TavServer::HostImpl* LocalHost() const { return _localHost.get(); }
   TavServer::TransportServiceClient* TransportClient() const { return _transport.get(); }
   // Runs the heartbeat's pass at once (the timer's callback).
   void DoHeartbeat();

   // The state text of the management API for a state and paused flag.
   static const char* ManagementStateText(uint32_t state, bool paused);
   // The RPO the group is scheduled with: the policy's when it is 0 (no
   // schedule) to 1440 minutes, as a target keeps it; any other value is
   // logged and brought to the nearer end of 1 to 1440.
   static int64_t BoundedRpoMinutes(const std::string& groupId, int64_t rpoMinutes);

protected:
   ~SourceReplicationGroup() override;

private:
   // Builds both sets from the policy and the machine's disks; true when a
   // disk is neither configured nor excluded, or both.
   static bool BuildDiskSets(const VmInventoryInfo& vm, const Uq::VirtualMachineReplicationPolicy& policy,
                             SourceDiskSet& configured, SourceDiskSet& excluded);
   void StartHeartbeatLocked();
   void CancelHeartbeatLocked();
   void DoActivateGroupLocked();
   // The group wants to be connected for as long as it exists and is not
   // paused, whatever ended its last activation: with no operation running
   // and no connection, it activates again a second later. Called wherever
   // an operation ends and when a policy update leaves the group unpaused.
   void ActivateAgainLaterLocked();
   // A try that would only repeat a failure already logged runs quiet, its
   // own lines left out (TavLogger::BeginQuietTry); the try's end writes
   // what the run's log says, outside that try.
   void BeginQuietTryLocked();
   void EndQuietTryLocked();
   void NoteActivationFailedLocked(const TavError& error);
   void NoteConnectedLocked();
   void PostActivateFullSync();
   void StartReconnectLocked(uint32_t taskOperation, const char* method, std::function<void(TavError)> then);
   // Aborts a replica with reason, cancels any other operation.
   void StopOperationLocked(int reason);
   void ThrowIfBusyLocked(const char* activeComment, const char* destroyedComment);
   TavError RefusalLocked(); // error 162 of a snapshot or full sync in the wrong state
   // call gets the daemon's service, or null when a test answers in its
   // place; its faults become the step's error.
   TavError CallDaemon(const std::function<void(Uq::ProtectionService*)>& call);
   Kernix::Ref<Zulat::MoRef> MakeTask(TavServer::TavLro* lro, const std::string& name, int operation,
                                      const char* method);

   Kernix::Ref<Uq::VirtualMachineReplicationPolicy> _policy;
   Kernix::Ref<VmInventoryInfo> _vm;
   std::string _activeSnapshotId;
   const std::string _vmInstanceUuid;
   const std::string _groupId;
   int64_t _rpoMinutes = 0; // the policy's, bounded
   uint32_t _state = GROUP_STATE_NONE;
   std::optional<uint32_t> _stateToRestore;
   bool _paused = false;
   bool _connected = false;
   bool _destroyed = false;
   uint32_t _lastCompletedStart = static_cast<uint32_t>(-1);
   int32_t _currentStart = -1;
   uint64_t _lastDurationMs = 0;
   uint64_t _bytes = 0;
   uint64_t _lastReplicaBytes = 0;
   // Set by a successful replica, taken by the scheduler's next reading.
   std::atomic<bool> _replicaStatsPending{false};
   Kernix::Optional<std::string> _instanceLabel;
   Kernix::Ref<TavServer::TransportServiceClient> _transport;
   SourceDiskSet _configured;
   SourceDiskSet _excluded;
   std::shared_mutex _lock;
   Kernix::Ref<TavServer::HostImpl> _localHost;
   Kernix::Ref<TavServer::TavLro> _currentOp;
   Kernix::Ref<Zulat::MoRef> _currentTask;
   bool _currentIsDeltaSync = false;
   Kernix::Ref<Kernix::System::ScheduledItem> _heartbeatTimer;
   Kernix::Ref<Kernix::System::ScheduledItem> _activationTimer;
   // When the running replica was asked for (monotonic seconds), -1 with
   // none; its snapshot's start replaces it once taken.
   int32_t _replicaAskedAt = -1;
   RepeatedFailureLog _activationFailures;
   RepeatedFailureLog::Clock::time_point _activationBegan; // the running activation try's start
   std::string _quietTry;                                  // the quiet activation try's token, or ""
   RepeatedFailureLog _heartbeatFailures;
   std::string _quietHeartbeat;
   std::unique_ptr<DaemonCallsForTest> _testDaemon;
};

} // namespace Tav::PolicyEngine

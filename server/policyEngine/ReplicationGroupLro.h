// ReplicationGroupLro: the base of the long-running operations of one source
// replication group (activation, deactivation, reconnect, replica, full
// sync). Each runs its own state machine on a StateExecutor whose handlers
// run on the work-queue class RepSchedulerQueue; the base keeps the group,
// the event origin, the executor and the action that a cancel runs, and
// completes the operation from the machine's "kComplete" state. Each
// operation's steps are its own member functions, listed with their states
// in a StateTable that DoAsyncWork starts on Executor().
//
// Cancel: an operation that waits on a daemon task or a child operation
// installs a cancel action; a cancel runs it outside the operation's lock,
// and an action installed after the cancel was requested runs at once.
//
// SourceGroupOpsBackend is how the operations reach the daemon's tasks, its
// persistent data and the transport service: the local host's daemon
// connection and the group's own transport client, unless a test installs
// its own calls.
//
// Threads: the cancel action is guarded by the operation's own mutex; the
// group's lock is never held across a daemon or transport call.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "platform/orv/Agent.h"
#include "platform/uq/ProtectionService.h"
#include "server/lro/TavLro.h"
#include "server/policyEngine/ScheduledReplicationObj.h"
#include "server/host/TransportServiceClient.h"
#include "shared/StateExecutor.h"
#include "types/TavReplica.h"

namespace Tav::PolicyEngine {

class SourceReplicationGroup;

struct SourceGroupOpsBackend {
   using PersistentDataOp = Uq::ProtectionService::PersistentDataOp;
   // (task info or null when the task could not be followed, fault or null)
   using TaskDone = std::function<void(Orv::TaskInfo* info, Zulat::MethodFault* fault)>;

   std::function<void(SourceReplicationGroup*, const Zulat::MoRef& task, std::function<void(int32_t)> progress,
                      TaskDone done)>
      followTask;
   std::function<TavError(SourceReplicationGroup*, const Zulat::MoRef& task)> cancelTask;
   std::function<TavError(SourceReplicationGroup*, const PersistentDataOp::ReadSpec&, PersistentDataOp&)>
      readPersistentData;
   std::function<TavError(SourceReplicationGroup*, const PersistentDataOp::UpdateSpec&, PersistentDataOp&)>
      updatePersistentData;
   std::function<void(SourceReplicationGroup*, TavServer::TransportServiceClient::BeginActivateGroupOp::Spec*,
                      TavServer::TransportServiceClient::BeginActivateCallback)>
      beginActivate;
   std::function<void(SourceReplicationGroup*, TavServer::TransportServiceClient::CompleteActivateGroupOp::Spec*,
                      TavServer::TransportServiceClient::CompleteActivateCallback)>
      completeActivate;
   std::function<void(SourceReplicationGroup*, const std::string& groupId, std::function<void(TavError)>)> deactivate;
   // Whether the transport holds no live connection of the group to its
   // target any more (TavTransport::TargetConnectionClosed).
   std::function<bool(SourceReplicationGroup*)> connectionClosed;
};

// The calls in use; the defaults until a test replaces them.
SourceGroupOpsBackend& GetSourceGroupOpsBackend();
SourceGroupOpsBackend DefaultSourceGroupOpsBackend();

class ReplicationGroupLro : public TavServer::TavAsyncLro {
public:
   // Throws the managed-API fault of the parse error when the group's id is
   // no group id.
   ReplicationGroupLro(SourceReplicationGroup* group, EventOrigin origin, DoneCallback done);

   SourceReplicationGroup* Group() const { return _group.get(); }
   EventOrigin Origin() const { return _origin; }
   const std::string& GroupIdText() const { return _groupId; }

   virtual Kernix::Ref<Tav::Replica::TavManager::SyncTaskInfo> GetSyncTaskInfo();

   // The executor while the operation runs (null after completion).
   Kernix::Ref<StateExecutor> Executor();

protected:
   ~ReplicationGroupLro() override;

   // Creates the executor with the caller's log context and the group id;
   // queue null: the platform's default work queue.
   void CreateExecutor(StateExecutor::OperationClass cls, const std::string& name, const ::Retry::Spec& spec,
                       bool proxyQueue, bool preserveOpId, Kernix::Ref<StateExecutor::StateData> data);
   // Ends the executor and completes the operation with `error`, or the
   // executor's status when `error` is none; the result is stamped with the
   // group id.
   void Finish(TavError error = TavError::NONE, bool stamp = true);

   void SetCancelAction(std::function<void()> action);
   // The cancel action that cancels the daemon's `task`: asked from the work
   // queue (the group aborts a replica under its own lock, and the daemon is
   // never asked under it), and again every second while the daemon answers
   // with a retriable error.
   void SetCancelTaskAction(Kernix::Ref<Zulat::MoRef> task);
   void ClearCancelAction();
   void OnCancel() override;
   void OnCompleted() override;

   std::mutex _cancelLock;

private:
   Kernix::Ref<SourceReplicationGroup> _group;
   const EventOrigin _origin;
   const std::string _groupId;
   std::mutex _executorLock;
   Kernix::Ref<StateExecutor> _executor;
   std::function<void()> _cancelAction;
};

// Continues the machine from the state that waits now.
void ContinueMachine(StateExecutor* ex);

// The retry rule of the replica and full-sync steps: a retriable error asks
// the executor for a retry that runs `reentry`; true when it was scheduled
// (the error is stamped, commented and logged as the group's failure,
// SourceReplicationGroup::WriteFailure). False when the error is not
// retriable or the policy is used up (the error is then marked already
// retried): the caller handles it as final.
bool ScheduleStepRetry(StateExecutor* ex, TavError& err, SourceReplicationGroup* group, const char* comment,
                       const std::string& verboseLine, std::function<void()> reentry);
// The same for a daemon task that could not be followed: retried whatever
// the error, with `warning` logged when scheduled.
bool ScheduleLostTaskRetry(StateExecutor* ex, const std::string& warning, std::function<void()> reentry);
// A re-entry that moves the waiting machine back to `state` and continues.
std::function<void()> MoveBackTo(StateExecutor* ex, int state);

// Whether a sync of the group would find no connection to its target: the
// group is not connected, or the transport lost its connection (the target
// closed it or restarted). A replica or full sync then connects the group
// first instead of failing its sync on a dead connection.
bool GroupNeedsConnecting(SourceReplicationGroup* group);

// Error 101 "Task canceled by user.".
TavError CanceledByUser();

// Logs on the policy engine's log at `level`.
void PolicyEngineLogLine(int level, const std::string& text);

} // namespace Tav::PolicyEngine

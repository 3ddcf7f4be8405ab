/*
 * Common ground for the operations on a source replication group: the backend through which they
 * reach the daemon and the transport, the helpers that retry a step, and the base class that ties
 * an operation to its state machine. A derived operation creates its executor, lets the steps run
 * and ends through Finish, which stops the machine and completes the operation; OnCompleted then
 * drops what the operation held. The executor and the cancel action each have their own lock,
 * since cancellation may come from a different thread than the steps.
 */
#include "server/policyEngine/ReplicationGroupLro.h"

#include <mutex>
#include <shared_mutex>

#include "platform/kernix/Exception.h"
#include "platform/kernix/Format.h"
#include "platform/kernix/Logger.h"
#include "server/core/TavWorkQueue.h"
#include "server/host/HostImpl.h"
#include "server/host/WydConnection.h"
#include "server/policyEngine/SourceReplicationGroup.h"
#include "server/transport/TavTransportAdapter.h"
#include "shared/TavLogger.h"
#include "shared/TavUUID.h"
#include "types/TavReplica.h"

namespace Tav::PolicyEngine {

namespace {

using Kernix::Service::Logger;
using PersistentDataOp = Uq::ProtectionService::PersistentDataOp;

// Runs while the base class is being constructed, so a group id that does not parse throws and no
// operation comes into being.
TavServer::LroTarget GroupTarget(SourceReplicationGroup* group)
{
   Tav_UUID id;
   TavError err = StringToGroupID(group->GetGroupId(), id);
   if (err)
      err.ThrowZulatExc();
   return TavServer::LroTarget::Group(id);
}

Kernix::Ref<TavServer::WydConnection> DaemonOf(SourceReplicationGroup* group)
{
   TavServer::HostImpl* host = group ? group->LocalHost() : nullptr;
   return host ? host->GetWydConnection() : Kernix::Ref<TavServer::WydConnection>();
}

// Builds the same kind of error a real connection fault would give, so callers handle a missing
// connection and a failed call alike.
TavError LostDaemon()
{
   Kernix::Ref<Tav::Replica::Fault::WydConnectionFault> fault(new Tav::Replica::Fault::WydConnectionFault());
   return TavServer::WydErrorFromFault(fault.get());
}

// The daemon's protection service through the local host's connection; its
// faults become the error.
TavError CallProtectionService(SourceReplicationGroup* group, const std::function<void(Uq::ProtectionService*)>& call)
{
   Kernix::Ref<TavServer::WydConnection> connection = DaemonOf(group);
   try {
      Kernix::Ref<Uq::ProtectionService> service;
      if (connection) {
         // The lock covers just the pick-up of the service; the call below runs on the held
         // reference, so a slow daemon does not keep the connection locked.
         Kernix::System::ScopedReadLock lock(*connection->GetConnectionLock());
         service = connection->GetProtectionService();
      }
      if (!service)
         return LostDaemon();
      call(service.get());
      return TavError::NONE;
   } catch (const Zulat::MethodFault::Exception& e) {
      return TavServer::WydErrorFromFault(e.GetFault());
   } catch (const Kernix::Exception& e) {
      return TavError::New(e);
   }
}

// Queues itself again while the error is retriable and gives up silently on others. The captured
// references keep the operation and the task alive between tries.
void CancelDaemonTask(Kernix::Ref<ReplicationGroupLro> op, Kernix::Ref<Zulat::MoRef> task)
{
   TavError err = GetSourceGroupOpsBackend().cancelTask(op->Group(), *task);
   if (err && err.HasFlag(TavErrorFlag::Retriable))
      op->QueueAfter([op, task] { CancelDaemonTask(op, task); }, 1000000);
}

} // namespace

SourceGroupOpsBackend DefaultSourceGroupOpsBackend()
{
   SourceGroupOpsBackend b;
   b.followTask = [](SourceReplicationGroup* group, const Zulat::MoRef& task, std::function<void(int32_t)> progress,
                     SourceGroupOpsBackend::TaskDone done) {
      Kernix::Ref<TavServer::WydConnection> connection = DaemonOf(group);
      if (!connection) {
         // Without a connection, done runs before followTask returns, with neither a result nor a
         // fault; callers must be ready for that.
         done(nullptr, nullptr);
         return;
      }
      connection->MonitorTask(
         task, progress ? std::move(progress) : [](int32_t) {}, std::move(done));
   };
   b.cancelTask = [](SourceReplicationGroup* group, const Zulat::MoRef& task) {
      Kernix::Ref<TavServer::WydConnection> connection = DaemonOf(group);
      return connection ? connection->CancelTask(task) : LostDaemon();
   };
   b.readPersistentData = [](SourceReplicationGroup* group, const PersistentDataOp::ReadSpec& spec,
                             PersistentDataOp& out) {
      // Capturing by reference is fine here, because the call is made before CallProtectionService
      // returns.
      return CallProtectionService(group, [&](Uq::ProtectionService* s) { out = s->ReadPersistentData(spec); });
   };
   b.updatePersistentData = [](SourceReplicationGroup* group, const PersistentDataOp::UpdateSpec& spec,
                               PersistentDataOp& out) {
      return CallProtectionService(group, [&](Uq::ProtectionService* s) { out = s->UpdatePersistentData(spec); });
   };
   b.beginActivate = [](SourceReplicationGroup* group,
                        TavServer::TransportServiceClient::BeginActivateGroupOp::Spec* spec,
                        TavServer::TransportServiceClient::BeginActivateCallback callback) {
      // The handle is let go on return; the outcome arrives through the callback.
      Kernix::Ref<TavServer::TransportServiceClient::BeginActivateGroupOp> op;
      group->TransportClient()->BeginActivateGroup(spec, std::move(callback), op);
   };
   b.completeActivate = [](SourceReplicationGroup* group,
                           TavServer::TransportServiceClient::CompleteActivateGroupOp::Spec* spec,
                           TavServer::TransportServiceClient::CompleteActivateCallback callback) {
      Kernix::Ref<TavServer::TransportServiceClient::CompleteActivateGroupOp> op;
      group->TransportClient()->CompleteActivateGroup(spec, std::move(callback), op);
   };
   b.deactivate = [](SourceReplicationGroup* group, const std::string& groupId,
                     std::function<void(TavError)> callback) {
      group->TransportClient()->DeactivateGroup(groupId, std::move(callback));
   };
   b.connectionClosed = [](SourceReplicationGroup* group) {
      return TavTransport::TargetConnectionClosed(group->GetGroupId());
   };
   return b;
}

bool GroupNeedsConnecting(SourceReplicationGroup* group)
{
   {
      // The group's lock is released before the backend is asked, so the transport is not called
      // under it.
      std::shared_lock<std::shared_mutex> lock(group->Lock());
      if (!group->IsConnectedLocked())
         return true;
   }
   const auto& closed = GetSourceGroupOpsBackend().connectionClosed;
   // A group that believes itself connected still needs connecting if the transport reports its
   // connection closed; with no such hook, the group's own state decides.
   return closed && closed(group);
}

SourceGroupOpsBackend& GetSourceGroupOpsBackend()
{
   // One instance for the process, handed out by reference: a changed entry affects all later
   // calls, and no lock guards it.
   static SourceGroupOpsBackend backend = DefaultSourceGroupOpsBackend();
   return backend;
}

// True means the step will be entered again and the caller should just wait; false leaves the
// error to the caller. AlreadyRetried marks an error whose retries are used up, as opposed to one
// that was not retriable at all.
bool ScheduleStepRetry(StateExecutor* ex, TavError& err, SourceReplicationGroup* group, const char* comment,
                       const std::string& verboseLine, std::function<void()> reentry)
{
   if (!err || !err.HasFlag(TavErrorFlag::Retriable))
      return false;
   if (!ex->Retry("", [reentry = std::move(reentry)](const std::string&, const std::string&) { reentry(); })) {
      err.SetFlag(TavErrorFlag::AlreadyRetried);
      return false;
   }
   err.SetGroupID(group->GetGroupId());
   if (comment)
      err.Comment(comment);
   group->WriteFailure(err, TavLogger::PolicyEngineLog(), Logger::LEVEL_ERROR);
   PolicyEngineLogLine(Logger::LEVEL_VERBOSE, verboseLine);
   return true;
}

// For a task that vanished without an error: there is nothing to annotate or count, so just the
// warning is logged.
bool ScheduleLostTaskRetry(StateExecutor* ex, const std::string& warning, std::function<void()> reentry)
{
   if (!ex->Retry("", [reentry = std::move(reentry)](const std::string&, const std::string&) { reentry(); }))
      return false;
   PolicyEngineLogLine(Logger::LEVEL_ERROR, warning);
   return true;
}

std::function<void()> MoveBackTo(StateExecutor* ex, int state)
{
   Kernix::Ref<StateExecutor> exRef(ex);
   // Read now, not when the retry fires, because the notification must name the state that is
   // waiting. If state 102 waits and 101 is asked for, the retry sets 101 as next and then wakes
   // 102.
   const int waiting = ex->GetActiveState();
   return [exRef, state, waiting] {
      exRef->TransitionTo(state);
      exRef->TransitionNotify(waiting);
   };
}

TavError CanceledByUser() { return TavError::NewTav(TavErrorCode::TaskCanceled); }

void PolicyEngineLogLine(int level, const std::string& text)
{
   Logger* log = TavLogger::PolicyEngineLog();
   // The text goes in as an argument, so a percent sign within it is not taken for a placeholder.
   if (log->ShouldLog(level))
      Kernix::Service::Log(log, level, "%1", text);
}

// The group must not be null: its id is read for the target before any member is set.
ReplicationGroupLro::ReplicationGroupLro(SourceReplicationGroup* group, EventOrigin origin, DoneCallback done)
   : TavAsyncLro(true, GroupTarget(group), kNoProgressEventsSec, TavWorkQueue::RepSchedulerQueue, std::move(done)),
     _group(group),
     _origin(origin),
     _groupId(group->GetGroupId())
{}

ReplicationGroupLro::~ReplicationGroupLro() = default;

Kernix::Ref<Tav::Replica::TavManager::SyncTaskInfo> ReplicationGroupLro::GetSyncTaskInfo()
{
   return Kernix::Ref<Tav::Replica::TavManager::SyncTaskInfo>(new Tav::Replica::TavManager::SyncTaskInfo());
}

// Returns a reference of the caller's own, which outlives the release in OnCompleted; null before
// CreateExecutor and after completion.
Kernix::Ref<StateExecutor> ReplicationGroupLro::Executor()
{
   std::lock_guard<std::mutex> g(_executorLock);
   return _executor;
}

void ReplicationGroupLro::CreateExecutor(StateExecutor::OperationClass cls, const std::string& name,
                                         const ::Retry::Spec& spec, bool proxyQueue, bool preserveOpId,
                                         Kernix::Ref<StateExecutor::StateData> data)
{
   Kernix::Ref<StateExecutor> ex;
   if (proxyQueue) {
      Kernix::Ref<Kernix::System::WorkQueue> queue;
      // The queue is received through the first argument, so the result of new is not kept.
      new TavWorkQueueProxy(queue, TavWorkQueue::RepSchedulerQueue, preserveOpId);
      ex = StateExecutor::Create(cls, name, spec, queue.get());
   } else {
      ex = StateExecutor::Create(cls, name, spec);
   }
   ex->SetStateData(std::move(data));
   StateExecutor::LogContext items = StateExecutor::CallerLogContext();
   items["groupID"] = _groupId;
   ex->SetLogContext(items);
   // Published last, so Executor() does not hand out a machine still lacking its data or log
   // context.
   std::lock_guard<std::mutex> g(_executorLock);
   _executor = ex;
}

void ReplicationGroupLro::Finish(TavError error, bool stamp)
{
   Kernix::Ref<StateExecutor> ex = Executor();
   TavError result = error;
   if (ex) {
      ex->Terminate();
      // An explicit error wins; otherwise the machine's own status becomes the result, so Finish
      // with no error can still complete as failed.
      if (!result)
         result = ex->GetStatus();
   }
   if (result && stamp)
      result.SetGroupID(_groupId);
   Complete(TavServer::LroResult(result));
}

void ReplicationGroupLro::SetCancelAction(std::function<void()> action)
{
   {
      std::lock_guard<std::mutex> g(_cancelLock);
      // Tested under the lock OnCancel takes: an action is either stored for OnCancel to find or,
      // if the cancel came first, run right here. This relies on the request being flagged before
      // OnCancel is called.
      if (!IsCancelRequested()) {
         _cancelAction = std::move(action);
         return;
      }
   }
   // Run outside the lock, since an action that sets or clears the cancel action would otherwise
   // block on it.
   if (action)
      action();
}

void ReplicationGroupLro::SetCancelTaskAction(Kernix::Ref<Zulat::MoRef> task)
{
   Kernix::Ref<ReplicationGroupLro> op(this);
   // The stored action refers back to the operation that stores it; running or clearing it breaks
   // that cycle. The daemon call is queued, so the cancelling thread does not wait for it.
   SetCancelAction([op, task] { op->Queue([op, task] { CancelDaemonTask(op, task); }); });
}

void ReplicationGroupLro::ClearCancelAction()
{
   std::lock_guard<std::mutex> g(_cancelLock);
   _cancelAction = nullptr;
}

void ReplicationGroupLro::OnCancel()
{
   std::function<void()> action;
   {
      std::lock_guard<std::mutex> g(_cancelLock);
      // Taking the action out means a second cancel finds nothing to run.
      action.swap(_cancelAction);
   }
   if (action)
      action();
}

void ReplicationGroupLro::OnCompleted()
{
   ClearCancelAction();
   Kernix::Ref<StateExecutor> ex;
   {
      std::lock_guard<std::mutex> g(_executorLock);
      ex.swap(_executor);
   }
   // The state data may hold the group, as the reconnect's does, so it is released even if someone
   // still holds the executor.
   if (ex)
      ex->SetStateData(Kernix::Ref<StateExecutor::StateData>());
}

// Wakes the machine from an asynchronous wait; the step must have chosen its next state
// beforehand.
void ContinueMachine(StateExecutor* ex) { ex->TransitionNotify(ex->GetActiveState()); }

} // namespace Tav::PolicyEngine

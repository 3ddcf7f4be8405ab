/*
 * Brings the target up to date with one replica of the group: it takes a snapshot, syncs the
 * changes and retires the snapshot, each as a start step and a wait step. Start steps send the
 * request and post its outcome to the operation's queue; wait steps follow the daemon's task. Ids
 * and specs travel between the steps in DeltaSyncData. A group without a connection is connected
 * first, a sync refused at its start may reconnect and run again, and a sync that fails for good
 * goes through the cancel step before the result is reported.
 */
#include "server/policyEngine/DeltaSyncLro.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "platform/kernix/Exception.h"
#include "platform/kernix/Format.h"
#include "platform/kernix/Logger.h"
#include "server/host/WydConnection.h"
#include "server/policyEngine/CancelSnapshotLro.h"
#include "server/policyEngine/ReconnectGroupLro.h"
#include "server/policyEngine/SourceReplicationGroup.h"
#include "shared/TavLogger.h"

namespace Tav::PolicyEngine {

namespace {

using Kernix::Service::Logger;
using Service = Uq::ProtectionService;

// The normal run is 101 to 106 and then 109. 108 leads back to 101 or 103, and 107 goes by way of
// the error state to 109.
enum State : int {
   kStartSnapshot = 101,
   kWaitSnapshot = 102,
   kStartDeltaSync = 103,
   kWaitDeltaSync = 104,
   kStartRetire = 105,
   kWaitRetire = 106,
   kCancelSnapshot = 107,
   kReconnect = 108,
   kComplete = 109,
};

// An index into kTexts below: 11 reads "serverAborted" in the aborted event.
constexpr uint32_t kAbortServer = 11;

// The two specs differ in the third value only, 300000000 against 0. The constructor gives the
// second to replicas the scheduler starts and the first to the others.
const ::Retry::Spec kDeltaSyncRetry = {"Delta sync retry", 1000000, 300000000, 30000000, 0, 20, true};
const ::Retry::Spec kDeltaSyncRetryUnlimited = {"Delta sync retry", 1000000, 0, 30000000, 0, 20, true};

// What the steps hand to each other. It outlives retries and steps back, so a repeated step finds
// what earlier ones stored.
class DeltaSyncData : public StateExecutor::StateData {
public:
   TavError Validate(StateExecutor*) override { return TavError::NONE; }
   void Complete(StateExecutor*) override {}
   Service::SnapshotOp snapshotOp;
   Service::SyncOp syncOp;
   Service::RetireSnapshotOp retireOp;
   // Built anew for each snapshot attempt. The sync and retire parts get the snapshot's id once
   // the snapshot task has succeeded; until then the retire part holds a placeholder.
   SourceReplicationGroup::DeltaSyncSpecs specs;
   Kernix::Optional<std::string> label;
   // The result carried across the cancel step, which does not call Error when the cancel
   // succeeds.
   TavError finalError;
   // The group is being connected before its snapshot is taken.
   bool connectFirst = false;
   // The group has just been connected: the next snapshot step starts the
   // snapshot whatever the transport says, so connecting never loops.
   bool justConnected = false;
};

// A null info gives NONE as well, so callers must sort out a lost task before they ask.
TavError ErrorOfTask(Orv::TaskInfo* info)
{
   if (info && info->state == Orv::TaskInfo::error)
      return TavServer::WydErrorFromFault(info->fault.get());
   return TavError::NONE;
}

} // namespace

const char* DeltaAbortReasonText(uint32_t reason)
{
   static const char* const kTexts[] = {"none",
                                        "fileTransfer",
                                        "filter",
                                        "quiesceApps",
                                        "quiesceFS",
                                        "paused",
                                        "offline",
                                        "diskNeedsSync",
                                        "userAbort",
                                        "quiesceUncommited",
                                        "configurationChanged",
                                        "serverAborted",
                                        "diskSetMismatch"};
   // The bound follows the table's size: 12 gives "diskSetMismatch", 13 the fallback text. The
   // reason is the index, so the order of the texts must not change.
   return reason < sizeof(kTexts) / sizeof(kTexts[0]) ? kTexts[reason] : "Unknown reason for delta abort";
}

// Maps the sync's 0-100 onto 1-99 and leaves 100 to CompleteStep: 0 gives 1, 50 gives 50, 75 gives
// 74 (74.5 cut off) and 100 gives 99. Out of range, -5 counts as 0 and 250 as 100.
uint32_t DeltaSyncLro::ProgressFromSyncPercent(int32_t percent)
{
   // The daemon's figure is a peer's: a value outside 0-100 must not wrap.
   const int32_t bounded = std::clamp<int32_t>(percent, 0, 100);
   return static_cast<uint32_t>(static_cast<double>(bounded) * 0.98 + 1.0);
}

// The steps of one replica; every handler and completion holds the
// operation.
class DeltaSyncLro::Steps {
public:
   explicit Steps(DeltaSyncLro* op)
      : _op(op),
        _group(op->Group())
   {}

   DeltaSyncData* Data(StateExecutor* ex) { return static_cast<DeltaSyncData*>(ex->GetStateData().get()); }
   const std::string& Id() const { return _op->GroupIdText(); }

   // The failure needs the snapshot cancelled: cause is the result.
   void AbortPath(StateExecutor* ex, const TavError& cause)
   {
      // Replaces any earlier reason. The cancel checks in the steps therefore set finalError
      // themselves instead of coming through here, and so keep the reason given to Abort.
      _op->SetAbortReason(kAbortServer);
      if (DeltaSyncData* d = Data(ex))
         d->finalError = cause;
      ex->TransitionTo(kCancelSnapshot);
      ContinueMachine(ex);
   }

   // Ends the replica without a visit to the cancel step: the error goes to the executor, not into
   // finalError, and the error state leads on to CompleteStep.
   void Fail(StateExecutor* ex, const TavError& err)
   {
      ex->Error(err);
      ContinueMachine(ex);
   }

   TavError LostTaskError(Zulat::MethodFault* fault) { return TavServer::WydErrorFromFault(fault); }

   // The snapshot starts again: the group goes back to idle first, or its
   // snapshot start would refuse the replica it is already running.
   static void BackToIdle(SourceReplicationGroup* group)
   {
      std::unique_lock<std::shared_mutex> lock(group->Lock());
      if (group->GetStateLocked() == GROUP_STATE_CONSISTENT_MDV)
         group->SetStateLocked(GROUP_STATE_INACTIVE);
   }

   // Wraps the plain step back so that BackToIdle runs when the retry fires, not when it is
   // scheduled. The function holds its own reference to the group.
   std::function<void()> BackToSnapshot(StateExecutor* ex)
   {
      std::function<void()> back = MoveBackTo(ex, kStartSnapshot);
      Kernix::Ref<SourceReplicationGroup> group = _group;
      return [group, back] {
         BackToIdle(group.get());
         back();
      };
   }

   // ---- 101 ----
   TavError StartSnapshotStep(StateExecutor* ex)
   {
      // No snapshot is on record for this replica yet, so a cancel can end it as a plain error.
      if (_op->IsCancelRequested())
         return CanceledByUser();
      DeltaSyncData* d = Data(ex);
      // A sync on a connection the target has closed (it restarted, or was
      // away) could only fail: the group is connected again before the
      // snapshot is taken.
      if (!d->justConnected && GroupNeedsConnecting(_group.get())) {
         PolicyEngineLogLine(Logger::LEVEL_INFO,
                             Kernix::ASPrint("Group '%1' has no connection to its target; connecting it before the "
                                             "replica",
                                             Id()));
         // ReconnectStep reads this to tell a connect before the snapshot from a reconnect in
         // mid-sync, and comes back to this step afterwards.
         d->connectFirst = true;
         ex->TransitionTo(kReconnect);
         return TavError::NONE;
      }
      // Used up here: if a retry leads through this step again, the connection is tested afresh.
      d->justConnected = false;
      ex->TransitionTo(kWaitSnapshot);
      ex->TransitionAsync();
      StartSnapshot(ex);
      return TavError::NONE;
   }

   // The retry below calls this directly, without passing StartSnapshotStep, hence the second look
   // at the cancel request. Each attempt also posts DeltaStartedEvent again, so a start that needs
   // two retries gives three events.
   void StartSnapshot(StateExecutor* ex)
   {
      Kernix::Ref<StateExecutor> exRef(ex);
      Kernix::Ref<DeltaSyncLro> op(_op);
      if (_op->IsCancelRequested()) {
         _op->Queue([this, op, exRef] { Fail(exRef.get(), CanceledByUser()); });
         return;
      }
      DeltaSyncData* d = Data(ex);
      d->specs = _group->BuildDeltaSyncSpecs();
      d->specs.retire.snapshotId = "placeholder";
      _group->PostEvent("tav.primary.DeltaStartedEvent", static_cast<int>(_op->Origin()));
      int32_t startTime = 0;
      Service::SnapshotOp record;
      TavError err = _group->TakeSnapshot(d->label, startTime, d->specs.snapshot, record);
      // The error and the record are copied into the closure because the locals are gone when the
      // queue runs it; op and exRef keep the operation and the executor alive until then.
      _op->Queue([this, op, exRef, err, record]() mutable { OnStartSnapshotComplete(exRef.get(), err, record); });
   }

   void OnStartSnapshotComplete(StateExecutor* ex, TavError err, const Service::SnapshotOp& record)
   {
      Kernix::Ref<StateExecutor> exRef(ex);
      // The retry is offered the error first, and the checks below see only what it has not taken.
      // A retry repeats the request alone; kWaitSnapshot stays the next state.
      if (ScheduleStepRetry(ex, err, _group.get(), "While trying to start delta sync",
                            Kernix::ASPrint("Failed to start delta sync for group '%1', retrying...", Id()),
                            [this, exRef] {
                               BackToIdle(_group.get());
                               StartSnapshot(exRef.get());
                            }))
         return;
      if (err.IsTavCode(TavErrorCode::SnapshotExists)) {
         // A snapshot the daemon still holds from an earlier replica (this
         // server ended before retiring it) refuses every new one: it
         // becomes the group's active snapshot and is cancelled, so that
         // the next replica can take its own.
         const std::string outstanding = err.GetPrimitiveArgument<std::string>(TavErrorArg::kId).value_or("");
         // Without an id there is no snapshot to make active and cancel, so the error falls
         // through to Fail.
         if (!outstanding.empty()) {
            _group->SetActiveSnapshot(outstanding);
            return AbortPath(ex, err);
         }
      }
      if (err)
         return Fail(ex, err);
      Data(ex)->snapshotOp = record;
      ContinueMachine(ex);
   }

   // ---- 102 ----
   TavError WaitSnapshotStep(StateExecutor* ex)
   {
      // The way on after success is set before the task is followed; the completion replaces it
      // when the task has failed or was lost.
      ex->TransitionTo(kStartDeltaSync);
      ex->TransitionAsync();
      Kernix::Ref<Zulat::MoRef> task = Data(ex)->snapshotOp.task;
      Kernix::Ref<StateExecutor> exRef(ex);
      if (!task) {
         // Without a task there is nothing to follow, and the step counts as successful. The last
         // argument tells this null info from the null info of a lost task.
         OnSnapshotTaskComplete(ex, nullptr, nullptr, true);
         return TavError::NONE;
      }
      // Lets a cancel of the replica reach the daemon's task. The completion clears the action
      // first, so a later cancel is not sent to a task that has ended.
      _op->SetCancelTaskAction(task);
      GetSourceGroupOpsBackend().followTask(_group.get(), *task, nullptr,
                                            [this, exRef](Orv::TaskInfo* info, Zulat::MethodFault* fault) {
                                               OnSnapshotTaskComplete(exRef.get(), info, fault, false);
                                            });
      return TavError::NONE;
   }

   void OnSnapshotTaskComplete(StateExecutor* ex, Orv::TaskInfo* info, Zulat::MethodFault* fault, bool noTask)
   {
      _op->ClearCancelAction();
      // The outcome of a lost task is unknown, so the replica goes back to taking a snapshot. If
      // no retry is granted, the fault becomes the error.
      if (!info && !noTask) {
         if (!ScheduleLostTaskRetry(ex,
                                    Kernix::ASPrint("WYD has crashed or has been disconnected for too long to "
                                                    "determine the snapshot status of group: '%1', retrying...",
                                                    Id()),
                                    BackToSnapshot(ex)))
            Fail(ex, LostTaskError(fault));
         return;
      }
      DeltaSyncData* d = Data(ex);
      TavError err = ErrorOfTask(info);
      if (!err) {
         // The group and the specs must have the snapshot before the machine continues, because
         // StartDeltaSync and StartRetire send these specs.
         _group->OnSnapshotTaken(d->snapshotOp);
         d->specs.sync.snapshotId = d->snapshotOp.snapshotId;
         d->specs.retire.snapshotId = d->snapshotOp.snapshotId;
      }
      if (ScheduleStepRetry(ex, err, _group.get(), nullptr, "Snapshot failed, retrying...", BackToSnapshot(ex)))
         return;
      if (err.IsTavCode(TavErrorCode::SnapshotExists)) {
         // The snapshot in progress is the one to cancel.
         _group->SetActiveSnapshot(err.GetPrimitiveArgument<std::string>(TavErrorArg::kId).value_or(""));
         return AbortPath(ex, err);
      }
      if (err)
         return Fail(ex, err);
      ContinueMachine(ex);
   }

   // ---- 103 ----
   TavError StartDeltaSyncStep(StateExecutor* ex)
   {
      // A snapshot exists from here on, so a cancel must go through the cancel step rather than
      // end as a plain error.
      if (_op->IsCancelRequested()) {
         Data(ex)->finalError = CanceledByUser();
         ex->TransitionTo(kCancelSnapshot);
         return TavError::NONE;
      }
      ex->TransitionTo(kWaitDeltaSync);
      ex->TransitionAsync();
      StartDeltaSync(ex);
      return TavError::NONE;
   }

   void StartDeltaSync(StateExecutor* ex)
   {
      Kernix::Ref<StateExecutor> exRef(ex);
      Kernix::Ref<DeltaSyncLro> op(_op);
      // A retry enters here with kWaitDeltaSync already set as the next state; a cancel found now
      // has to override that.
      if (_op->IsCancelRequested()) {
         _op->Queue([this, op, exRef] {
            Data(exRef.get())->finalError = CanceledByUser();
            exRef->TransitionTo(kCancelSnapshot);
            ContinueMachine(exRef.get());
         });
         return;
      }
      Service::SyncOp record;
      TavError err;
      // A Kernix exception becomes an ordinary error, so that the completion below is still
      // posted. If it escaped, nothing would continue the waiting machine.
      try {
         err = _group->StartSync(Data(ex)->specs.sync, record);
      } catch (const Kernix::Exception& e) {
         err = TavError::New(e);
         err.SetGroupID(Id()).Comment("Exception on delta sync start for group %1", Id());
      }
      _op->Queue([this, op, exRef, err, record]() mutable { OnStartDeltaSyncComplete(exRef.get(), err, record); });
   }

   void OnStartDeltaSyncComplete(StateExecutor* ex, TavError err, const Service::SyncOp& record)
   {
      Kernix::Ref<StateExecutor> exRef(ex);
      if (ScheduleStepRetry(ex, err, _group.get(), "While trying to start delta sync",
                            Kernix::ASPrint("Failed to start delta sync for group '%1', retrying...", Id()),
                            [this, exRef] { StartDeltaSync(exRef.get()); }))
         return;
      // Unlike a failed snapshot start, this failure leaves a snapshot behind that has to be
      // cancelled.
      if (err)
         return AbortPath(ex, err);
      Data(ex)->syncOp = record;
      ContinueMachine(ex);
   }

   // ---- 104 ----
   TavError WaitDeltaSyncStep(StateExecutor* ex)
   {
      ex->TransitionTo(kStartRetire);
      ex->TransitionAsync();
      Kernix::Ref<Zulat::MoRef> task = Data(ex)->syncOp.task;
      Kernix::Ref<StateExecutor> exRef(ex);
      Kernix::Ref<DeltaSyncLro> op(_op);
      if (!task) {
         OnDeltaSyncTaskComplete(ex, nullptr, nullptr, true);
         return TavError::NONE;
      }
      _op->SetCancelTaskAction(task);
      GetSourceGroupOpsBackend().followTask(
         _group.get(), *task, [op](int32_t percent) { op->SetProgress(ProgressFromSyncPercent(percent)); },
         [this, exRef](Orv::TaskInfo* info, Zulat::MethodFault* fault) {
            OnDeltaSyncTaskComplete(exRef.get(), info, fault, false);
         });
      return TavError::NONE;
   }

   void OnDeltaSyncTaskComplete(StateExecutor* ex, Orv::TaskInfo* info, Zulat::MethodFault* fault, bool noTask)
   {
      _op->ClearCancelAction();
      // A lost sync is repeated from the same snapshot: the step back goes to 103, not 101, and
      // the specs still hold the id.
      if (!info && !noTask) {
         if (!ScheduleLostTaskRetry(ex,
                                    Kernix::ASPrint("WYD has crashed or has been disconnected for too long to "
                                                    "determine the delta sync status of group: '%1', retrying...",
                                                    Id()),
                                    MoveBackTo(ex, kStartDeltaSync)))
            Fail(ex, LostTaskError(fault));
         return;
      }
      TavError err = ErrorOfTask(info);
      // Errors with the OnSyncStart flag lead to a reconnect and another sync of the same
      // snapshot. FullSyncRequired is kept out even when it carries the flag, and goes on to the
      // retry or the abort below.
      if (err && err.HasFlag(TavErrorFlag::OnSyncStart) && !err.IsTavCode(TavErrorCode::FullSyncRequired)) {
         err.SetGroupID(Id());
         _group->WriteFailure(err, TavLogger::PolicyEngineLog(), Logger::LEVEL_ERROR);
         PolicyEngineLogLine(Logger::LEVEL_VERBOSE,
                             "Delta sync failed with a retriable error which requires the group to be reconnected");
         ex->TransitionTo(kReconnect);
         ContinueMachine(ex);
         return;
      }
      if (!err) {
         // Without a task or a result in it, a default-built result is processed. The group can
         // still turn down a sync whose task succeeded; its error then takes the same retry and
         // abort path as a task's.
         Service::SyncOp::TaskResult result;
         if (info && info->result)
            result = Service::SyncOp::TaskResult::FromNode(*info->result);
         err = _group->ProcessDeltaSyncResult(&result);
      }
      if (ScheduleStepRetry(ex, err, _group.get(), nullptr, "Delta sync failed, retrying...",
                            MoveBackTo(ex, kStartDeltaSync)))
         return;
      if (err)
         return AbortPath(ex, err);
      ContinueMachine(ex);
   }

   // ---- 105 ----
   TavError StartRetireStep(StateExecutor* ex)
   {
      // Neither this step nor StartRetire tests the cancel request: the sync has already
      // succeeded, and what is left is to retire its snapshot.
      ex->TransitionTo(kWaitRetire);
      ex->TransitionAsync();
      StartRetire(ex);
      return TavError::NONE;
   }

   void StartRetire(StateExecutor* ex)
   {
      Kernix::Ref<StateExecutor> exRef(ex);
      Kernix::Ref<DeltaSyncLro> op(_op);
      Service::RetireSnapshotOp record;
      TavError err;
      try {
         err = _group->StartRetireSnapshot(Data(ex)->specs.retire, record);
      } catch (const Kernix::Exception& e) {
         err = TavError::New(e);
         err.SetGroupID(Id()).Comment("Exception on delta sync start for group %1", Id());
      }
      _op->Queue([this, op, exRef, err, record]() mutable { OnStartRetireComplete(exRef.get(), err, record); });
   }

   void RetireRefused(StateExecutor* ex, TavError& err, const char* comment)
   {
      _op->SetAbortReason(kAbortServer);
      err.Comment(comment);
      // Logged here because the refusal goes neither into finalError nor to the executor, and
      // would otherwise leave no trace.
      err.PrintMessages(TavLogger::PolicyEngineLog(), Logger::LEVEL_ERROR);
      PolicyEngineLogLine(Logger::LEVEL_VERBOSE,
                          "Snapshot cannot be retired because of a disk set mismatch, it will be cancelled instead");
      // The replica itself is not failed: a successful cancel ends it well.
      ex->TransitionTo(kCancelSnapshot);
      ContinueMachine(ex);
   }

   void OnStartRetireComplete(StateExecutor* ex, TavError err, const Service::RetireSnapshotOp& record)
   {
      Kernix::Ref<StateExecutor> exRef(ex);
      if (ScheduleStepRetry(ex, err, _group.get(), "While trying to start retire snapshot",
                            Kernix::ASPrint("Failed to start retire snapshot for group '%1', retrying...", Id()),
                            [this, exRef] { StartRetire(exRef.get()); }))
         return;
      // Tested before the general error: a required cancel goes on to the cancel step, while other
      // refusals fail the replica.
      if (err.IsTavCode(TavErrorCode::CancelRequired))
         return RetireRefused(ex, err, "While trying to start retire snapshot");
      if (err)
         return Fail(ex, err);
      Data(ex)->retireOp = record;
      ContinueMachine(ex);
   }

   // ---- 106 ----
   TavError WaitRetireStep(StateExecutor* ex)
   {
      ex->TransitionTo(kComplete);
      ex->TransitionAsync();
      Kernix::Ref<Zulat::MoRef> task = Data(ex)->retireOp.task;
      Kernix::Ref<StateExecutor> exRef(ex);
      if (!task) {
         OnRetireTaskComplete(ex, nullptr, nullptr, true);
         return TavError::NONE;
      }
      // No cancel action is set for this task, in contrast to the snapshot and sync tasks.
      GetSourceGroupOpsBackend().followTask(_group.get(), *task, nullptr,
                                            [this, exRef](Orv::TaskInfo* info, Zulat::MethodFault* fault) {
                                               OnRetireTaskComplete(exRef.get(), info, fault, false);
                                            });
      return TavError::NONE;
   }

   void OnRetireTaskComplete(StateExecutor* ex, Orv::TaskInfo* info, Zulat::MethodFault* fault, bool noTask)
   {
      if (!info && !noTask) {
         if (!ScheduleLostTaskRetry(ex,
                                    Kernix::ASPrint("WYD has crashed or has been disconnected for too long to "
                                                    "determine the retire snapshot status of group: '%1', retrying...",
                                                    Id()),
                                    MoveBackTo(ex, kStartRetire)))
            Fail(ex, LostTaskError(fault));
         return;
      }
      TavError err = ErrorOfTask(info);
      // The group hears only of a retire that succeeded; a failed one may be started again from
      // 105 with the same spec.
      if (!err)
         _group->OnSnapshotRetired();
      if (ScheduleStepRetry(ex, err, _group.get(), nullptr, "Retire snapshot failed, retrying...",
                            MoveBackTo(ex, kStartRetire)))
         return;
      if (err.IsTavCode(TavErrorCode::CancelRequired))
         return RetireRefused(ex, err, "While retiring snapshot");
      if (err)
         return Fail(ex, err);
      ContinueMachine(ex);
   }

   // ---- 107 ----
   TavError CancelSnapshotStep(StateExecutor* ex)
   {
      // Here the error state is just the way to kComplete: after a successful cancel Error is not
      // called, and finalError alone tells the result. If the cancel fails, its own error goes to
      // the executor.
      ex->TransitionTo(StateExecutor::kError);
      ex->TransitionAsync();
      Kernix::Ref<StateExecutor> exRef(ex);
      Kernix::Ref<DeltaSyncLro> op(_op);
      Kernix::Ref<CancelSnapshotLro> child(
         new CancelSnapshotLro(_group.get(), [this, op, exRef](TavServer::TavLro* done) {
            TavError err = done->GetResult().error;
            if (!err) {
               // Event and group update follow only a cancel that succeeded. The reason is read at
               // this moment, so the event shows the last one set.
               std::vector<std::pair<std::string, std::string>> args = {
                  {"reason", DeltaAbortReasonText(_op->GetAbortReason())}};
               _group->PostEvent("tav.primary.DeltaAbortedEvent", static_cast<int>(_op->Origin()), nullptr, &args);
               _group->OnSnapshotCancelled();
            } else {
               exRef->Error(err);
            }
            ContinueMachine(exRef.get());
         }));
      (void)child->Run();
      return TavError::NONE;
   }

   // ---- 108 ----
   // Before the snapshot (connectFirst) there is nothing to cancel: a
   // failure ends the replica, a success takes the snapshot.
   TavError ReconnectStep(StateExecutor* ex)
   {
      // Copied before the child starts, because the completion resets connectFirst and still has
      // to know which case it serves.
      const bool first = Data(ex)->connectFirst;
      if (_op->IsCancelRequested()) {
         if (first)
            return CanceledByUser();
         Data(ex)->finalError = CanceledByUser();
         ex->TransitionTo(kCancelSnapshot);
         return TavError::NONE;
      }
      // Before the snapshot the way leads to 101, in mid-sync to 103, where the existing snapshot
      // is synced again. The completion overrides this on failure.
      ex->TransitionTo(first ? kStartSnapshot : kStartDeltaSync);
      ex->TransitionAsync();
      Kernix::Ref<StateExecutor> exRef(ex);
      Kernix::Ref<DeltaSyncLro> op(_op);
      Kernix::Ref<ReconnectGroupLro> child(
         new ReconnectGroupLro(_group.get(), [this, op, exRef, first](TavServer::TavLro* done) {
            // Cleared first: the action holds the child, whose callback holds this operation, and
            // clearing it breaks that ring.
            _op->ClearCancelAction();
            TavError err = done->GetResult().error;
            DeltaSyncData* d = Data(exRef.get());
            d->connectFirst = false;
            // Set after a reconnect in mid-sync too, where it has no effect, since no step from
            // 103 on leads back to 101.
            d->justConnected = !err;
            if (err && first) {
               exRef->Error(err);
            } else if (err) {
               _op->SetAbortReason(kAbortServer);
               d->finalError = err;
               exRef->TransitionTo(kCancelSnapshot);
            }
            ContinueMachine(exRef.get());
         }));
      Kernix::Ref<ReconnectGroupLro> childRef = child;
      // Passes a cancel of the replica on to the child; the child's outcome then comes back
      // through the callback above.
      _op->SetCancelAction([childRef] { childRef->Cancel(); });
      (void)child->Run();
      return TavError::NONE;
   }

   // ---- 109 ----
   TavError CompleteStep(StateExecutor* ex)
   {
      // Copied out before Finish, so the result does not depend on the state data outlasting the
      // operation.
      TavError finalError = Data(ex)->finalError;
      _op->SetProgress(100);
      _op->Finish(finalError);
      return TavError::NONE;
   }

   // Reached after an error and also after a successful cancel. It adds nothing of its own and
   // leads to the one step that finishes the operation.
   TavError ErrorStep(StateExecutor* ex)
   {
      ex->TransitionTo(kComplete);
      return TavError::NONE;
   }

   static const StateExecutor::StateTable<Steps> kStates;

private:
   Kernix::Ref<DeltaSyncLro> _op;
   Kernix::Ref<SourceReplicationGroup> _group;
};

DeltaSyncLro::DeltaSyncLro(SourceReplicationGroup* group, const Kernix::Optional<std::string>& label,
                           EventOrigin origin, DoneCallback done)
   : ReplicationGroupLro(group, origin, std::move(done)),
     _label(label)
{
   // The label is kept twice: the copy in the data goes into the snapshot, while _label lets
   // GetSyncTaskInfo answer without the executor's state.
   Kernix::Ref<DeltaSyncData> data(new DeltaSyncData());
   data->label = label;
   CreateExecutor(StateExecutor::kDeltaSync, "ds-" + GroupIdText(),
                  origin == EventOrigin::Scheduler ? kDeltaSyncRetryUnlimited : kDeltaSyncRetry, true, false, data);
}

void DeltaSyncLro::Abort(uint32_t reason)
{
   // The reason is stored before the cancel is requested, so a step that sees the request also
   // finds the reason.
   SetAbortReason(reason);
   Cancel();
}

// The lock covers callers of Abort on one side and the steps on the other; the last writer wins.
void DeltaSyncLro::SetAbortReason(uint32_t reason)
{
   std::lock_guard<std::mutex> g(_cancelLock);
   _abortReason = reason;
}

uint32_t DeltaSyncLro::GetAbortReason()
{
   std::lock_guard<std::mutex> g(_cancelLock);
   return _abortReason;
}

// Either field may stay unset: the task when the operation has none, the image id when the replica
// has no label.
Kernix::Ref<Tav::Replica::TavManager::SyncTaskInfo> DeltaSyncLro::GetSyncTaskInfo()
{
   Kernix::Ref<Tav::Replica::TavManager::SyncTaskInfo> info(new Tav::Replica::TavManager::SyncTaskInfo());
   if (Kernix::Ref<TavServer::LroTask> task = GetTask())
      info->task = task->GetTaskRef();
   if (_label.IsSet())
      info->imageId = _label;
   return info;
}

// The state named first is where a replica starts. A state used with TransitionTo needs its row
// here, since this table is what ties states to handlers.
constinit const StateExecutor::StateTable<DeltaSyncLro::Steps> DeltaSyncLro::Steps::kStates{
   kStartSnapshot,
   {
      {kStartSnapshot, "kStartSnapshot", &DeltaSyncLro::Steps::StartSnapshotStep},
      {kWaitSnapshot, "kWaitSnapshot", &DeltaSyncLro::Steps::WaitSnapshotStep},
      {kStartDeltaSync, "kStartDeltaSync", &DeltaSyncLro::Steps::StartDeltaSyncStep},
      {kWaitDeltaSync, "kWaitDeltaSync", &DeltaSyncLro::Steps::WaitDeltaSyncStep},
      {kStartRetire, "kStartRetire", &DeltaSyncLro::Steps::StartRetireStep},
      {kWaitRetire, "kWaitRetire", &DeltaSyncLro::Steps::WaitRetireStep},
      {kCancelSnapshot, "kCancelSnapshot", &DeltaSyncLro::Steps::CancelSnapshotStep},
      {kReconnect, "kReconnect", &DeltaSyncLro::Steps::ReconnectStep},
      {kComplete, "kComplete", &DeltaSyncLro::Steps::CompleteStep},
      {StateExecutor::kError, &DeltaSyncLro::Steps::ErrorStep},
   }};

void DeltaSyncLro::DoAsyncWork() { Steps::kStates.Start(Executor().get(), std::make_shared<Steps>(this)); }

} // namespace Tav::PolicyEngine

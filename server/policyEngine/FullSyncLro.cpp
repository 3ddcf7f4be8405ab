#include "server/policyEngine/FullSyncLro.h"

#include <algorithm>
#include <memory>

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

enum State : int {
   kStartFullSync = 101,
   kWaitFullSync = 102,
   kComplete = 103,
   kReconnect = 104,
   kCancelSnapshot = 105,
};

const ::Retry::Spec kFullSyncRetry = {"Full sync retry", 1000000, 300000000, 30000000, 0, 20, true};
const ::Retry::Spec kFullSyncRetryUnlimited = {"Full sync retry", 1000000, 0, 30000000, 0, 20, true};

class FullSyncData : public StateExecutor::StateData {
public:
   TavError Validate(StateExecutor*) override { return TavError::NONE; }
   void Complete(StateExecutor*) override {}
   Service::SyncOp syncOp;
   // The group has just been connected: the next start asks the daemon
   // whatever the transport says, so connecting never loops.
   bool justConnected = false;
};

} // namespace

class FullSyncLro::Steps {
public:
   explicit Steps(FullSyncLro* op)
      : _op(op),
        _group(op->Group())
   {}

   FullSyncData* Data(StateExecutor* ex) { return static_cast<FullSyncData*>(ex->GetStateData().get()); }
   const std::string& Id() const { return _op->GroupIdText(); }
   bool FromSystem() const { return _op->Origin() == EventOrigin::System; }

   void Fail(StateExecutor* ex, const TavError& err)
   {
      ex->Error(err);
      ContinueMachine(ex);
   }

   // A full sync the system asked for gives up on nothing.
   void SystemRule(TavError& err)
   {
      if (err && FromSystem())
         err.SetFlag(TavErrorFlag::Retriable);
   }

   TavError StartFullSyncStep(StateExecutor* ex)
   {
      if (_op->IsCancelRequested())
         return CanceledByUser();
      // A group without a connection to its target is connected first:
      // its sync would fail, and nothing else connects a group while one
      // of its operations runs.
      if (!Data(ex)->justConnected && GroupNeedsConnecting(_group.get())) {
         PolicyEngineLogLine(Logger::LEVEL_INFO,
                             Kernix::ASPrint("Group '%1' has no connection to its target; connecting it before the "
                                             "full sync",
                                             Id()));
         ex->TransitionTo(kReconnect);
         return TavError::NONE;
      }
      Data(ex)->justConnected = false;
      ex->TransitionTo(kWaitFullSync);
      ex->TransitionAsync();
      StartFullSync(ex);
      return TavError::NONE;
   }

   void StartFullSync(StateExecutor* ex)
   {
      Kernix::Ref<StateExecutor> exRef(ex);
      Kernix::Ref<FullSyncLro> op(_op);
      if (_op->IsCancelRequested()) {
         _op->Queue([this, op, exRef] { Fail(exRef.get(), CanceledByUser()); });
         return;
      }
      _group->SetState(GROUP_STATE_NONE);
      Service::SyncOp record;
      TavError err = _group->StartFullSync(_op->_fromServer, record);
      _op->Queue([this, op, exRef, err, record]() mutable { OnStartFullSyncComplete(exRef.get(), err, record); });
   }

   void OnStartFullSyncComplete(StateExecutor* ex, TavError err, const Service::SyncOp& record)
   {
      if (err.IsTavCode(TavErrorCode::GroupBeingDestroyed))
         return Fail(ex, err);
      SystemRule(err);
      Kernix::Ref<StateExecutor> exRef(ex);
      if (ScheduleStepRetry(ex, err, _group.get(), "While trying to start full sync",
                            Kernix::ASPrint("Failed to start full sync for group '%1', retrying...", Id()),
                            [this, exRef] { StartFullSync(exRef.get()); }))
         return;
      if (err)
         return Fail(ex, err);
      if (!record.task) {
         // Nothing to synchronise.
         ex->TransitionTo(kComplete);
         ContinueMachine(ex);
         return;
      }
      Data(ex)->syncOp = record;
      ContinueMachine(ex);
   }

   TavError WaitFullSyncStep(StateExecutor* ex)
   {
      ex->TransitionTo(kComplete);
      ex->TransitionAsync();
      Kernix::Ref<Zulat::MoRef> task = Data(ex)->syncOp.task;
      Kernix::Ref<StateExecutor> exRef(ex);
      Kernix::Ref<FullSyncLro> op(_op);
      _op->SetCancelTaskAction(task);
      GetSourceGroupOpsBackend().followTask(
         _group.get(), *task,
         [op](int32_t percent) { op->SetProgress(static_cast<uint32_t>(std::clamp<int32_t>(percent, 0, 100))); },
         [this, exRef](Orv::TaskInfo* info, Zulat::MethodFault* fault) {
            OnFullSyncTaskComplete(exRef.get(), info, fault);
         });
      return TavError::NONE;
   }

   void OnFullSyncTaskComplete(StateExecutor* ex, Orv::TaskInfo* info, Zulat::MethodFault* fault)
   {
      _op->ClearCancelAction();
      if (!info) {
         if (!ScheduleLostTaskRetry(ex,
                                    Kernix::ASPrint("WYD has crashed or has been disconnected for too long to "
                                                    "determine the the full sync status of group: '%1', retrying...",
                                                    Id()),
                                    MoveBackTo(ex, kStartFullSync)))
            Fail(ex, TavServer::WydErrorFromFault(fault));
         return;
      }
      TavError err;
      if (info->state == Orv::TaskInfo::error) {
         err = TavServer::WydErrorFromFault(info->fault.get());
         if (err.HasFlag(TavErrorFlag::OnSyncStart)) {
            err.SetGroupID(Id());
            _group->WriteFailure(err, TavLogger::PolicyEngineLog(), Logger::LEVEL_ERROR);
            PolicyEngineLogLine(Logger::LEVEL_VERBOSE,
                                "Full sync failed with a retriable error which requires the group to be reconnected");
            ex->TransitionTo(kReconnect);
            ContinueMachine(ex);
            return;
         }
      } else {
         Service::SyncOp::TaskResult result;
         if (info->result)
            result = Service::SyncOp::TaskResult::FromNode(*info->result);
         err = _group->ProcessFullSyncResult(&result);
      }
      if (err.IsTavCode(TavErrorCode::SnapshotExists)) {
         _group->SetActiveSnapshot(err.GetPrimitiveArgument<std::string>(TavErrorArg::kId).value_or(""));
         ex->TransitionTo(kCancelSnapshot);
         ContinueMachine(ex);
         return;
      }
      SystemRule(err);
      if (ScheduleStepRetry(ex, err, _group.get(), nullptr, "Full sync failed, retrying...",
                            MoveBackTo(ex, kStartFullSync)))
         return;
      if (err)
         return Fail(ex, err);
      ContinueMachine(ex);
   }

   TavError ReconnectStep(StateExecutor* ex)
   {
      if (_op->IsCancelRequested())
         return CanceledByUser();
      ex->TransitionTo(kStartFullSync);
      ex->TransitionAsync();
      Kernix::Ref<StateExecutor> exRef(ex);
      Kernix::Ref<FullSyncLro> op(_op);
      Kernix::Ref<ReconnectGroupLro> child(
         new ReconnectGroupLro(_group.get(), [this, op, exRef](TavServer::TavLro* done) {
            op->ClearCancelAction();
            TavError err = done->GetResult().error;
            Data(exRef.get())->justConnected = !err;
            if (err)
               exRef->Error(err);
            ContinueMachine(exRef.get());
         }));
      Kernix::Ref<ReconnectGroupLro> childRef = child;
      _op->SetCancelAction([childRef] { childRef->Cancel(); });
      (void)child->Run();
      return TavError::NONE;
   }

   TavError CancelSnapshotStep(StateExecutor* ex)
   {
      ex->TransitionTo(kStartFullSync);
      ex->TransitionAsync();
      Kernix::Ref<StateExecutor> exRef(ex);
      Kernix::Ref<FullSyncLro> op(_op);
      // Whatever the cancel gives, the full sync starts again. A cancel that
      // failed leaves the snapshot, which the daemon would report again at
      // once: the next start waits a second, as a refused task cancel does,
      // instead of asking in a loop.
      Kernix::Ref<CancelSnapshotLro> child(new CancelSnapshotLro(_group.get(), [exRef, op](TavServer::TavLro* done) {
         if (done->GetResult().error)
            op->QueueAfter([exRef] { ContinueMachine(exRef.get()); }, 1000000);
         else
            ContinueMachine(exRef.get());
      }));
      (void)child->Run();
      return TavError::NONE;
   }

   TavError CompleteStep(StateExecutor*)
   {
      _op->Finish();
      return TavError::NONE;
   }

   TavError ErrorStep(StateExecutor* ex)
   {
      ex->TransitionTo(kComplete);
      return TavError::NONE;
   }

   static const StateExecutor::StateTable<Steps> kStates;

private:
   Kernix::Ref<FullSyncLro> _op;
   Kernix::Ref<SourceReplicationGroup> _group;
};

FullSyncLro::FullSyncLro(SourceReplicationGroup* group, bool fromServer, DoneCallback done)
   : ReplicationGroupLro(group, fromServer ? EventOrigin::Server : EventOrigin::System, std::move(done)),
     _fromServer(fromServer)
{
   CreateExecutor(StateExecutor::kFullSync, "fs-" + GroupIdText(),
                  fromServer ? kFullSyncRetry : kFullSyncRetryUnlimited, true, false,
                  Kernix::Ref<StateExecutor::StateData>(new FullSyncData()));
}

Kernix::Ref<Tav::Replica::TavManager::SyncTaskInfo> FullSyncLro::GetSyncTaskInfo()
{
   Kernix::Ref<Tav::Replica::TavManager::SyncTaskInfo> info(new Tav::Replica::TavManager::SyncTaskInfo());
   if (Kernix::Ref<TavServer::LroTask> task = GetTask())
      info->task = task->GetTaskRef();
   return info;
}

constinit const StateExecutor::StateTable<FullSyncLro::Steps> FullSyncLro::Steps::kStates{
   kStartFullSync,
   {
      {kStartFullSync, "kStartFullSync", &FullSyncLro::Steps::StartFullSyncStep},
      {kWaitFullSync, "kWaitFullSync", &FullSyncLro::Steps::WaitFullSyncStep},
      {kComplete, "kComplete", &FullSyncLro::Steps::CompleteStep},
      {kReconnect, "kReconnect", &FullSyncLro::Steps::ReconnectStep},
      {kCancelSnapshot, "kCancelSnapshot", &FullSyncLro::Steps::CancelSnapshotStep},
      {StateExecutor::kError, &FullSyncLro::Steps::ErrorStep},
   }};

void FullSyncLro::DoAsyncWork() { Steps::kStates.Start(Executor().get(), std::make_shared<Steps>(this)); }

} // namespace Tav::PolicyEngine

#include "server/policyEngine/CancelSnapshotLro.h"

#include "server/host/WydConnection.h"
#include "server/policyEngine/SourceReplicationGroup.h"
#include "shared/TavUUID.h"

namespace Tav::PolicyEngine {

namespace {

enum State : int { kCancelSnapshot = 101, kComplete = 102 };

const ::Retry::Spec kCancelSnapshotRetry = {"Cancel snapshot retry", 1000000, 300000000, 30000000, 0, 20, false};

class CancelSnapshotData : public StateExecutor::StateData {
public:
   explicit CancelSnapshotData(SourceReplicationGroup* g)
      : group(g)
   {}
   TavError Validate(StateExecutor*) override { return TavError::NONE; }
   void Complete(StateExecutor*) override {}
   Kernix::Ref<SourceReplicationGroup> group;
   Uq::ProtectionService::CancelSnapshotOp cancelOp;
};

TavServer::LroTarget TargetOf(SourceReplicationGroup* group)
{
   Tav_UUID id;
   TavError err = StringToGroupID(group->GetGroupId(), id);
   if (err)
      err.ThrowZulatExc();
   return TavServer::LroTarget::Group(id);
}

} // namespace

CancelSnapshotLro::CancelSnapshotLro(SourceReplicationGroup* group, DoneCallback done)
   : TavAsyncLro(false, TargetOf(group), kNoProgressEventsSec, TavWorkQueue::RepSchedulerQueue, std::move(done)),
     _group(group)
{
   Kernix::Ref<Kernix::System::WorkQueue> queue;
   new TavWorkQueueProxy(queue, TavWorkQueue::RepSchedulerQueue, true);
   _executor =
      StateExecutor::Create(StateExecutor::kDeltaSync, "rcs-" + group->GetGroupId(), kCancelSnapshotRetry, queue.get());
   _executor->SetStateData(Kernix::Ref<StateExecutor::StateData>(new CancelSnapshotData(group)));
   StateExecutor::LogContext items = StateExecutor::CallerLogContext();
   items["groupID"] = group->GetGroupId();
   _executor->SetLogContext(items);
}

CancelSnapshotLro::~CancelSnapshotLro() = default;

Kernix::Ref<StateExecutor> CancelSnapshotLro::Executor()
{
   std::lock_guard<std::mutex> g(_lock);
   return _executor;
}

constinit const StateExecutor::StateTable<CancelSnapshotLro> CancelSnapshotLro::kStates{
   kCancelSnapshot,
   {
      {kCancelSnapshot, "kCancelSnapshot", &CancelSnapshotLro::CancelSnapshotStep},
      {StateExecutor::kError, &CancelSnapshotLro::ErrorStep},
      {kComplete, "kComplete", &CancelSnapshotLro::CompleteStep},
   }};

void CancelSnapshotLro::DoAsyncWork() { kStates.Start(Executor().get(), Kernix::Ref<CancelSnapshotLro>(this)); }

TavError CancelSnapshotLro::CancelSnapshotStep(StateExecutor* ex)
{
   Kernix::Ref<SourceReplicationGroup> group = _group;
   auto* data = static_cast<CancelSnapshotData*>(ex->GetStateData().get());
   TavError err = group->CancelActiveSnapshot(data->cancelOp);
   Kernix::Ref<StateExecutor> exRef(ex);
   if (err && err.HasFlag(TavErrorFlag::Retriable)) {
      const int waiting = ex->GetActiveState();
      if (!ex->Retry("", [exRef, waiting](const std::string&, const std::string&) {
             exRef->TransitionTo(kCancelSnapshot);
             exRef->TransitionNotify(waiting);
          }))
         return err;
      ex->TransitionAsync();
      return TavError::NONE;
   }
   if (err)
      return err;
   ex->TransitionAsync();
   if (!data->cancelOp.task) {
      ex->TransitionTo(kComplete);
      ContinueMachine(ex);
      return TavError::NONE;
   }
   GetSourceGroupOpsBackend().followTask(
      group.get(), *data->cancelOp.task, nullptr, [exRef](Orv::TaskInfo* info, Zulat::MethodFault*) {
         if (!info) {
            exRef->TransitionTo(kCancelSnapshot);
         } else if (info->state == Orv::TaskInfo::error) {
            TavError taskErr = TavServer::WydErrorFromFault(info->fault.get());
            if (taskErr.IsTavCode(TavErrorCode::TaskInProgress) || taskErr.IsTavCode(TavErrorCode::DbObjectNotFound))
               exRef->TransitionTo(kComplete);
            else
               exRef->Error(taskErr);
         } else {
            exRef->TransitionTo(kComplete);
         }
         ContinueMachine(exRef.get());
      });
   return TavError::NONE;
}

TavError CancelSnapshotLro::ErrorStep(StateExecutor* ex)
{
   ex->TransitionTo(kComplete);
   return TavError::NONE;
}

TavError CancelSnapshotLro::CompleteStep(StateExecutor* ex)
{
   ex->Terminate();
   Complete(TavServer::LroResult(ex->GetStatus()));
   return TavError::NONE;
}

void CancelSnapshotLro::OnCompleted()
{
   Kernix::Ref<StateExecutor> ex;
   {
      std::lock_guard<std::mutex> g(_lock);
      ex.swap(_executor);
   }
   if (ex)
      ex->SetStateData(Kernix::Ref<StateExecutor::StateData>());
}

} // namespace Tav::PolicyEngine

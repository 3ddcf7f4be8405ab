/*
 * Runs the cancel of a group's active snapshot as a small state machine: one step sends the cancel
 * and follows its task, another reports the result. The task's completion picks the next state, so
 * a lost task leads back to the sending step and a finished one to the end. The operation holds
 * its executor, whose handlers hold the steps, which hold the operation; OnCompleted breaks that
 * ring.
 */
#include "server/policyEngine/CancelSnapshotLro.h"

#include <memory>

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

// An id that does not parse raises here, in the constructor's base initializer, so no operation
// comes into being for it.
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

// Hands out a counted reference taken under the lock, so the caller's executor stays alive even if
// OnCompleted gives it up meanwhile.
Kernix::Ref<StateExecutor> CancelSnapshotLro::Executor()
{
   std::lock_guard<std::mutex> g(_lock);
   return _executor;
}

// The cancel's steps, which the executor's handlers hold, and with them the
// operation.
class CancelSnapshotLro::Steps {
public:
   explicit Steps(CancelSnapshotLro* op)
      : self(op),
        group(op->_group)
   {}

   TavError CancelSnapshotStep(StateExecutor* ex)
   {
      auto* data = static_cast<CancelSnapshotData*>(ex->GetStateData().get());
      TavError err = group->CancelActiveSnapshot(data->cancelOp);
      Kernix::Ref<StateExecutor> exRef(ex);
      if (err && err.HasFlag(TavErrorFlag::Retriable)) {
         // Read now, while this step is the active one; the retry's callback runs later and needs
         // to notify the state that was left waiting.
         const int waiting = ex->GetActiveState();
         // When no retry is granted, the refusal itself becomes the step's error.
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
      // Without a task there is nothing to wait for, and the cancel counts as done at once.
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

   TavError ErrorStep(StateExecutor* ex)
   {
      // The error stays in the executor's status, from which CompleteStep builds the result.
      ex->TransitionTo(kComplete);
      return TavError::NONE;
   }

   TavError CompleteStep(StateExecutor* ex)
   {
      ex->Terminate();
      self->Complete(TavServer::LroResult(ex->GetStatus()));
      return TavError::NONE;
   }

   static const StateExecutor::StateTable<Steps> kStates;

   const Kernix::Ref<CancelSnapshotLro> self;
   const Kernix::Ref<SourceReplicationGroup> group;
};

// The table is constant and shared by all operations; what differs is the Steps object given to
// Start. The state named first is the starting one.
constinit const StateExecutor::StateTable<CancelSnapshotLro::Steps> CancelSnapshotLro::Steps::kStates{
   kCancelSnapshot,
   {
      {kCancelSnapshot, "kCancelSnapshot", &Steps::CancelSnapshotStep},
      {StateExecutor::kError, &Steps::ErrorStep},
      {kComplete, "kComplete", &Steps::CompleteStep},
   }};

void CancelSnapshotLro::DoAsyncWork() { Steps::kStates.Start(Executor().get(), std::make_shared<Steps>(this)); }

void CancelSnapshotLro::OnCompleted()
{
   Kernix::Ref<StateExecutor> ex;
   {
      // Only the swap happens under the lock. The state data, and with it the data's group
      // reference, is dropped after the lock is released.
      std::lock_guard<std::mutex> g(_lock);
      ex.swap(_executor);
   }
   if (ex)
      ex->SetStateData(Kernix::Ref<StateExecutor::StateData>());
}

} // namespace Tav::PolicyEngine

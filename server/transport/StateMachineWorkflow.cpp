/*
 * Holds the state that must outlive Run: a reference to the workflow itself, the completion and
 * the executor. Keep sets them before the machine starts, and Finish gives up the first two.
 */
#include "server/transport/StateMachineWorkflow.h"

#include "shared/JoinableItem.h"

namespace TavTransport {

void StateMachineWorkflow::Keep(Completion completion, const Kernix::Ref<StateExecutor>& ex,
                                StateExecutor::StateData* ctx, const std::string& groupId)
{
   _self = Kernix::Ref<SyncWorkflow>(this);
   _completion = std::move(completion);
   ex->SetStateData(Kernix::Ref<StateExecutor::StateData>(ctx));
   StateExecutor::LogContext items = StateExecutor::CallerLogContext();
   items["groupID"] = groupId;
   ex->SetLogContext(items);
   std::lock_guard<std::mutex> g(_lock);
   _executor = ex;
}

void StateMachineWorkflow::Cancel(TavError error)
{
   Kernix::Ref<StateExecutor> ex;
   {
      std::lock_guard<std::mutex> g(_lock);
      ex = _executor;
   }
   // The call is made outside the lock, on a local reference, so code it triggers can take _lock
   // again.
   if (ex) {
      ex->Cancel(error);
   }
}

void StateMachineWorkflow::Finish(TavError status, Kernix::Ref<KvMap> results)
{
   Completion completion = std::move(_completion);
   // Moving the self-reference out ends the ownership cycle; the work item now keeps the workflow
   // alive until the completion returns.
   Kernix::Ref<SyncWorkflow> self = std::move(_self);
   ScheduleJoinableFunc([self, completion, status, results] { completion(status, *results); });
}

} // namespace TavTransport

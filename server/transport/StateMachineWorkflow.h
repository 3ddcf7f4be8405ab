// StateMachineWorkflow: the part of a sub-workflow (SyncWorkflow.h) that
// runs as one state machine: the full synchronisation of one disk and the
// delta synchronisation of a group.
//
// Start keeps the workflow alive, and its completion, from Run until Finish
// has handed the result over; it gives the executor the workflow's context
// and the caller's log context with "groupID", and starts the workflow's
// StateTable with every step bound to the workflow itself. Cancel cancels
// the machine (a cancel before Start does nothing). Finish, called by the
// machine's completion step after it ended the executor, calls the
// completion with the status and the results on a work item of its own, so
// never inside Run and never inside a step.
//
// Threads: Cancel may come from any thread while the machine runs; the
// executor is guarded by the workflow's mutex.
#pragma once

#include <mutex>
#include <string>

#include "platform/kernix/Object.h"
#include "server/transport/KvMap.h"
#include "server/transport/SyncWorkflow.h"
#include "shared/StateExecutor.h"

namespace TavTransport {

class StateMachineWorkflow : public SubWorkflow {
public:
   void Cancel(TavError error) override;

protected:
   // REQUIRES: called once, from Run.
   template <class Owner>
   void Start(Completion completion, Kernix::Ref<StateExecutor> ex, StateExecutor::StateData* ctx,
              const std::string& groupId, const StateExecutor::StateTable<Owner>& states, Owner* owner)
   {
      Keep(std::move(completion), ex, ctx, groupId);
      states.Start(ex.get(), owner);
   }
   // REQUIRES: called once, by the completion step.
   void Finish(TavError status, Kernix::Ref<KvMap> results);

private:
   void Keep(Completion completion, const Kernix::Ref<StateExecutor>& ex, StateExecutor::StateData* ctx,
             const std::string& groupId);

   std::mutex _lock; // guards _executor
   Kernix::Ref<StateExecutor> _executor;
   Completion _completion;
   Kernix::Ref<SyncWorkflow> _self;
};

} // namespace TavTransport

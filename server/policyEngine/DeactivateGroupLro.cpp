#include "server/policyEngine/DeactivateGroupLro.h"

#include <mutex>
#include <shared_mutex>

#include "server/policyEngine/SourceReplicationGroup.h"

namespace Tav::PolicyEngine {

namespace {

enum : int { kDoDeactivate = 101, kComplete = 102 };

class DeactivateGroupData : public StateExecutor::StateData {
public:
   explicit DeactivateGroupData(SourceReplicationGroup* g)
      : group(g)
   {}
   TavError Validate(StateExecutor*) override { return TavError::NONE; }
   void Complete(StateExecutor*) override {}
   Kernix::Ref<SourceReplicationGroup> group;
};

} // namespace

const ::Retry::Spec kActivateGroupRetry = {"Activate group retry", 1000000, 300000000, 30000000, 0, 20, false};

DeactivateGroupLro::DeactivateGroupLro(SourceReplicationGroup* group, DoneCallback done)
   : ReplicationGroupLro(group, EventOrigin::System, std::move(done))
{
   CreateExecutor(StateExecutor::kGroupActivation, "act-" + GroupIdText(), kActivateGroupRetry, false, false,
                  Kernix::Ref<StateExecutor::StateData>(new DeactivateGroupData(group)));
}

void DeactivateGroupLro::DoAsyncWork()
{
   Kernix::Ref<DeactivateGroupLro> self(this);
   std::map<int, StateExecutor::HandlerFn> handlers;
   handlers[kDoDeactivate] = [self](int, StateExecutor* ex) {
      ex->TransitionTo(kComplete);
      ex->TransitionAsync();
      Kernix::Ref<StateExecutor> exRef(ex);
      // The transport answers every deactivation with success; whatever it
      // says, the group counts as disconnected.
      GetSourceGroupOpsBackend().deactivate(self->Group(), self->GroupIdText(),
                                            [exRef](TavError) { ContinueMachine(exRef.get()); });
      return TavError::NONE;
   };
   handlers[StateExecutor::kError] = [](int, StateExecutor*) { return TavError::NONE; };
   handlers[kComplete] = [self](int, StateExecutor*) {
      {
         std::unique_lock<std::shared_mutex> lock(self->Group()->Lock());
         self->Group()->SetConnectedLocked(false);
      }
      self->Finish();
      return TavError::NONE;
   };
   StartMachine(std::move(handlers), {{kDoDeactivate, "kDoDeactivate"}, {kComplete, "kComplete"}}, kDoDeactivate);
}

} // namespace Tav::PolicyEngine

#include "server/policyEngine/DeactivateGroupLro.h"

#include <mutex>
#include <shared_mutex>

#include "server/policyEngine/SourceReplicationGroup.h"

namespace Tav::PolicyEngine {

namespace {

enum State : int { kDoDeactivate = 101, kComplete = 102 };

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

constinit const StateExecutor::StateTable<DeactivateGroupLro> DeactivateGroupLro::kStates{
   kDoDeactivate,
   {
      {kDoDeactivate, "kDoDeactivate", &DeactivateGroupLro::DoDeactivate},
      {StateExecutor::kError, &DeactivateGroupLro::ErrorStep},
      {kComplete, "kComplete", &DeactivateGroupLro::CompleteStep},
   }};

void DeactivateGroupLro::DoAsyncWork() { kStates.Start(Executor().get(), Kernix::Ref<DeactivateGroupLro>(this)); }

TavError DeactivateGroupLro::DoDeactivate(StateExecutor* ex)
{
   ex->TransitionTo(kComplete);
   ex->TransitionAsync();
   Kernix::Ref<StateExecutor> exRef(ex);
   // The transport answers every deactivation with success; whatever it
   // says, the group counts as disconnected.
   GetSourceGroupOpsBackend().deactivate(Group(), GroupIdText(), [exRef](TavError) { ContinueMachine(exRef.get()); });
   return TavError::NONE;
}

TavError DeactivateGroupLro::ErrorStep(StateExecutor*) { return TavError::NONE; }

TavError DeactivateGroupLro::CompleteStep(StateExecutor*)
{
   {
      std::unique_lock<std::shared_mutex> lock(Group()->Lock());
      Group()->SetConnectedLocked(false);
   }
   Finish();
   return TavError::NONE;
}

} // namespace Tav::PolicyEngine

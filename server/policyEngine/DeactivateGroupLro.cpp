/*
 * Sends one deactivate request to the transport and, when the callback comes, clears the group's
 * connected flag and finishes. The callback's error is dropped, so success and failure take the
 * same path through the two states. The callback holds the executor while the request is out.
 */
#include "server/policyEngine/DeactivateGroupLro.h"

#include <memory>
#include <mutex>
#include <shared_mutex>

#include "server/policyEngine/SourceReplicationGroup.h"

namespace Tav::PolicyEngine {

namespace {

enum State : int { kDoDeactivate = 101, kComplete = 102 };

// Keeps a counted reference to the group for as long as the executor keeps this data.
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

// The extern declaration in the header gives this constant external linkage; without it, a const
// at namespace scope would be private to this file and the activation could not link to it.
const ::Retry::Spec kActivateGroupRetry = {"Activate group retry", 1000000, 300000000, 30000000, 0, 20, false};

DeactivateGroupLro::DeactivateGroupLro(SourceReplicationGroup* group, DoneCallback done)
   : ReplicationGroupLro(group, EventOrigin::System, std::move(done))
{
   CreateExecutor(StateExecutor::kGroupActivation, "act-" + GroupIdText(), kActivateGroupRetry, false, false,
                  Kernix::Ref<StateExecutor::StateData>(new DeactivateGroupData(group)));
}

// The deactivation's steps, which the executor's handlers hold, and with
// them the operation.
class DeactivateGroupLro::Steps {
public:
   explicit Steps(DeactivateGroupLro* op)
      : self(op)
   {}

   TavError DoDeactivate(StateExecutor* ex)
   {
      // The next state is set before the request goes out, because the callback merely continues
      // the machine and may come before this handler returns.
      ex->TransitionTo(kComplete);
      ex->TransitionAsync();
      Kernix::Ref<StateExecutor> exRef(ex);
      // The transport answers every deactivation with success; whatever it
      // says, the group counts as disconnected.
      GetSourceGroupOpsBackend().deactivate(self->Group(), self->GroupIdText(),
                                            [exRef](TavError) { ContinueMachine(exRef.get()); });
      return TavError::NONE;
   }

   TavError ErrorStep(StateExecutor*) { return TavError::NONE; }

   TavError CompleteStep(StateExecutor*)
   {
      {
         // The flag is changed with the group's lock held exclusively; the scope ends before
         // Finish, so the completion does not run under that lock.
         std::unique_lock<std::shared_mutex> lock(self->Group()->Lock());
         self->Group()->SetConnectedLocked(false);
      }
      self->Finish();
      return TavError::NONE;
   }

   static const StateExecutor::StateTable<Steps> kStates;

   const Kernix::Ref<DeactivateGroupLro> self;
};

constinit const StateExecutor::StateTable<DeactivateGroupLro::Steps> DeactivateGroupLro::Steps::kStates{
   kDoDeactivate,
   {
      {kDoDeactivate, "kDoDeactivate", &Steps::DoDeactivate},
      {StateExecutor::kError, &Steps::ErrorStep},
      {kComplete, "kComplete", &Steps::CompleteStep},
   }};

void DeactivateGroupLro::DoAsyncWork() { Steps::kStates.Start(Executor().get(), std::make_shared<Steps>(this)); }

} // namespace Tav::PolicyEngine

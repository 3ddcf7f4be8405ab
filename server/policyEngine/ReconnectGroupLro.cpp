#include "server/policyEngine/ReconnectGroupLro.h"

#include <memory>

#include "platform/kernix/Format.h"
#include "platform/kernix/Logger.h"
#include "server/policyEngine/ActivateGroupLro.h"
#include "server/policyEngine/DeactivateGroupLro.h"
#include "server/policyEngine/SourceReplicationGroup.h"
#include "shared/TavLogger.h"

namespace Tav::PolicyEngine {

namespace {

using Kernix::Service::Logger;

enum State : int { kDeactivateGroup = 101, kActivateGroup = 102, kComplete = 103 };

const ::Retry::Spec kReconnectGroupRetry = {"Reconnect group retry", 1000000, 300000000, 30000000, 0, 20, false};

class ReconnectGroupData : public StateExecutor::StateData {
public:
   explicit ReconnectGroupData(SourceReplicationGroup* g)
      : group(g)
   {}
   TavError Validate(StateExecutor*) override { return TavError::NONE; }
   void Complete(StateExecutor*) override {}
   Kernix::Ref<SourceReplicationGroup> group;
};

// Retries the waiting step from `state`, or fails the machine with err once
// the policy is used up. A cancelled reconnect (its group destroyed, the
// server stopping) tries no more: its children would only be refused, and
// the server's stop would wait out the whole policy.
void RetryOrFail(TavServer::TavLro* op, StateExecutor* ex, int state, const TavError& err)
{
   Kernix::Ref<StateExecutor> exRef(ex);
   const int waiting = ex->GetActiveState();
   if (op->IsCancelRequested() || !ex->Retry("", [exRef, state, waiting](const std::string&, const std::string&) {
          exRef->TransitionTo(state);
          exRef->TransitionNotify(waiting);
       })) {
      ex->Error(err);
      ContinueMachine(ex);
   }
}

} // namespace

ReconnectGroupLro::ReconnectGroupLro(SourceReplicationGroup* group, DoneCallback done)
   : ReplicationGroupLro(group, EventOrigin::System, std::move(done))
{
   CreateExecutor(StateExecutor::kDeltaSync, "recg-" + GroupIdText(), kReconnectGroupRetry, true, true,
                  Kernix::Ref<StateExecutor::StateData>(new ReconnectGroupData(group)));
}

// The reconnect's steps, which the executor's handlers hold, and with them
// the operation.
class ReconnectGroupLro::Steps {
public:
   explicit Steps(ReconnectGroupLro* op)
      : self(op)
   {}

   TavError DeactivateGroupStep(StateExecutor* ex)
   {
      Kernix::Ref<StateExecutor> exRef(ex);
      Kernix::Ref<DeactivateGroupLro> child(
         new DeactivateGroupLro(self->Group(), [self = self, exRef](TavServer::TavLro* done) {
            TavError err = done->GetResult().error;
            if (err && err.HasFlag(TavErrorFlag::Retriable)) {
               err.PrintMessages(TavLogger::PolicyEngineLog(), Logger::LEVEL_ERROR);
               PolicyEngineLogLine(Logger::LEVEL_ERROR,
                                   Kernix::ASPrint("Failed to deactivate group '%1', retrying", self->GroupIdText()));
               RetryOrFail(self.get(), exRef.get(), kDeactivateGroup, err);
               return;
            }
            if (err)
               exRef->Error(err);
            ContinueMachine(exRef.get());
         }));
      ex->TransitionTo(kActivateGroup);
      ex->TransitionAsync();
      (void)child->Run();
      return TavError::NONE;
   }

   TavError ActivateGroupStep(StateExecutor* ex)
   {
      self->SetProgress(20);
      Kernix::Ref<StateExecutor> exRef(ex);
      Kernix::Ref<ActivateGroupLro> child(
         new ActivateGroupLro(self->Group(), [self = self, exRef](TavServer::TavLro* done) {
            TavError err = done->GetResult().error;
            if (!err) {
               ContinueMachine(exRef.get());
               return;
            }
            err.PrintMessages(TavLogger::PolicyEngineLog(), Logger::LEVEL_ERROR);
            PolicyEngineLogLine(Logger::LEVEL_ERROR,
                                Kernix::ASPrint("Failed to activate group '%1', retrying", self->GroupIdText()));
            RetryOrFail(self.get(), exRef.get(), kActivateGroup, err);
         }));
      ex->TransitionTo(kComplete);
      ex->TransitionAsync();
      (void)child->Run();
      return TavError::NONE;
   }

   TavError ErrorStep(StateExecutor* ex)
   {
      ex->TransitionTo(kComplete);
      return TavError::NONE;
   }

   TavError CompleteStep(StateExecutor* ex)
   {
      self->SetProgress(100);
      TavError status = ex->GetStatus();
      if (!status)
         PolicyEngineLogLine(Logger::LEVEL_VERBOSE,
                             Kernix::ASPrint("Group '%1' is now connected to the remote site", self->GroupIdText()));
      self->Finish(status, false);
      return TavError::NONE;
   }

   static const StateExecutor::StateTable<Steps> kStates;

   const Kernix::Ref<ReconnectGroupLro> self;
};

constinit const StateExecutor::StateTable<ReconnectGroupLro::Steps> ReconnectGroupLro::Steps::kStates{
   kDeactivateGroup,
   {
      {kDeactivateGroup, "kDeactivateGroup", &Steps::DeactivateGroupStep},
      {kActivateGroup, "kActivateGroup", &Steps::ActivateGroupStep},
      {StateExecutor::kError, &Steps::ErrorStep},
      {kComplete, "kComplete", &Steps::CompleteStep},
   }};

void ReconnectGroupLro::DoAsyncWork() { Steps::kStates.Start(Executor().get(), std::make_shared<Steps>(this)); }

} // namespace Tav::PolicyEngine

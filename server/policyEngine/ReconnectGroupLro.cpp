#include "server/policyEngine/ReconnectGroupLro.h"

#include <chrono>
#include <memory>
#include <mutex>

#include "platform/kernix/Format.h"
#include "platform/kernix/Logger.h"
#include "server/policyEngine/ActivateGroupLro.h"
#include "server/policyEngine/DeactivateGroupLro.h"
#include "server/policyEngine/RepeatedFailureLog.h"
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
         new DeactivateGroupLro(self->Group(), [self = self, steps = Shared(), exRef](TavServer::TavLro* done) {
            steps->EndTry();
            TavError err = done->GetResult().error;
            if (err && err.HasFlag(TavErrorFlag::Retriable)) {
               steps->Failed(err, "deactivate");
               RetryOrFail(self.get(), exRef.get(), kDeactivateGroup, err);
               return;
            }
            if (err)
               exRef->Error(err);
            ContinueMachine(exRef.get());
         }));
      ex->TransitionTo(kActivateGroup);
      ex->TransitionAsync();
      BeginTry();
      (void)child->Run();
      return TavError::NONE;
   }

   TavError ActivateGroupStep(StateExecutor* ex)
   {
      self->SetProgress(20);
      Kernix::Ref<StateExecutor> exRef(ex);
      Kernix::Ref<ActivateGroupLro> child(
         new ActivateGroupLro(self->Group(), [self = self, steps = Shared(), exRef](TavServer::TavLro* done) {
            steps->EndTry();
            TavError err = done->GetResult().error;
            if (!err) {
               ContinueMachine(exRef.get());
               return;
            }
            steps->Failed(err, "activate");
            RetryOrFail(self.get(), exRef.get(), kActivateGroup, err);
         }));
      ex->TransitionTo(kComplete);
      ex->TransitionAsync();
      BeginTry();
      (void)child->Run();
      return TavError::NONE;
   }

   // The reconnect tries for minutes while its peer is away: a try that
   // would only repeat a failure already logged runs with the group's lines
   // left out, and a summary a minute says how many have failed.
   void BeginTry()
   {
      std::lock_guard g(_tryLock);
      if (_quiet || !_failures.Repeating())
         return;
      TavLogger::QuietGroup(self->GroupIdText());
      _quiet = true;
   }

   void EndTry()
   {
      std::lock_guard g(_tryLock);
      if (!_quiet)
         return;
      TavLogger::UnquietGroup(self->GroupIdText());
      _quiet = false;
   }

   void Failed(const TavError& err, const char* what)
   {
      std::lock_guard g(_tryLock);
      const auto now = RepeatedFailureLog::Clock::now();
      switch (_failures.Failed(err.Summarize(), now)) {
         case RepeatedFailureLog::Verdict::Full:
            err.PrintMessages(TavLogger::PolicyEngineLog(), Logger::LEVEL_ERROR);
            PolicyEngineLogLine(Logger::LEVEL_ERROR,
                                Kernix::ASPrint("Failed to %1 group '%2', retrying", what, self->GroupIdText()));
            break;
         case RepeatedFailureLog::Verdict::Summary:
            PolicyEngineLogLine(
               Logger::LEVEL_ERROR,
               Kernix::ASPrint("Group '%1' still cannot reconnect: %2 tries failed in %3 s, retrying",
                               self->GroupIdText(), _failures.Failures(),
                               std::chrono::duration_cast<std::chrono::seconds>(_failures.Lasted(now)).count()));
            break;
         case RepeatedFailureLog::Verdict::Quiet: break;
      }
   }

   ~Steps()
   {
      if (_quiet)
         TavLogger::UnquietGroup(self->GroupIdText());
   }

   std::shared_ptr<Steps> Shared() { return _weak.lock(); }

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
   std::weak_ptr<Steps> _weak;

private:
   std::mutex _tryLock;
   RepeatedFailureLog _failures;
   bool _quiet = false;
};

constinit const StateExecutor::StateTable<ReconnectGroupLro::Steps> ReconnectGroupLro::Steps::kStates{
   kDeactivateGroup,
   {
      {kDeactivateGroup, "kDeactivateGroup", &Steps::DeactivateGroupStep},
      {kActivateGroup, "kActivateGroup", &Steps::ActivateGroupStep},
      {StateExecutor::kError, &Steps::ErrorStep},
      {kComplete, "kComplete", &Steps::CompleteStep},
   }};

void ReconnectGroupLro::DoAsyncWork()
{
   auto steps = std::make_shared<Steps>(this);
   steps->_weak = steps;
   Steps::kStates.Start(Executor().get(), steps);
}

} // namespace Tav::PolicyEngine

#include "server/policyEngine/ReconnectGroupLro.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "platform/kernix/Format.h"
#include "platform/kernix/Logger.h"
#include "server/policyEngine/ActivateGroupLro.h"
#include "server/policyEngine/DeactivateGroupLro.h"
#include "server/policyEngine/RepeatedFailureLog.h"
#include "server/policyEngine/SourceReplicationGroup.h"
#include "shared/QuietTry.h"
#include "shared/TavLogger.h"

namespace Tav::PolicyEngine {

namespace {

using Kernix::Service::Logger;

enum State : int { kDeactivateGroup = 101, kActivateGroup = 102, kComplete = 103 };

// The level of a failed try's lines, and of the line that closes them.
constexpr int kFailureLevel = Logger::LEVEL_ERROR;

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
      // The child, made in the try's context, writes as the try.
      TavLogger::QuietTryScope scope(BeginTry());
      Kernix::Ref<DeactivateGroupLro> child(
         new DeactivateGroupLro(self->Group(), [self = self, steps = Shared(), exRef](TavServer::TavLro* done) {
            steps->EndTry();
            TavLogger::OutsideQuietTries notTheTry;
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
      (void)child->Run();
      return TavError::NONE;
   }

   TavError ActivateGroupStep(StateExecutor* ex)
   {
      self->SetProgress(20);
      Kernix::Ref<StateExecutor> exRef(ex);
      TavLogger::QuietTryScope scope(BeginTry());
      Kernix::Ref<ActivateGroupLro> child(
         new ActivateGroupLro(self->Group(), [self = self, steps = Shared(), exRef](TavServer::TavLro* done) {
            steps->EndTry();
            TavLogger::OutsideQuietTries notTheTry;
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
      (void)child->Run();
      return TavError::NONE;
   }

   // The reconnect tries for minutes while its peer is away: a try that
   // would only repeat a failure already logged runs quiet (its own lines
   // left out, not the rest of the group's), and a summary a minute says
   // how many have failed. Returns the try's token, "" for a try written
   // in full.
   std::string BeginTry()
   {
      std::lock_guard g(_tryLock);
      _tryBegan = RepeatedFailureLog::Clock::now();
      if (_quiet.empty() && _failures.Repeating())
         _quiet = TavLogger::BeginQuietTry();
      return _quiet;
   }

   void EndTry()
   {
      std::lock_guard g(_tryLock);
      if (_quiet.empty())
         return;
      TavLogger::EndQuietTry(_quiet);
      _quiet.clear();
   }

   void Failed(const TavError& err, const char* what)
   {
      std::lock_guard g(_tryLock);
      const auto now = RepeatedFailureLog::Clock::now();
      switch (_failures.Failed(err.Summarize(), now, _tryBegan)) {
         case RepeatedFailureLog::Verdict::Full:
            self->Group()->WriteFailure(err, TavLogger::PolicyEngineLog(), kFailureLevel, _tryBegan);
            PolicyEngineLogLine(kFailureLevel,
                                Kernix::ASPrint("Failed to %1 group '%2', retrying", what, self->GroupIdText()));
            break;
         case RepeatedFailureLog::Verdict::Summary:
            self->Group()->CountFailure(_tryBegan);
            PolicyEngineLogLine(
               kFailureLevel,
               Kernix::ASPrint("Group '%1' still cannot reconnect: %2 tries failed in %3 s, retrying",
                               self->GroupIdText(), _failures.Failures(),
                               std::chrono::duration_cast<std::chrono::seconds>(_failures.Lasted(now)).count()));
            break;
         case RepeatedFailureLog::Verdict::Quiet: self->Group()->CountFailure(_tryBegan); break;
      }
   }

   ~Steps()
   {
      if (!_quiet.empty())
         TavLogger::EndQuietTry(_quiet);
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
      if (!status) {
         // The tries' failures are the group's outage's, whose one line
         // the group writes once it is connected.
         {
            std::lock_guard g(_tryLock);
            (void)_failures.Succeeded();
         }
         PolicyEngineLogLine(Logger::LEVEL_VERBOSE,
                             Kernix::ASPrint("Group '%1' is now connected to the remote site", self->GroupIdText()));
      }
      self->Finish(status, false);
      return TavError::NONE;
   }

   static const StateExecutor::StateTable<Steps> kStates;

   const Kernix::Ref<ReconnectGroupLro> self;
   std::weak_ptr<Steps> _weak;

private:
   std::mutex _tryLock;
   RepeatedFailureLog _failures;
   RepeatedFailureLog::Clock::time_point _tryBegan; // the running try's start
   std::string _quiet;                              // the quiet try's token, or ""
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

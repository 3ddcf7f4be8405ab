/*
 * Runs an operation as a chain of state handlers on a work queue. A handler is scheduled from
 * _nextState, runs without the lock, names its successor with TransitionTo and returns; the
 * epilogue then records the state and schedules the next one. A handler that starts asynchronous
 * work declares what it awaits, and the last notification runs the epilogue in its place. Errors
 * lead to kError and a cancel normally to kCanceled, while timers end waits that last too long and
 * space out retries. The fields these steps share are guarded by _lock, and each queued callback
 * holds a reference to the executor.
 */
#include "shared/StateExecutor.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/kernix/Exception.h"
#include "platform/kernix/Logger.h"
#include "platform/kernix/ThreadPool.h"
#include "shared/TavLogger.h"

namespace {

using Kernix::Service::Logger;
using Lock = Kernix::System::ScopedLock<Kernix::System::Mutex>;
using Unlock = Kernix::System::ScopedUnlock<Kernix::System::Mutex>;

constexpr size_t kPrevStatesWarning = 4096;

// The executor whose handler runs on this thread, or null. NextTransitionLocked and the
// notification code compare it with this to tell a call made inside the handler from one made
// outside.
thread_local StateExecutor* tCurrentExecutor = nullptr;
// The executor whose retry operations the calling thread runs, or null.
thread_local StateExecutor* tRetryRunExecutor = nullptr;

std::atomic<uint64_t> gCancelTimeoutUs{60000000};

std::mutex gRegistryMutex;
// Created on first use and never destroyed, so code that still runs during process exit can reach
// it. Callers hold gRegistryMutex.
std::unordered_map<std::string, Kernix::Ref<StateExecutor>>& Registry()
{
   static auto* registry = new std::unordered_map<std::string, Kernix::Ref<StateExecutor>>;
   return *registry;
}

Logger* Log() { return TavLogger::StateExecutorLog(); }

template <class... A>
void Write(int level, const char* fmt, const A&... args)
{
   Kernix::Service::Log(Log(), level, fmt, args...);
}

} // namespace

// Returning false lets StateExecutor::Cancel move the operation to kCanceled; when an override
// returns true, the next state is left to it.
bool StateExecutor::StateData::Cancel(StateExecutor*, TavError) { return false; }

bool StateExecutor::CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const
{
   return ::strcasecmp(a.c_str(), b.c_str()) < 0;
}

// Applies the executor's log context to the calling thread for a scope and
// puts the thread's own context back afterwards.
class StateExecutor::ContextScope {
public:
   // _saver is a member and so is constructed before this body runs: it captures the thread's own
   // context first. The items are copied under the lock and applied after it is released.
   explicit ContextScope(StateExecutor* ex)
   {
      LogContext items;
      {
         Lock g(*ex->_lock);
         items = ex->_logContext;
      }
      for (const auto& [key, value] : items) {
         Kernix::Service::SetLogContext(key, value);
      }
   }

private:
   Kernix::Service::LogContextSaver _saver;
};

template <class... A>
void StateExecutor::Trace(const char* fmt, const A&... args) const
{
   if (Log()->IsEnabled(Logger::LEVEL_TRIVIA)) {
      Write(Logger::LEVEL_TRIVIA, fmt, args...);
   }
}

// ---- creation ---------------------------------------------------------------

StateExecutor::StateExecutor(OperationClass cls, const std::string& opId, const ::Retry::Spec& spec,
                             Kernix::System::WorkQueue* queue)
   : _lock(Kernix::System::CreateSimpleMutex()),
     _opClass(cls),
     _opId(opId),
     _retry(spec),
     _queue(queue)
{}

StateExecutor::~StateExecutor() = default;

Kernix::Ref<StateExecutor> StateExecutor::Create(OperationClass cls, const std::string& opId, const ::Retry::Spec& spec,
                                                 Kernix::System::WorkQueue* queue)
{
   return Kernix::Ref<StateExecutor>(new StateExecutor(cls, opId, spec, queue));
}

Kernix::Ref<StateExecutor> StateExecutor::Create(OperationClass cls, const std::string& opId, const ::Retry::Spec& spec)
{
   return Create(cls, opId, spec, Kernix::System::GetThreadPool()->GetDefaultWorkQueue());
}

StateExecutor* StateExecutor::Current() { return tCurrentExecutor; }

void StateExecutor::SetHandlers(HandlerMap handlers, StateNamer namer)
{
   Lock g(*_lock);
   _handlers = std::move(handlers);
   _stateNamer = std::move(namer);
}

void StateExecutor::SetStateData(Kernix::Ref<StateData> data)
{
   Lock g(*_lock);
   _stateData = std::move(data);
}

void StateExecutor::Detach()
{
   // Both locals outlive the lock scope, so the old data and handlers are destroyed unlocked and
   // their destructors may call back into the executor. A transition tried afterwards finds no
   // handler and takes the missing-handler path.
   Kernix::Ref<StateData> data;
   HandlerMap handlers;
   {
      Lock g(*_lock);
      data.swap(_stateData);
      handlers.swap(_handlers);
   }
}

void StateExecutor::BadStateTable(const char* rule) { Kernix::PanicExit(std::string("State table: ") + rule); }

StateExecutor::LogContext StateExecutor::CallerLogContext()
{
   LogContext items;
   for (const auto& [k, v] : Kernix::Service::GetLogContextItems()) {
      items[k] = v;
   }
   return items;
}

void StateExecutor::SetLogContext(const LogContext& items)
{
   Lock g(*_lock);
   _logContext = items;
}

std::string StateExecutor::NameLocked(int state) const
{
   return _stateNamer ? _stateNamer(state) : std::to_string(state);
}

std::string StateExecutor::CommonStateName(int state)
{
   switch (state) {
      case kInvalid: return "kInvalid";
      case kOpCreate: return "kOpCreate";
      case kOpValidate: return "kOpValidate";
      case kOpSetup: return "kOpSetup";
      case kError: return "kError";
      case kCanceled: return "kCanceled";
      case kInactive: return "kInactive";
      default: return std::to_string(state);
   }
}

std::string StateExecutor::GetStateName(int state)
{
   Lock g(*_lock);
   return NameLocked(state);
}

void StateExecutor::Bootstrap()
{
   Kernix::Ref<StateExecutor> self(this);
   ScheduleJoinableFunc(_queue.get(), [self] { self->NextTransition(); });
}

// ---- transitions --------------------------------------------------------------

void StateExecutor::TransitionTo(int state)
{
   Lock g(*_lock);
   TransitionToLocked(state);
}

void StateExecutor::TransitionToLocked(int state)
{
   // Once kCanceled is chosen it sticks: a handler still running, or an error it returns, cannot
   // steer the operation elsewhere. TransitionToCancelState gets past this by writing _nextState
   // directly.
   if (_nextState == kCanceled) {
      Trace("[tavwire trace]: ignoring state transition to '%1', opId '%2', cancel has been triggered",
            NameLocked(state), _opId);
      return;
   }
   Trace("[tavwire trace]: _nextState = '%1'", NameLocked(state));
   _nextState = state;
}

void StateExecutor::NextTransition()
{
   Lock g(*_lock);
   NextTransitionLocked();
}

void StateExecutor::NextTransitionLocked()
{
   // A call from inside the handler schedules nothing, because the epilogue comes back here once
   // the handler has returned. Outstanding waits also hold the next state back, even after the
   // state has failed, and a terminated executor starts nothing more.
   if (tCurrentExecutor == this || !_awaitedOps.empty() || _terminated) {
      return;
   }
   if (_transitionTimer) {
      _transitionTimer->Cancel();
      _transitionTimer.Reset();
   }
   auto it = _handlers.find(_nextState);
   if (it == _handlers.end() || !it->second.fn) {
      // Every user registers a handler for each state it moves to; a missing
      // one is a programming error that must not leave the operation hanging.
      TavError err = TavError::New().Comment("No handler for state '%1' of op '%2'", NameLocked(_nextState), _opId);
      Write(Logger::LEVEL_ERROR, "No handler for state '%1' of op '%2'", NameLocked(_nextState), _opId);
      SetStatusLocked(err, false);
      auto errorHandler = _handlers.find(kError);
      if (_nextState != kError && errorHandler != _handlers.end() && errorHandler->second.fn) {
         _nextState = kError;
         it = errorHandler;
      } else {
         _terminated = true;
         SummarizeExecutionLocked();
         return;
      }
   }
   if (Log()->IsEnabled(Logger::LEVEL_VERBOSE)) {
      Write(Logger::LEVEL_VERBOSE, "Transitioning op '%1' to state '%2'", _opId, NameLocked(_nextState));
   }
   // State and handler are copied because SetHandlers, Detach or TransitionTo may change the table
   // and _nextState before the item runs. The item is kept so that CheckHandlerWaitLocked can join
   // it.
   const int state = _nextState;
   HandlerFn fn = it->second.fn;
   Kernix::Ref<StateExecutor> self(this);
   _handlerItem = ScheduleJoinableFunc(_queue.get(), [self, state, fn] { self->RunHandler(state, fn); });
}

void StateExecutor::RunHandler(int state, const HandlerFn& fn)
{
   ContextScope context(this);
   tCurrentExecutor = this;
   HandlerActive(true, state);
   std::string name = GetStateName(state);
   Trace("[tavwire trace]: START handler for '%1'", name);
   TavError err;
   try {
      err = fn(state, this);
   } catch (const std::exception& e) {
      err = TavError::New().Comment("Handler of state '%1' failed: %2", name, e.what());
   } catch (...) {
      err = TavError::New().Comment("Handler of state '%1' failed", name);
   }
   Trace("[tavwire trace]: END handler for '%1'", name);
   // Both marks must be cleared before the epilogue: with tCurrentExecutor still set,
   // NextTransitionLocked would return without scheduling the next handler.
   HandlerActive(false, state);
   tCurrentExecutor = nullptr;
   TransitionEpilogue(state, err);
}

// _activeState is left in place when the handler returns, since a state that still awaits
// something is ended later under that number.
void StateExecutor::HandlerActive(bool active, int state)
{
   Lock g(*_lock);
   _handlerActive = active;
   if (active) {
      _activeState = state;
   }
}

void StateExecutor::TransitionEpilogue(int state, TavError err)
{
   Lock g(*_lock);
   TransitionEpilogueLocked(state, std::move(err));
}

void StateExecutor::TransitionEpilogueLocked(int state, TavError err)
{
   if (err) {
      if (Log()->IsEnabled(Logger::LEVEL_VERBOSE)) {
         Write(Logger::LEVEL_VERBOSE, "Failed to transition op '%1' to state '%2', error '%3'", _opId,
               NameLocked(state), err.Summarize());
      }
      if (state != kError) {
         ErrorLocked(err);
      }
   }
   // The handler has returned but its waits remain, so the state stays open and the last
   // notification runs this epilogue again. An error does not wait: the state is recorded as ended
   // at once.
   if (!_awaitedOps.empty() && !err) {
      return;
   }
   Trace("[tavwire trace]: pushing '%1' on _prevStates", NameLocked(_lastState));
   // The previous state moves to the history only now: when kOpValidate ends after kOpCreate,
   // kOpCreate is pushed and kOpValidate becomes _lastState.
   _prevStates.push_back(_lastState);
   if (_prevStates.size() > kPrevStatesWarning) {
      Trace("[tavwire trace]: Warning: _prevStates is big: '%1' (larger than expected '%2')", _prevStates.size(),
            kPrevStatesWarning);
   }
   Trace("[tavwire trace]: updating _lastState to '%1'", NameLocked(state));
   _lastState = state;
   // A policy set by SetTransitionRetry lasts for one state; the next falls back to the executor's
   // own.
   _transitionRetry.reset();
   NextTransitionLocked();
}

// ---- status -----------------------------------------------------------------

void StateExecutor::SetStatusLocked(TavError err, bool overwrite)
{
   // The first error is kept unless overwrite is set. After a cancel with a reason, whatever would
   // be stored, even success, is replaced by that reason; an error that loses out goes to
   // IgnoreLocked.
   if (!_status || overwrite) {
      if (_cancelTriggered && _cancelError) {
         _status = _cancelError;
         IgnoreLocked(err);
      } else {
         _status = std::move(err);
      }
      return;
   }
   IgnoreLocked(err);
}

void StateExecutor::IgnoreLocked(TavError& err) const
{
   if (!err)
      return;
   // Written as the operation's, whichever thread reported it.
   Kernix::Service::LogContextSaver saver;
   for (const auto& [key, value] : _logContext)
      Kernix::Service::SetLogContext(key, value);
   err.Ignored(nullptr, Logger::LEVEL_INFO);
}

void StateExecutor::SetStatus(TavError err)
{
   Lock g(*_lock);
   SetStatusLocked(std::move(err), true);
}

void StateExecutor::SetFirstStatus(TavError err)
{
   Lock g(*_lock);
   SetStatusLocked(std::move(err), false);
}

void StateExecutor::ErrorLocked(TavError err)
{
   SetStatusLocked(std::move(err), false);
   TransitionToLocked(kError);
}

void StateExecutor::Error(TavError err)
{
   Lock g(*_lock);
   ErrorLocked(std::move(err));
}

TavError StateExecutor::GetStatus()
{
   Lock g(*_lock);
   if (!_status && _cancelTriggered && _cancelError) {
      return _cancelError;
   }
   return _status;
}

// ---- asynchronous waits -----------------------------------------------------

void StateExecutor::TransitionAsync()
{
   Lock g(*_lock);
   Trace("[tavwire trace]: Making _opId '%1' async (_lastState = '%2', _nextState = '%3')", _opId,
         NameLocked(_lastState), NameLocked(_nextState));
   // The executor's own id stands for the one unnamed wait. It has to be declared before the
   // handler returns, or the epilogue would find nothing awaited and move on to the next state.
   _awaitedOps.push_back(_opId);
   _asyncUnnamed = true;
}

void StateExecutor::TransitionAsync(const std::vector<std::string>& names)
{
   Lock g(*_lock);
   Trace("[tavwire trace]: Making _opId '%1' async, count = '%4'  (_lastState = '%2', _nextState = '%3')", _opId,
         NameLocked(_lastState), NameLocked(_nextState), names.size());
   // Names add to those already awaited, and a name given twice needs two named notifications. An
   // empty list adds no wait.
   _awaitedOps.insert(_awaitedOps.end(), names.begin(), names.end());
   _asyncUnnamed = false;
}

bool StateExecutor::CheckHandlerWaitLocked()
{
   if (tCurrentExecutor == this && _handlerActive) {
      // The handler that declared the wait completes it itself (a callee that
      // answered at once). Joining its own item would never return; its own
      // epilogue ends the state once the wait is empty.
      return false;
   }
   // The last notification waits for the handler to finish, so that the handler's epilogue has
   // already seen the wait and returned; otherwise both threads could end the state. The lock is
   // released for the join because the handler's item needs it to finish, and item holds its own
   // reference as _handlerItem may change meanwhile.
   if (_awaitedOps.size() == 1 && _handlerItem) {
      Kernix::Ref<JoinableItem> item = _handlerItem;
      Unlock u(*_lock);
      Trace("[tavwire trace]: JOIN _opId '%1'", _opId);
      item->Join();
   }
   return true;
}

bool StateExecutor::StaleStateLocked(int state) const
{
   if (state == _activeState) {
      // A second notification after the state's epilogue has run (nothing
      // awaited, the handler done, the state recorded) would schedule the
      // next handler twice.
      return !_handlerActive && _awaitedOps.empty() && _lastState == _activeState;
   }
   // A late callback from a state that timed out or has already ended must not end the state that
   // is active now.
   if (state == _timedOutState || state == _lastState) {
      return true;
   }
   return DidCompleteStateLocked(state);
}

void StateExecutor::TransitionNotify(int state)
{
   Lock g(*_lock);
   TransitionNotifyLocked(state);
}

void StateExecutor::TransitionNotify(int state, const std::string& entity)
{
   Lock g(*_lock);
   TransitionNotifyLocked(state, entity);
}

void StateExecutor::TransitionNotifyLocked(int state)
{
   // Done before the stale check because it can release the lock, and the state may have moved on
   // by the time it returns.
   const bool fromOwnHandler = !CheckHandlerWaitLocked();
   if (StaleStateLocked(state)) {
      Trace("[tavwire trace]: NOTIFY opId '%1' for state %2, activeState %3, lastState %4, handlerActive %5", _opId,
            NameLocked(state), NameLocked(_activeState), NameLocked(_lastState), _handlerActive);
      return;
   }
   Trace("[tavwire trace]: NOTIFY _opId '%1' (_lastState = '%2', _nextState = '%3')", _opId, NameLocked(_lastState),
         NameLocked(_nextState));
   _awaitedOps.clear();
   if (!fromOwnHandler) {
      // The status passed on is the operation's, so a callback that stores its error with
      // SetStatus before notifying sends the operation to kError. Done the other way round, the
      // next state may already be scheduled when the error arrives.
      TransitionEpilogueLocked(_activeState, _status);
   }
}

void StateExecutor::TransitionNotifyLocked(int state, const std::string& entity)
{
   const bool fromOwnHandler = !CheckHandlerWaitLocked();
   if (StaleStateLocked(state)) {
      Trace("[tavwire trace]: NOTIFY opId '%1' for state %2, activeState %3, lastState %4, handlerActive %5", _opId,
            NameLocked(state), NameLocked(_activeState), NameLocked(_lastState), _handlerActive);
      return;
   }
   // Removes one entry by putting the last one in its place, so the order is not kept: awaiting a,
   // b and c, a notification for a leaves c, b. An unknown name removes nothing.
   auto it = std::find(_awaitedOps.begin(), _awaitedOps.end(), entity);
   if (it != _awaitedOps.end()) {
      *it = std::move(_awaitedOps.back());
      _awaitedOps.pop_back();
   }
   Trace("[tavwire trace]: NOTIFY _opId '%1', entity '%4'  (_lastState = '%2', _nextState = '%3')", _opId,
         NameLocked(_lastState), NameLocked(_nextState), entity);
   if (_awaitedOps.empty() && !fromOwnHandler) {
      TransitionEpilogueLocked(_activeState, _status);
   }
}

// ---- queries ----------------------------------------------------------------

bool StateExecutor::PassedThroughState(int state)
{
   Lock g(*_lock);
   return state == _lastState || std::find(_prevStates.begin(), _prevStates.end(), state) != _prevStates.end();
}

bool StateExecutor::DidCompleteStateLocked(int state) const
{
   // Only the latest state is judged by _status; one that has moved to _prevStates counts as
   // complete whatever the status.
   return (state == _lastState && !_status) ||
          std::find(_prevStates.begin(), _prevStates.end(), state) != _prevStates.end();
}

bool StateExecutor::DidCompleteState(int state)
{
   Lock g(*_lock);
   return DidCompleteStateLocked(state);
}

int StateExecutor::GetLastState()
{
   Lock g(*_lock);
   return _lastState;
}
int StateExecutor::GetNextState()
{
   Lock g(*_lock);
   return _nextState;
}
int StateExecutor::GetActiveState()
{
   Lock g(*_lock);
   return _activeState;
}
bool StateExecutor::IsTerminated()
{
   Lock g(*_lock);
   return _terminated;
}
bool StateExecutor::IsCanceled()
{
   Lock g(*_lock);
   return _cancelTriggered;
}
bool StateExecutor::TimedOut()
{
   Lock g(*_lock);
   return _timedOut;
}
std::vector<int> StateExecutor::GetPrevStates()
{
   Lock g(*_lock);
   return _prevStates;
}
size_t StateExecutor::GetAwaitedCount()
{
   Lock g(*_lock);
   return _awaitedOps.size();
}
Kernix::Ref<StateExecutor::StateData> StateExecutor::GetStateData()
{
   Lock g(*_lock);
   return _stateData;
}

// ---- validation and the end -------------------------------------------------

TavError StateExecutor::Validate()
{
   if (_opClass > kRegionCopy) {
      Kernix::PanicExit("Invalid OperationClass");
   }
   Kernix::Ref<StateData> data = GetStateData();
   if (!data) {
      return TavError::New().Comment("Validate: op '%1' has no state data", _opId);
   }
   // Runs without the lock, on a reference of its own, so the data may call back into the executor
   // and a concurrent Detach cannot destroy it halfway.
   TavError err = data->Validate(this);
   if (!err) {
      data->SetValidated();
   }
   return err;
}

void StateExecutor::Complete()
{
   if (_opClass > kRegionCopy) {
      Kernix::PanicExit("Invalid OperationClass");
   }
   Kernix::Ref<StateData> data = GetStateData();
   if (data) {
      data->Complete(this);
   }
   Terminate();
}

void StateExecutor::Terminate()
{
   Lock g(*_lock);
   _terminated = true;
   SummarizeExecutionLocked();
}

void StateExecutor::SummarizeExecution()
{
   Lock g(*_lock);
   SummarizeExecutionLocked();
}

void StateExecutor::SummarizeExecutionLocked()
{
   if (!Log()->IsEnabled(Logger::LEVEL_VERBOSE)) {
      return;
   }
   std::string states;
   for (int s : _prevStates) {
      states += NameLocked(s);
      states += ", ";
   }
   states += NameLocked(_lastState);
   // A summary written from the terminating handler comes before that state's epilogue, so the
   // active state is not yet _lastState and is added here.
   if (tCurrentExecutor == this && _terminated) {
      states += ", ";
      states += NameLocked(_activeState);
   }
   TavError result = _status;
   if (!result && _cancelTriggered && _cancelError) {
      result = _cancelError;
   }
   Write(Logger::LEVEL_VERBOSE, "OpId: '%1', Result: '%2', States: [%3]", _opId, result.Summarize(), states);
}

// ---- cancellation -----------------------------------------------------------

bool StateExecutor::CanCancelLocked() const
{
   // The state that decides is the one running or waiting, otherwise the one about to run. A state
   // without a handler, and any second cancel, is refused.
   int judged = _nextState;
   if (_handlerActive || !_awaitedOps.empty()) {
      judged = _activeState == kInactive ? _nextState : _activeState;
   }
   auto it = _handlers.find(judged);
   return it != _handlers.end() && it->second.cancellable && !_cancelTriggered;
}

bool StateExecutor::Cancel(TavError reason)
{
   Kernix::Ref<JoinableItem> retryTimer;
   Kernix::Ref<JoinableItem> transitionTimer;
   {
      Lock g(*_lock);
      if (!CanCancelLocked()) {
         if (Log()->IsEnabled(Logger::LEVEL_WARNING)) {
            Write(Logger::LEVEL_WARNING, "Cancel (%1) skipped for state %2 of %3", reason.Summarize(),
                  NameLocked(_nextState), _opId);
         }
         return false;
      }
      // Set before the lock is released, so that Retry accepts nothing new while the timers are
      // being stopped. They are stopped outside the lock, because RunRetries takes it and joining
      // that run with the lock held would deadlock.
      _cancelTriggered = true;
      _cancelError = reason;
      retryTimer.swap(_retryTimer);
      transitionTimer.swap(_transitionTimer);
   }
   if (retryTimer) {
      Write(Logger::LEVEL_VERBOSE, "Waiting for retries to complete...");
      retryTimer->Cancel();
      // A retry operation that cancels its own executor must not wait for
      // itself.
      if (tRetryRunExecutor != this) {
         retryTimer->Join();
      }
   }
   bool caughtTimer = false;
   if (transitionTimer) {
      Write(Logger::LEVEL_VERBOSE, "Terminate action timer.");
      caughtTimer = transitionTimer->Cancel();
   }

   Lock g(*_lock);
   // StateData::Cancel is called with the lock held, unlike Validate and Complete.
   Kernix::Ref<StateData> data = _stateData;
   if (!data || !data->Cancel(this, _cancelError)) {
      TransitionToLocked(kCanceled);
   }
   // With its timer stopped, the active state may have nothing left to end its wait, so it is
   // notified here in the timer's place.
   if (caughtTimer) {
      TransitionNotifyLocked(_activeState);
   }
   // Queued retries will not run any more, so no callback will report them; each one's wait is
   // released here instead. The queues are emptied into a local first because a notification can
   // release the lock to join the handler.
   std::deque<RetryCtx> drained;
   drained.swap(_retryQueue);
   for (RetryCtx& r : _nextRetryQueue) {
      drained.push_back(std::move(r));
   }
   _nextRetryQueue.clear();
   for (const RetryCtx& r : drained) {
      if (_asyncUnnamed) {
         TransitionNotifyLocked(_activeState);
      } else {
         TransitionNotifyLocked(_activeState, r.uuid);
      }
   }
   // Last resort for a wait that nobody ends. It is armed after the notifications because
   // NextTransitionLocked cancels whatever timer is in the slot.
   ArmTransitionTimerLocked(gCancelTimeoutUs.load(), true);
   return true;
}

void StateExecutor::ArmTransitionTimerLocked(uint64_t delayUs, bool cancelTimer)
{
   if (_transitionTimer) {
      // A replaced timer left armed would fail a later state.
      _transitionTimer->Cancel();
   }
   Kernix::Ref<StateExecutor> self(this);
   // The callback has to know its own timer, which does not exist until ScheduleJoinableTimer
   // returns, so it gets a holder that is filled in afterwards. It reads the holder only under the
   // lock, which the caller holds here, so even a delay of 0 finds it filled.
   auto armed = std::make_shared<JoinableItem*>(nullptr);
   _transitionTimer = ScheduleJoinableTimer(
      _queue.get(),
      [self, armed, cancelTimer](Kernix::System::ScheduledItem*) {
         if (cancelTimer) {
            self->OnCancelTimer(armed);
         } else {
            self->OnTransitionTimer(armed);
         }
      },
      delayUs);
   *armed = _transitionTimer.get();
}

bool StateExecutor::TakeFiredTimerLocked(const std::shared_ptr<JoinableItem*>& armed)
{
   // A timer that lost the race against its cancellation (the next handler
   // was scheduled, or it was cleared or replaced) must not act on a state
   // it no longer guards.
   if (_transitionTimer.get() != *armed) {
      return false;
   }
   _transitionTimer.Reset();
   return true;
}

void StateExecutor::OnCancelTimer(const std::shared_ptr<JoinableItem*>& armed)
{
   ContextScope context(this);
   Trace("[tavwire trace]: cancel timer for '%1' fired", _opId);
   Lock g(*_lock);
   if (!TakeFiredTimerLocked(armed)) {
      return;
   }
   // Only a state still waiting is stuck; a running handler or an ended
   // execution goes on by itself.
   if (_terminated || _handlerActive || _awaitedOps.empty()) {
      return;
   }
   _awaitedOps.clear();
   TransitionEpilogueLocked(_activeState, TavError::NONE);
}

void StateExecutor::TransitionToCancelState()
{
   Lock g(*_lock);
   // Called from a handler, this looks at the state that ended before the running one, whose table
   // entry names where to go next. With 0, or a target that has already completed, the execution
   // is terminated instead.
   auto it = _handlers.find(_lastState);
   int cancelState = it != _handlers.end() ? it->second.cancelState : 0;
   if (cancelState != 0 && DidCompleteStateLocked(cancelState)) {
      Trace("[tavwire trace]: Cancel state was '%1', but already completed", NameLocked(cancelState));
      _terminated = true;
      cancelState = 0;
   } else if (cancelState == 0) {
      _terminated = true;
   }
   _nextState = cancelState;
   Trace("[tavwire trace]: _nextState = '%1'", NameLocked(cancelState));
}

// ---- retries ----------------------------------------------------------------

bool StateExecutor::Retry(const std::string& uuid, RetryOp op)
{
   // Operations that fail together share one timer and one grant of the policy: if three ask at
   // once, the first arms the timer, the other two join its queue, and the retry count grows by 1.
   // False means op was not queued, so the caller has to end its wait itself.
   Lock g(*_lock);
   if (_cancelTriggered) {
      Write(Logger::LEVEL_VERBOSE, "Retry skipped on operation '%1': canceled", _opId);
      return false;
   }
   ::Retry& policy = _transitionRetry ? *_transitionRetry : _retry;
   if (_retryTimer && _retryRunning) {
      // The armed timer has fired: a retry asked for now (often by a retry
      // op that failed again at once) waits for the next interval, or a
      // failing call would be retried in a loop without the policy ever
      // running out.
      if (_nextRetryQueue.empty()) {
         // The first op of the next batch draws the interval; later ones join without using up
         // another grant.
         if (!policy.GetNextIntervalUs(_nextRetryIntervalUs)) {
            return false;
         }
      }
      _nextRetryQueue.push_back({uuid, std::move(op)});
      return true;
   }
   if (_retryTimer) {
      if (policy.IsExhausted()) {
         return false;
      }
      _retryQueue.push_back({uuid, std::move(op)});
      return true;
   }
   uint64_t intervalUs = 0;
   if (!policy.GetNextIntervalUs(intervalUs)) {
      return false;
   }
   _retryQueue.push_back({uuid, std::move(op)});
   Trace("Scheduling StateExecutor retry timer in '%1' us. %2", intervalUs, policy.ToString());
   Kernix::Ref<StateExecutor> self(this);
   _retryTimer = ScheduleJoinableTimer(
      _queue.get(), [self](Kernix::System::ScheduledItem*) { self->RunRetries(); }, intervalUs);
   return true;
}

bool StateExecutor::GetNextRetryOpLocked(RetryCtx& out)
{
   if (_retryQueue.empty()) {
      return false;
   }
   out = std::move(_retryQueue.front());
   _retryQueue.pop_front();
   return true;
}

bool StateExecutor::GetNextRetryOp(RetryCtx& out)
{
   Lock g(*_lock);
   return GetNextRetryOpLocked(out);
}

void StateExecutor::RunRetries()
{
   ContextScope context(this);
   StateExecutor* outer = tRetryRunExecutor;
   tRetryRunExecutor = this;
   {
      Lock g(*_lock);
      _retryRunning = true;
   }
   for (;;) {
      RetryCtx r;
      while (GetNextRetryOp(r)) {
         Write(Logger::LEVEL_VERBOSE, "Executing retry op for op '%1', pending uuid '%2'", _opId, r.uuid);
         if (r.op) {
            r.op(_opId, r.uuid);
         }
      }
      Lock g(*_lock);
      // The empty check and the clearing of both marks happen under one lock, so a concurrent
      // Retry either joins the next batch or arms a timer of its own; no op is left without a
      // timer.
      if (_retryQueue.empty()) {
         _retryRunning = false;
         _retryTimer.Reset();
         if (!_nextRetryQueue.empty() && !_cancelTriggered) {
            _retryQueue.swap(_nextRetryQueue);
            Trace("Scheduling StateExecutor retry timer in '%1' us. %2", _nextRetryIntervalUs,
                  (_transitionRetry ? *_transitionRetry : _retry).ToString());
            Kernix::Ref<StateExecutor> self(this);
            _retryTimer = ScheduleJoinableTimer(
               _queue.get(), [self](Kernix::System::ScheduledItem*) { self->RunRetries(); }, _nextRetryIntervalUs);
         }
         break;
      }
   }
   tRetryRunExecutor = outer;
}

void StateExecutor::SetTransitionRetry(const ::Retry::Spec& spec)
{
   Lock g(*_lock);
   _transitionRetry.emplace(spec);
}

// ---- transition timer -------------------------------------------------------

void StateExecutor::StartTransitionTimer(uint32_t seconds)
{
   Lock g(*_lock);
   // After a cancel the slot belongs to the cancel timer, which this call would replace.
   if (_cancelTriggered) {
      return;
   }
   // Widened before multiplying: 5000 s is 5,000,000,000 us, more than 32 bits hold.
   ArmTransitionTimerLocked(uint64_t(seconds) * 1000000, false);
}

bool StateExecutor::ClearTransitionTimer()
{
   Lock g(*_lock);
   if (!_transitionTimer) {
      return false;
   }
   // A callback that has already fired finds the slot empty and does nothing, even when Cancel
   // returns false. The cancel timer shares the slot, so this stops it too.
   const bool cancelled = _transitionTimer->Cancel();
   _transitionTimer.Reset();
   return cancelled;
}

void StateExecutor::OnTransitionTimer(const std::shared_ptr<JoinableItem*>& armed)
{
   ContextScope context(this);
   Trace("[tavwire trace]: timer for '%1' fired", _opId);
   Lock g(*_lock);
   if (!TakeFiredTimerLocked(armed)) {
      return;
   }
   TavError timeout = TavError::NewTav(TavErrorCode::Timeout);
   // Nothing is awaited any more, so the next state can be scheduled, and _timedOutState makes
   // late notifications for this state count as stale once another one is active.
   _awaitedOps.clear();
   _timedOut = true;
   _timedOutState = _activeState;
   if (_handlerActive) {
      // The handler's own return ends the state; it then goes to kError.
      ErrorLocked(timeout);
      return;
   }
   TransitionEpilogueLocked(_activeState, timeout);
}

// ---- configuration and registry ---------------------------------------------

void StateExecutorConfig(uint32_t seconds) { gCancelTimeoutUs = uint64_t(std::max<uint32_t>(seconds, 10)) * 1000000; }

// Takes the value as it is, without the 10 s floor of StateExecutorConfig, where 3 s becomes
// 10,000,000 us.
void SetStateExecutorCancelTimeoutUs(uint64_t us) { gCancelTimeoutUs = us; }

uint64_t GetStateExecutorCancelTimeoutUs() { return gCancelTimeoutUs.load(); }

TavError AddStateExecutor(StateExecutor* ex)
{
   std::lock_guard<std::mutex> g(gRegistryMutex);
   // emplace leaves an existing entry alone, so the first executor keeps the id. The stored
   // reference keeps the executor alive until RemoveStateExecutor.
   auto [it, inserted] = Registry().emplace(ex->GetOpId(), Kernix::Ref<StateExecutor>(ex));
   if (!inserted) {
      return TavError::NewTav(TavErrorCode::AlreadyExists)
         .Comment("While registering state executor for op '%1'", ex->GetOpId());
   }
   return TavError::NONE;
}

void RemoveStateExecutor(StateExecutor* ex)
{
   std::lock_guard<std::mutex> g(gRegistryMutex);
   auto it = Registry().find(ex->GetOpId());
   // An executor refused for a duplicate id must not remove the one that
   // holds the id.
   if (it != Registry().end() && it->second.get() == ex) {
      Registry().erase(it);
   }
}

Kernix::Ref<StateExecutor> GetStateExecutor(const std::string& opId)
{
   std::lock_guard<std::mutex> g(gRegistryMutex);
   auto it = Registry().find(opId);
   return it != Registry().end() ? it->second : Kernix::Ref<StateExecutor>();
}

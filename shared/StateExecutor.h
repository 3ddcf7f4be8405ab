// StateExecutor: one multi-step asynchronous operation run as a state
// machine with integer states.
//
// The user registers one handler per state, names the first state and starts
// the execution. The executor runs one handler at a time on a platform work
// queue, records the path the execution takes, lets a handler declare that
// its state waits for asynchronous completions (TransitionAsync, ended by
// TransitionNotify), moves to kError on the first failure, retries failed
// asynchronous calls on a timer paced by its retry policy, can be cancelled
// with a bounded wait for the work in flight, and writes a one-line summary
// when the execution ends. Trace lines on the "StateExecutor" channel begin
// "[tavwire trace]".
//
// Usual start: a machine's states, their names and steps stand in one
// StateTable (below) of its owner; the table installs the handlers and the
// names, moves to the first state and bootstraps.
//   auto ex = StateExecutor::Create(cls, opId, kRetrySpec);
//   ex->SetStateData(data);
//   ex->SetLogContext(items);   // the caller's items plus "groupID"
//   kStates.Start(ex.get(), self);
//
// Threads: every operation may be called from any thread, including from
// handlers, completions and retry operations of the executor itself; one
// mutex per executor guards its fields. Handlers run without it, one after
// another. A completion that notifies while the handler that declared the
// wait is still running waits for that handler to return, unless it runs on
// the handler's own thread, in which case the handler's own return ends the
// state.
//
// Lifetime: held through Kernix::Ref; scheduled handlers, retries and timers
// hold references, so an executor outlives its pending work.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/kernix/Object.h"
#include "platform/kernix/Sync.h"
#include "platform/kernix/WorkQueue.h"
#include "shared/JoinableItem.h"
#include "shared/Retry.h"
#include "shared/TavError.h"

class StateExecutor : public Kernix::Shared<StateExecutor> {
public:
   // States common to every executor; each user numbers its own states in a
   // block of its own (201.., 301.., ...).
   enum CommonState : int {
      kInvalid = 0, // as a cancel state: none
      kOpCreate = 1,
      kOpValidate = 2,
      kOpSetup = 3,
      kError = 7,
      kCanceled = 8,
      kInactive = 9,
   };

   enum OperationClass : int {
      kGroupActivation = 0,
      kFullSync = 1,
      kTransportWorkflow = 2,
      kFullSyncDiskWorkflow = 3,
      kDeltaSyncWorkflow = 4,
      kFileCopier = 5,
      kUnused6 = 6,
      kDeltaSync = 7,
      kRegionCopy = 8,
      kImagePromotion = 9, // Validate and Complete refuse classes above 8
      kDiskPromotion = 10,
   };

   // The per-operation context users derive from.
   class StateData : public Kernix::Shared<StateData> {
   public:
      virtual ~StateData() = default;
      virtual TavError Validate(StateExecutor* ex) = 0;
      virtual void Complete(StateExecutor* ex) = 0;
      // True when the context handled the cancel itself; then the execution is
      // not moved to kCanceled.
      virtual bool Cancel(StateExecutor* ex, TavError reason);
      virtual bool Validated() const { return _validated; }
      virtual void SetValidated() { _validated = true; }

   private:
      bool _validated = false;
   };

   using HandlerFn = std::function<TavError(int state, StateExecutor* ex)>;
   struct StateHandler {
      HandlerFn fn;
      bool cancellable = false; // a cancel may act while this state is current
      int cancelState = 0;      // run on cancel after this state completed; 0 = none
   };
   using HandlerMap = std::map<int, StateHandler>;
   using StateNamer = std::function<std::string(int state)>;

   // How a state meets a cancel: a cancel may act while the state is
   // current, and once the state completed a canceled execution goes on at
   // `cancelState` (0: it ends there).
   struct Cancellable {
      int cancelState = 0;
   };
   template <class Owner>
   class StateTable;

   struct CaseInsensitiveLess {
      bool operator()(const std::string& a, const std::string& b) const;
   };
   using LogContext = std::map<std::string, std::string, CaseInsensitiveLess>;

   using RetryOp = std::function<void(const std::string& opId, const std::string& uuid)>;
   struct RetryCtx {
      std::string uuid; // the awaited operation it belongs to ("" for unnamed waits)
      RetryOp op;
   };

   // REQUIRES: queue is not null. The queue is referenced for the executor's
   // life.
   static Kernix::Ref<StateExecutor> Create(OperationClass cls, const std::string& opId, const ::Retry::Spec& spec,
                                            Kernix::System::WorkQueue* queue);
   // On the platform thread pool's default work queue.
   static Kernix::Ref<StateExecutor> Create(OperationClass cls, const std::string& opId, const ::Retry::Spec& spec);

   // Ends the process with the rule a StateTable breaks; in a constant
   // table the call makes the compile error that names it.
   [[noreturn]] static void BadStateTable(const char* rule);

   StateExecutor(const StateExecutor&) = delete;
   StateExecutor& operator=(const StateExecutor&) = delete;

   // ---- set-up ----
   void SetHandlers(HandlerMap handlers, StateNamer namer);
   void SetStateData(Kernix::Ref<StateData> data);
   // Drops the state data and the handlers; the names stay for the log.
   // An owner whose handlers hold it while it holds the executor lets both
   // go this way once the execution has ended.
   void Detach();
   void SetLogContext(const LogContext& items);
   // The calling thread's log-context items, to which a caller adds its own
   // ("groupID", ...) before SetLogContext.
   static LogContext CallerLogContext();
   // Chooses the next state; ignored (and traced) once a cancel has moved
   // the execution to kCanceled.
   void TransitionTo(int state);
   // Schedules the first handler.
   void Bootstrap();

   // ---- during the execution ----
   // The current state waits for one unnamed completion, or for one
   // completion per name (duplicates count separately). The handler then
   // returns success; the state ends with the notifications.
   void TransitionAsync();
   void TransitionAsync(const std::vector<std::string>& names);
   // Ends the unnamed wait of `state`, or one named operation of it. Late,
   // duplicate and foreign notifications are recognised as stale and only
   // traced.
   void TransitionNotify(int state);
   void TransitionNotify(int state, const std::string& entity);
   // Records the first error and moves to kError.
   void Error(TavError err);
   void SetStatus(TavError err);      // overwrites
   void SetFirstStatus(TavError err); // only while no error is recorded
   // The result; the cancel's reason when a cancel was accepted and no error
   // is recorded.
   TavError GetStatus();

   TavError Validate();
   void Complete();
   // Ends the execution: no further handler is scheduled; writes the summary.
   void Terminate();

   bool PassedThroughState(int state);
   bool DidCompleteState(int state);
   void TransitionEpilogue(int state, TavError err);
   void NextTransition();
   void HandlerActive(bool active, int state);
   void SummarizeExecution();

   // ---- cancellation, retries, timers ----
   // True when accepted: the current state is cancellable and no cancel was
   // accepted before. Waits for a retry run in progress, drains the queued
   // retries as completions, moves to kCanceled (unless the context handled
   // it) and abandons a state still waiting after the cancel time-out.
   bool Cancel(TavError reason);
   // For the kCanceled handler: moves to the cancel state of the last
   // completed state, once; ends the execution when there is none.
   void TransitionToCancelState();
   // Queues `op` to run on the retry timer; false when the policy is
   // exhausted or a cancel was accepted. One interval is drawn per armed
   // timer; retries queued while it is armed run with it, those queued once
   // it has fired wait for the next one.
   bool Retry(const std::string& uuid, RetryOp op);
   bool GetNextRetryOp(RetryCtx& out);
   // Uses a policy of its own until the current state ends.
   void SetTransitionRetry(const ::Retry::Spec& spec);
   // Fails the current state with code 151 when it has not ended after
   // `seconds`. Re-arming replaces (and cancels) the earlier timer.
   void StartTransitionTimer(uint32_t seconds);
   // True when the armed timer was cancelled before it fired.
   bool ClearTransitionTimer();

   // ---- inspection ----
   const std::string& GetOpId() const { return _opId; }
   OperationClass GetOperationClass() const { return _opClass; }
   int GetLastState();
   int GetNextState();
   int GetActiveState();
   bool IsTerminated();
   bool IsCanceled();
   bool TimedOut();
   std::vector<int> GetPrevStates();
   size_t GetAwaitedCount();
   Kernix::Ref<StateData> GetStateData();
   std::string GetStateName(int state);
   // The name of a common state ("kOpCreate", ...), else the number: the
   // fallback of every executor's own namer.
   static std::string CommonStateName(int state);

   // The executor whose handler the calling thread runs, or null.
   static StateExecutor* Current();

private:
   friend class Kernix::Shared<StateExecutor>;
   class ContextScope;

   StateExecutor(OperationClass cls, const std::string& opId, const ::Retry::Spec& spec,
                 Kernix::System::WorkQueue* queue);
   ~StateExecutor();

   void RunHandler(int state, const HandlerFn& fn);
   void RunRetries();
   void ArmTransitionTimerLocked(uint64_t delayUs, bool cancelTimer);
   bool TakeFiredTimerLocked(const std::shared_ptr<JoinableItem*>& armed);
   void OnTransitionTimer(const std::shared_ptr<JoinableItem*>& armed);
   void OnCancelTimer(const std::shared_ptr<JoinableItem*>& armed);

   bool CanCancelLocked() const;
   bool GetNextRetryOpLocked(RetryCtx& out);
   void TransitionToLocked(int state);
   void ErrorLocked(TavError err);
   void SetStatusLocked(TavError err, bool overwrite);
   // Prints an error that does not become the status, in the operation's
   // log context.
   void IgnoreLocked(TavError& err) const;
   void TransitionEpilogueLocked(int state, TavError err);
   void NextTransitionLocked();
   void TransitionNotifyLocked(int state);
   void TransitionNotifyLocked(int state, const std::string& entity);
   bool DidCompleteStateLocked(int state) const;
   bool StaleStateLocked(int state) const;
   // False when the notification must go no further: it came from the
   // handler that declared the wait, on its own thread.
   bool CheckHandlerWaitLocked();
   void SummarizeExecutionLocked();
   std::string NameLocked(int state) const;
   template <class... A>
   void Trace(const char* fmt, const A&... args) const;

   Kernix::Ref<Kernix::System::Mutex> _lock;
   const OperationClass _opClass;
   const std::string _opId;
   int _lastState = kOpCreate;
   int _nextState = kOpCreate;
   std::vector<int> _prevStates;
   std::vector<std::string> _awaitedOps;
   bool _asyncUnnamed = false;
   HandlerMap _handlers;
   bool _terminated = false;
   StateNamer _stateNamer;
   TavError _status;
   bool _handlerActive = false;
   int _activeState = kInactive;
   bool _cancelTriggered = false;
   TavError _cancelError;
   int _timedOutState = 0;
   Kernix::Ref<StateData> _stateData;
   std::deque<RetryCtx> _retryQueue;
   Kernix::Ref<JoinableItem> _retryTimer;
   // Set while the armed timer's run goes through the queue; retries asked
   // for meanwhile wait in the next queue for a timer of their own.
   bool _retryRunning = false;
   std::deque<RetryCtx> _nextRetryQueue;
   uint64_t _nextRetryIntervalUs = 0;
   Kernix::Ref<JoinableItem> _transitionTimer;
   bool _timedOut = false;
   ::Retry _retry;
   std::optional<::Retry> _transitionRetry;
   Kernix::Ref<JoinableItem> _handlerItem;
   LogContext _logContext;
   Kernix::Ref<Kernix::System::WorkQueue> _queue;
};

// StateTable: the states of one machine, each with the name the logs show,
// the member function of Owner that handles it and how it meets a cancel,
// and the state the machine starts in. A table is meant to be a constant
// (constexpr, or constinit for a static member): one that breaks a rule
// below then does not compile, and the error names the rule. A table built
// at run time ends the process on a broken rule instead.
//
// Rules: every state has one step; the own states (numbers above 9) carry
// a name and form one block without gaps; a common state takes the name
// CommonStateName gives it, and only kOpValidate, kOpSetup, kError and
// kCanceled have steps; kError and the first state have steps; a cancel
// state is a state of the table; a machine with a cancellable state
// handles kCanceled.
//
//   // In the class: static const StateExecutor::StateTable<Copier> kStates;
//   constinit const StateExecutor::StateTable<Copier> Copier::kStates{StateExecutor::kOpSetup, {
//      {StateExecutor::kOpSetup, &Copier::SetupStep, StateExecutor::Cancellable{kDone}},
//      {kCopy, "kCopy", &Copier::CopyStep, StateExecutor::Cancellable{}},
//      {kDone, "kDone", &Copier::DoneStep},
//      {StateExecutor::kError, &Copier::ErrorStep},
//      {StateExecutor::kCanceled, &Copier::CanceledStep},
//   }};
//   ...
//   Copier::kStates.Start(ex.get(), Kernix::Ref<Copier>(this));
//
// Thread safety: a table is immutable; any thread may use it.
template <class Owner>
class StateExecutor::StateTable {
public:
   using Step = TavError (Owner::*)(StateExecutor* ex);

   struct Row {
      constexpr Row() = default;
      // An own state.
      constexpr Row(int s, const char* n, Step f)
         : state(s),
           name(n),
           step(f)
      {}
      constexpr Row(int s, const char* n, Step f, Cancellable c)
         : state(s),
           name(n),
           step(f),
           cancellable(true),
           cancelState(c.cancelState)
      {}
      // A common state.
      constexpr Row(CommonState s, Step f)
         : state(s),
           step(f)
      {}
      constexpr Row(CommonState s, Step f, Cancellable c)
         : state(s),
           step(f),
           cancellable(true),
           cancelState(c.cancelState)
      {}

      int state = kInvalid;
      const char* name = nullptr; // null for a common state
      Step step = nullptr;
      bool cancellable = false;
      int cancelState = kInvalid;
   };

   static constexpr size_t kMaxRows = 16;

   constexpr StateTable(int first, std::initializer_list<Row> rows)
      : _first(first)
   {
      if (rows.size() > kMaxRows) {
         BadStateTable("more states than a table holds");
      }
      for (const Row& r : rows) {
         _rows[_count++] = r;
      }
      Check();
   }

   int First() const { return _first; }

   // Every step bound to `owner`, which each handler holds: a Kernix::Ref
   // or a std::shared_ptr keeps the owner alive with the handlers, a plain
   // pointer leaves its life to the owner.
   template <class Holder>
   HandlerMap Handlers(const Holder& owner) const
   {
      HandlerMap handlers;
      for (size_t i = 0; i < _count; ++i) {
         const Step step = _rows[i].step;
         handlers[_rows[i].state] = {[owner, step](int, StateExecutor* ex) { return ((*owner).*step)(ex); },
                                     _rows[i].cancellable, _rows[i].cancelState};
      }
      return handlers;
   }

   // The name of an own state from the table, else CommonStateName's.
   std::string Name(int state) const
   {
      for (size_t i = 0; i < _count; ++i) {
         if (_rows[i].state == state && _rows[i].name != nullptr) {
            return _rows[i].name;
         }
      }
      return CommonStateName(state);
   }

   // REQUIRES: the table outlives every executor given the namer (it is a
   // static).
   StateNamer Namer() const
   {
      return [this](int state) { return Name(state); };
   }

   // Installs the handlers bound to `owner` and the names, moves to the
   // first state and bootstraps `ex`. REQUIRES: as for Namer.
   template <class Holder>
   void Start(StateExecutor* ex, const Holder& owner) const
   {
      ex->SetHandlers(Handlers(owner), Namer());
      ex->TransitionTo(_first);
      ex->Bootstrap();
   }

private:
   constexpr const Row* Find(int state) const
   {
      for (size_t i = 0; i < _count; ++i) {
         if (_rows[i].state == state) {
            return &_rows[i];
         }
      }
      return nullptr;
   }

   constexpr void Check() const
   {
      int lowest = 0;
      int highest = 0;
      size_t own = 0;
      bool anyCancellable = false;
      for (size_t i = 0; i < _count; ++i) {
         const Row& r = _rows[i];
         if (r.step == nullptr) {
            BadStateTable("a state has no step");
         }
         for (size_t j = 0; j < i; ++j) {
            if (_rows[j].state == r.state) {
               BadStateTable("a state has two steps");
            }
         }
         if (r.state > kInactive) {
            if (r.name == nullptr || r.name[0] == '\0') {
               BadStateTable("an own state has no name");
            }
            lowest = own == 0 || r.state < lowest ? r.state : lowest;
            highest = own == 0 || r.state > highest ? r.state : highest;
            ++own;
         } else if (r.name != nullptr) {
            BadStateTable("a common state is named by CommonStateName");
         } else if (r.state != kOpValidate && r.state != kOpSetup && r.state != kError && r.state != kCanceled) {
            BadStateTable("a common state that no machine handles has a step");
         }
         anyCancellable = anyCancellable || r.cancellable;
      }
      if (own != 0 && static_cast<size_t>(highest - lowest) + 1 != own) {
         BadStateTable("the own states leave a gap in their block");
      }
      if (Find(kError) == nullptr) {
         BadStateTable("kError has no step");
      }
      if (Find(_first) == nullptr) {
         BadStateTable("the first state has no step");
      }
      for (size_t i = 0; i < _count; ++i) {
         if (_rows[i].cancelState != kInvalid && Find(_rows[i].cancelState) == nullptr) {
            BadStateTable("a cancel state has no step");
         }
      }
      if (anyCancellable && Find(kCanceled) == nullptr) {
         BadStateTable("a cancellable machine has no step for kCanceled");
      }
   }

   Row _rows[kMaxRows] = {};
   size_t _count = 0;
   int _first = kInvalid;
};

// Sets the time a canceled execution waits for its awaited operations to
// the larger of `seconds` and 10 s (60 s at load).
void StateExecutorConfig(uint32_t seconds);
// Sets it in microseconds without the 10 s floor; for tests.
void SetStateExecutorCancelTimeoutUs(uint64_t us);
uint64_t GetStateExecutorCancelTimeoutUs();

// The process-wide registry of executors by operation id. An entry holds a
// reference. Adding an id already present fails with code 92 and keeps the
// first entry.
TavError AddStateExecutor(StateExecutor* ex);
void RemoveStateExecutor(StateExecutor* ex);
Kernix::Ref<StateExecutor> GetStateExecutor(const std::string& opId);

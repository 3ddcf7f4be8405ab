#include "shared/StateExecutor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernix/Logger.h"
#include "platform/kernix/ThreadPool.h"
#include "shared/TavLogger.h"
#include "tests/support/TavTestSupport.h"

namespace {

using namespace std::chrono_literals;
using SE = StateExecutor;

constexpr auto kWait = 20s; // only a hang reaches it
const Retry::Spec kFastRetry{"Test retry", 1000, 0, 0, 5, 0, false};

std::string Namer(int s)
{
   switch (s) {
      case SE::kInvalid: return "kInvalid";
      case SE::kOpCreate: return "kOpCreate";
      case SE::kOpValidate: return "kOpValidate";
      case SE::kOpSetup: return "kOpSetup";
      case SE::kError: return "kError";
      case SE::kCanceled: return "kCanceled";
      case SE::kInactive: return "kInactive";
      default: return "s" + std::to_string(s);
   }
}

// Captures the lines written to the "StateExecutor" channel.
class LineSink {
public:
   LineSink()
   {
      TavLogger::StateExecutorLog()->SetLevel(Kernix::Service::Logger::LEVEL_TRIVIA);
      _id = Kernix::Service::LogManager::sInstance->AddSink([this](const Kernix::Service::LogRecord& r) {
         if (r.logger == TavLogger::StateExecutorLog()) {
            std::lock_guard<std::mutex> g(_mutex);
            _lines.emplace_back(r.text);
         }
      });
   }
   ~LineSink() { Kernix::Service::LogManager::sInstance->RemoveSink(_id); }
   bool Has(const std::string& text)
   {
      std::lock_guard<std::mutex> g(_mutex);
      for (const auto& l : _lines) {
         if (l.find(text) != std::string::npos) {
            return true;
         }
      }
      return false;
   }

private:
   int _id;
   std::mutex _mutex;
   std::vector<std::string> _lines;
};

class Data : public SE::StateData {
public:
   TavError Validate(SE*) override { return TavError::NONE; }
   void Complete(SE*) override {}
   bool Cancel(SE*, TavError) override { return handleCancel; }
   bool handleCancel = false;
};

// Runs an executor to its end: the kEnd handler (or kError, or a cancel
// state) calls Done, which the test waits for.
class StateExecutorTest : public testing::Test {
protected:
   static constexpr int kEnd = 199;

   Kernix::Ref<SE> Make(const std::string& opId, SE::HandlerMap handlers, const Retry::Spec& spec = kFastRetry,
                        Kernix::System::WorkQueue* queue = nullptr)
   {
      if (!handlers.count(kEnd)) {
         handlers[kEnd] = {[this](int, SE* ex) {
            ex->Complete();
            Done();
            return TavError::NONE;
         }};
      }
      if (!handlers.count(SE::kError)) {
         handlers[SE::kError] = {[this](int, SE* ex) {
            errorSeen = ex->GetStatus();
            passedBeforeError = ex->PassedThroughState(102);
            completedBeforeError = ex->DidCompleteState(102);
            ex->Terminate();
            Done();
            return TavError::NONE;
         }};
      }
      auto ex = queue ? SE::Create(SE::kDeltaSync, opId, spec, queue) : SE::Create(SE::kDeltaSync, opId, spec);
      ex->SetHandlers(std::move(handlers), Namer);
      ex->SetStateData(Kernix::Ref<SE::StateData>(data));
      ex->SetLogContext({{"groupID", "group-7"}});
      return ex;
   }
   void Start(SE* ex, int first)
   {
      ex->TransitionTo(first);
      ex->Bootstrap();
   }
   void Done() { done.set_value(); }
   void WaitDone() { ASSERT_EQ(doneFuture.wait_for(kWait), std::future_status::ready) << "execution never ended"; }

   // A handler that moves on to `next`.
   static SE::StateHandler Step(int next, bool cancellable = false, int cancelState = 0)
   {
      return {[next](int, SE* ex) {
                 ex->TransitionTo(next);
                 return TavError::NONE;
              },
              cancellable, cancelState};
   }

   LineSink lines;
   Kernix::Ref<Data> data{new Data};
   std::promise<void> done;
   std::future<void> doneFuture = done.get_future();
   TavError errorSeen;
   bool passedBeforeError = false;
   bool completedBeforeError = true;
};

TEST_F(StateExecutorTest, RunsStatesInOrderAndSummarises)
{
   std::string groupInHandler;
   SE::HandlerMap h{{101, {[&](int, SE* ex) {
                        groupInHandler = Kernix::Service::GetLogContext("groupID");
                        EXPECT_EQ(SE::Current(), ex);
                        ex->TransitionTo(102);
                        return TavError::NONE;
                     }}},
                    {102, Step(103)},
                    {103, Step(kEnd)}};
   auto ex = Make("op-x", h);
   Start(ex.get(), 101);
   WaitDone();
   EXPECT_TRUE(lines.Has("OpId: 'op-x', Result: 'No error', States: [kOpCreate, s101, s102, s103, s199]"));
   EXPECT_TRUE(lines.Has("[tavwire trace]: START handler for 's102'"));
   EXPECT_EQ(groupInHandler, "group-7");
   EXPECT_EQ(Kernix::Service::GetLogContext("groupID"), "");
   EXPECT_TRUE(ex->IsTerminated());
   EXPECT_OK(ex->GetStatus());
}

TEST_F(StateExecutorTest, HandlerErrorMovesToErrorState)
{
   SE::HandlerMap h{{101, Step(102)},
                    {102, {[](int, SE* ex) {
                        ex->TransitionTo(103); // overridden by the error
                        return TavError::New().Comment("disk went away");
                     }}},
                    {103, Step(kEnd)}};
   auto ex = Make("op-err", h);
   Start(ex.get(), 101);
   WaitDone();
   EXPECT_ERR(errorSeen);
   EXPECT_NE(errorSeen.Summarize().find("disk went away"), std::string::npos);
   EXPECT_TRUE(passedBeforeError);
   EXPECT_FALSE(completedBeforeError);
   EXPECT_FALSE(ex->PassedThroughState(103));
   EXPECT_TRUE(lines.Has("Failed to transition op 'op-err' to state 's102'"));
}

TEST_F(StateExecutorTest, NamedWaitsNeedEveryNotification)
{
   std::promise<void> waiting;
   SE::HandlerMap h{{101, {[&](int, SE* ex) {
                        ex->TransitionAsync({"a", "b", "a"});
                        ex->TransitionTo(kEnd);
                        waiting.set_value();
                        return TavError::NONE;
                     }}}};
   auto ex = Make("op-wait", h);
   Start(ex.get(), 101);
   waiting.get_future().wait();
   ex->TransitionNotify(101, "a");
   ex->TransitionNotify(101, "c"); // not awaited: removes nothing
   EXPECT_EQ(ex->GetAwaitedCount(), 2u);
   ex->TransitionNotify(101, "b");
   EXPECT_EQ(ex->GetAwaitedCount(), 1u);
   EXPECT_EQ(doneFuture.wait_for(0s), std::future_status::timeout);
   std::thread([ex] { ex->TransitionNotify(101, "a"); }).join();
   WaitDone();
   // Late notifications for a completed state are only traced.
   ex->TransitionNotify(101, "a");
   ex->TransitionNotify(101);
   EXPECT_TRUE(lines.Has("NOTIFY opId 'op-wait' for state s101"));
   EXPECT_TRUE(lines.Has("States: [kOpCreate, s101, s199]"));
   EXPECT_FALSE(ex->PassedThroughState(102));
}

TEST_F(StateExecutorTest, CompletionOnTheHandlersOwnThreadDoesNotDeadlock)
{
   // Callees that answer at once call the completion inside the handler.
   SE::HandlerMap h{{101, {[](int state, SE* ex) {
                        ex->TransitionAsync();
                        ex->TransitionTo(102);
                        ex->TransitionNotify(state);
                        return TavError::NONE;
                     }}},
                    {102, {[](int state, SE* ex) {
                        ex->TransitionAsync({"x", "y"});
                        ex->TransitionTo(kEnd);
                        ex->TransitionNotify(state, "x");
                        ex->TransitionNotify(state, "y");
                        return TavError::NONE;
                     }}}};
   auto ex = Make("op-inline", h);
   Start(ex.get(), 101);
   WaitDone();
   EXPECT_TRUE(lines.Has("States: [kOpCreate, s101, s102, s199]"));
}

TEST_F(StateExecutorTest, DuplicateNotificationDoesNotRunTheNextHandlerTwice)
{
   Kernix::Ref<Kernix::System::WorkQueue> serial = Kernix::System::GetThreadPool()->CreateWorkQueue("se-serial", 1);
   std::atomic<int> nextRuns{0};
   std::promise<void> waiting;
   SE::HandlerMap h{{101, {[&](int, SE* ex) {
                        ex->TransitionAsync();
                        ex->TransitionTo(102);
                        waiting.set_value();
                        return TavError::NONE;
                     }}},
                    {102, {[&](int, SE* ex) {
                        ++nextRuns;
                        ex->TransitionTo(kEnd);
                        return TavError::NONE;
                     }}}};
   auto ex = Make("op-dup", h, kFastRetry, serial.get());
   Start(ex.get(), 101);
   waiting.get_future().wait();
   serial->Drain();
   // Hold the serial queue so that 102 stays scheduled but not started.
   std::promise<void> gate;
   std::shared_future<void> gateOpen = gate.get_future().share();
   serial->Queue([gateOpen] { gateOpen.wait(); });
   ex->TransitionNotify(101);
   ex->TransitionNotify(101); // a second completion of the same wait
   gate.set_value();
   WaitDone();
   serial->Drain();
   EXPECT_EQ(nextRuns, 1);
   EXPECT_TRUE(lines.Has("States: [kOpCreate, s101, s102, s199]"));
}

TEST_F(StateExecutorTest, RetryThenSucceed)
{
   std::atomic<int> attempts{0};
   std::function<void(SE*)> attempt;
   attempt = [&](SE* ex) {
      if (++attempts < 3) {
         // The call failed: try again on the retry timer.
         EXPECT_TRUE(ex->Retry("", [&, ex](const std::string& opId, const std::string& uuid) {
            EXPECT_EQ(opId, "op-retry");
            EXPECT_EQ(uuid, "");
            EXPECT_EQ(Kernix::Service::GetLogContext("groupID"), "group-7");
            attempt(ex);
         }));
         return;
      }
      ex->TransitionNotify(201);
   };
   SE::HandlerMap h{{201, {[&](int, SE* ex) {
                        ex->TransitionAsync();
                        ex->TransitionTo(kEnd);
                        std::thread([&, ex] { attempt(ex); }).detach();
                        return TavError::NONE;
                     }}}};
   auto ex = Make("op-retry", h);
   Start(ex.get(), 201);
   WaitDone();
   EXPECT_EQ(attempts, 3);
   EXPECT_TRUE(lines.Has("Executing retry op for op 'op-retry', pending uuid ''"));
   EXPECT_TRUE(lines.Has("Scheduling StateExecutor retry timer in '1000' us. Retry #1 for operation 'Test retry'"));
}

TEST_F(StateExecutorTest, RetriesQueuedWhileTheTimerIsArmedShareIt)
{
   const Retry::Spec twoGrants{"Two", 200000, 0, 0, 2, 0, false};
   std::mutex m;
   std::vector<std::string> ran;
   std::promise<void> allRan;
   auto ex = Make("op-batch", {{201, Step(kEnd)}}, twoGrants);
   auto op = [&](const std::string&, const std::string& uuid) {
      std::lock_guard<std::mutex> g(m);
      ran.push_back(uuid);
      if (ran.size() == 3) {
         allRan.set_value();
      }
   };
   ASSERT_TRUE(ex->Retry("a", op));
   ASSERT_TRUE(ex->Retry("b", op));
   ASSERT_TRUE(ex->Retry("c", op));
   ASSERT_EQ(allRan.get_future().wait_for(kWait), std::future_status::ready);
   EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c"}));
   // One grant was used by the armed timer; one is left, then none.
   std::promise<void> again;
   ASSERT_TRUE(ex->Retry("d", [&](const std::string&, const std::string&) { again.set_value(); }));
   ASSERT_EQ(again.get_future().wait_for(kWait), std::future_status::ready);
   // Retries keep joining the armed run until it has dropped its timer; the
   // next one then finds the policy used up.
   bool refused = false;
   for (int i = 0; i < 500 && !refused; ++i) {
      refused = !ex->Retry("e", op);
      if (!refused) {
         std::this_thread::sleep_for(10ms);
      }
   }
   EXPECT_TRUE(refused);
   EXPECT_FALSE(ex->Retry("e", op));
}

TEST_F(StateExecutorTest, ARetryThatFailsAtOnceWaitsForTheNextGrant)
{
   // The retried call fails again inside the timer's run: each new try takes
   // a grant of its own, and the policy runs out instead of looping.
   const Retry::Spec threeGrants{"Three", 1000, 0, 0, 3, 0, false};
   auto ex = Make("op-again", {{201, Step(kEnd)}}, threeGrants);
   std::atomic<int> runs{0};
   std::promise<bool> refused;
   std::function<void(const std::string&, const std::string&)> op = [&](const std::string&, const std::string&) {
      ++runs;
      if (!ex->Retry("again", op)) {
         refused.set_value(true);
      }
   };
   ASSERT_TRUE(ex->Retry("first", op));
   auto done = refused.get_future();
   ASSERT_EQ(done.wait_for(kWait), std::future_status::ready);
   EXPECT_EQ(runs, 3);
   EXPECT_TRUE(lines.Has("Scheduling StateExecutor retry timer in '1000' us. Retry #3 for operation 'Three'"));
}

// A retry that fails again at once still waits its policy's whole interval
// before each new try, however fast it fails.
TEST_F(StateExecutorTest, ARetryThatFailsAtOnceIsPacedByThePolicysInterval)
{
   constexpr auto kInterval = std::chrono::milliseconds(60);
   const Retry::Spec paced{"Paced", 60000, 0, 0, 4, 0, false};
   auto ex = Make("op-paced", {{201, Step(kEnd)}}, paced);
   std::mutex m;
   std::vector<std::chrono::steady_clock::time_point> runs;
   std::promise<void> refused;
   std::function<void(const std::string&, const std::string&)> op = [&](const std::string&, const std::string&) {
      {
         std::lock_guard<std::mutex> g(m);
         runs.push_back(std::chrono::steady_clock::now());
      }
      if (!ex->Retry("again", op)) {
         refused.set_value();
      }
   };
   const auto asked = std::chrono::steady_clock::now();
   ASSERT_TRUE(ex->Retry("first", op));
   ASSERT_EQ(refused.get_future().wait_for(kWait), std::future_status::ready);
   std::lock_guard<std::mutex> g(m);
   ASSERT_EQ(runs.size(), 4u);
   auto before = asked;
   for (const auto& run : runs) {
      EXPECT_GE(run - before, kInterval) << "a try came before its interval was over";
      before = run;
   }
}

TEST_F(StateExecutorTest, CancelDuringAWaitDrainsRetriesAndRunsTheCancelState)
{
   std::atomic<bool> retryRan{false};
   std::atomic<int> cleanupRuns{0};
   std::promise<void> waiting;
   SE::HandlerMap h{
      {301, Step(302, true)},
      {302,
       {[&](int, SE* ex) {
           ex->TransitionAsync({"a", "b", "c"});
           ex->TransitionTo(kEnd);
           waiting.set_value();
           return TavError::NONE;
        },
        true, 310}},
      {SE::kCanceled, {[](int, SE* ex) {
          ex->TransitionTo(5); // ignored while the cancel holds
          EXPECT_EQ(ex->GetNextState(), SE::kCanceled);
          ex->TransitionToCancelState();
          return TavError::NONE;
       }}},
      {310, {[&](int, SE* ex) {
          ++cleanupRuns;
          ex->Terminate();
          Done();
          return TavError::NONE;
       }}},
   };
   const Retry::Spec slow{"Slow", 10000000, 0, 0, 0, 0, false};
   auto ex = Make("op-cancel", h, slow);
   Start(ex.get(), 301);
   waiting.get_future().wait();
   for (const char* name : {"a", "b", "c"}) {
      ASSERT_TRUE(ex->Retry(name, [&](const std::string&, const std::string&) { retryRan = true; }));
   }
   EXPECT_TRUE(ex->Cancel(TavError::New().Comment("user canceled")));
   EXPECT_FALSE(ex->Cancel(TavError::New().Comment("twice")));
   EXPECT_FALSE(ex->Retry("d", [](const std::string&, const std::string&) {}));
   WaitDone();
   EXPECT_FALSE(retryRan);
   EXPECT_EQ(cleanupRuns, 1);
   EXPECT_EQ(ex->GetAwaitedCount(), 0u);
   EXPECT_NE(ex->GetStatus().Summarize().find("user canceled"), std::string::npos);
   EXPECT_TRUE(lines.Has("States: [kOpCreate, s301, s302, kCanceled, s310]"));
   EXPECT_TRUE(lines.Has("Retry skipped on operation 'op-cancel': canceled"));
}

TEST_F(StateExecutorTest, CancelRefusedWhereNotCancellable)
{
   std::promise<void> waiting;
   SE::HandlerMap h{{401, {[&](int, SE* ex) {
                        ex->TransitionAsync();
                        ex->TransitionTo(kEnd);
                        waiting.set_value();
                        return TavError::NONE;
                     }}}};
   auto ex = Make("op-nocancel", h);
   Start(ex.get(), 401);
   waiting.get_future().wait();
   EXPECT_FALSE(ex->Cancel(TavError::New().Comment("no")));
   EXPECT_FALSE(ex->IsCanceled());
   EXPECT_TRUE(lines.Has("skipped for state s199 of op-nocancel"));
   ex->TransitionNotify(401);
   WaitDone();
   EXPECT_OK(ex->GetStatus());
}

TEST_F(StateExecutorTest, CancelTimerAbandonsAStuckWait)
{
   const uint64_t saved = GetStateExecutorCancelTimeoutUs();
   SetStateExecutorCancelTimeoutUs(100000);
   std::promise<void> waiting;
   std::vector<int> prevAtCleanup;
   SE::HandlerMap h{{501,
                     {[&](int, SE* ex) {
                         ex->TransitionAsync();
                         ex->TransitionTo(kEnd);
                         waiting.set_value();
                         return TavError::NONE;
                      },
                      true, 510}},
                    {SE::kCanceled, {[](int, SE* ex) {
                        ex->TransitionToCancelState();
                        return TavError::NONE;
                     }}},
                    {510, {[&](int, SE* ex) {
                        // The abandoned operation's late completion is stale.
                        std::thread([ex] { ex->TransitionNotify(501); }).join();
                        prevAtCleanup = ex->GetPrevStates();
                        ex->Terminate();
                        Done();
                        return TavError::NONE;
                     }}}};
   auto ex = Make("op-stuck", h);
   Start(ex.get(), 501);
   waiting.get_future().wait();
   ASSERT_TRUE(ex->Cancel(TavError::New().Comment("stop")));
   WaitDone(); // the awaited operation never completes
   SetStateExecutorCancelTimeoutUs(saved);
   EXPECT_TRUE(lines.Has("[tavwire trace]: cancel timer for 'op-stuck' fired"));
   EXPECT_EQ(prevAtCleanup, (std::vector<int>{SE::kOpCreate, 501}));
   EXPECT_TRUE(lines.Has("States: [kOpCreate, s501, kCanceled, s510]"));
}

TEST_F(StateExecutorTest, TransitionTimerFailsAStuckState)
{
   std::promise<void> waiting;
   SE::HandlerMap h{{601, {[&](int, SE* ex) {
                        ex->TransitionAsync();
                        ex->TransitionTo(kEnd);
                        ex->StartTransitionTimer(0);
                        waiting.set_value();
                        return TavError::NONE;
                     }}}};
   auto ex = Make("op-timeout", h);
   Start(ex.get(), 601);
   WaitDone();
   EXPECT_TAV_CODE(errorSeen, TavErrorClass::Tav, TavErrorCode::Timeout);
   EXPECT_TRUE(ex->TimedOut());
   ex->TransitionNotify(601); // too late: stale
   EXPECT_TRUE(lines.Has("NOTIFY opId 'op-timeout' for state s601"));
   EXPECT_FALSE(ex->ClearTransitionTimer());
}

TEST_F(StateExecutorTest, ClearedTransitionTimerNeverFires)
{
   std::promise<void> waiting;
   SE::HandlerMap h{{701, {[&](int, SE* ex) {
                        ex->TransitionAsync();
                        ex->TransitionTo(kEnd);
                        ex->StartTransitionTimer(30);
                        ex->StartTransitionTimer(30); // replaces the first
                        waiting.set_value();
                        return TavError::NONE;
                     }}}};
   auto ex = Make("op-clear", h);
   Start(ex.get(), 701);
   waiting.get_future().wait();
   EXPECT_TRUE(ex->ClearTransitionTimer());
   EXPECT_FALSE(ex->ClearTransitionTimer());
   ex->TransitionNotify(701);
   WaitDone();
   EXPECT_OK(ex->GetStatus());
}

TEST_F(StateExecutorTest, MissingHandlerFailsTheExecution)
{
   auto ex = Make("op-missing", {{801, Step(802)}});
   Start(ex.get(), 801);
   WaitDone();
   EXPECT_NE(errorSeen.Summarize().find("No handler for state 's802'"), std::string::npos);
}

TEST_F(StateExecutorTest, HandlerHandlesCancelItself)
{
   data->handleCancel = true;
   std::promise<void> waiting;
   SE::HandlerMap h{{901,
                     {[&](int, SE* ex) {
                         ex->TransitionAsync();
                         ex->TransitionTo(kEnd);
                         waiting.set_value();
                         return TavError::NONE;
                      },
                      true}}};
   auto ex = Make("op-selfcancel", h);
   Start(ex.get(), 901);
   waiting.get_future().wait();
   ASSERT_TRUE(ex->Cancel(TavError::New().Comment("handled")));
   EXPECT_EQ(ex->GetNextState(), kEnd);
   ex->TransitionNotify(901);
   WaitDone();
   // The cancel's reason is the result when nothing failed.
   EXPECT_NE(ex->GetStatus().Summarize().find("handled"), std::string::npos);
}

// A machine whose steps are its member functions, started from its table.
class TableMachine {
public:
   enum State : int { kCopy = 301, kDone = 302 };

   explicit TableMachine(std::promise<void>& done)
      : _done(done)
   {}

   TavError SetupStep(SE* ex) { return Next(ex, kCopy); }
   TavError CopyStep(SE* ex) { return Next(ex, kDone); }
   TavError DoneStep(SE* ex)
   {
      ex->Terminate();
      _done.set_value();
      return TavError::NONE;
   }
   TavError ErrorStep(SE*) { return TavError::NONE; }
   TavError CanceledStep(SE*) { return TavError::NONE; }

   static const SE::StateTable<TableMachine> kStates;

private:
   static TavError Next(SE* ex, int state)
   {
      ex->TransitionTo(state);
      return TavError::NONE;
   }

   std::promise<void>& _done;
};

constinit const SE::StateTable<TableMachine> TableMachine::kStates{
   SE::kOpSetup,
   {
      {SE::kOpSetup, &TableMachine::SetupStep, SE::Cancellable{TableMachine::kDone}},
      {TableMachine::kCopy, "kCopy", &TableMachine::CopyStep, SE::Cancellable{}},
      {TableMachine::kDone, "kDone", &TableMachine::DoneStep},
      {SE::kError, &TableMachine::ErrorStep},
      {SE::kCanceled, &TableMachine::CanceledStep},
   }};

// The table gives the handlers, their cancel rules and the names; the
// handlers hold the owner until the executor drops them, the names stay.
TEST(StateTableTest, RunsTheOwnersStepsUnderTheTablesNames)
{
   std::promise<void> done;
   auto machine = std::make_shared<TableMachine>(done);
   std::weak_ptr<TableMachine> alive = machine;

   const SE::HandlerMap handlers = TableMachine::kStates.Handlers(machine.get());
   ASSERT_EQ(handlers.size(), 5u);
   EXPECT_TRUE(handlers.at(SE::kOpSetup).cancellable);
   EXPECT_EQ(handlers.at(SE::kOpSetup).cancelState, TableMachine::kDone);
   EXPECT_TRUE(handlers.at(TableMachine::kCopy).cancellable);
   EXPECT_EQ(handlers.at(TableMachine::kCopy).cancelState, SE::kInvalid);
   EXPECT_FALSE(handlers.at(TableMachine::kDone).cancellable);
   EXPECT_FALSE(handlers.at(SE::kError).cancellable);

   auto ex = SE::Create(SE::kDeltaSync, "op-table", kFastRetry);
   TableMachine::kStates.Start(ex.get(), machine);
   machine.reset();
   ASSERT_EQ(done.get_future().wait_for(kWait), std::future_status::ready) << "execution never ended";
   const std::vector<int> path = ex->GetPrevStates();
   ASSERT_GE(path.size(), 2u);
   EXPECT_EQ(path[0], SE::kOpCreate);
   EXPECT_EQ(path[1], SE::kOpSetup);
   EXPECT_TRUE(ex->PassedThroughState(TableMachine::kCopy));
   EXPECT_EQ(ex->GetStateName(TableMachine::kCopy), "kCopy");
   EXPECT_EQ(ex->GetStateName(SE::kOpSetup), "kOpSetup");
   EXPECT_EQ(ex->GetStateName(303), "303");

   EXPECT_FALSE(alive.expired()) << "the handlers must hold the owner they were bound to";
   ex->Detach();
   for (int i = 0; i < 500 && !alive.expired(); ++i) {
      std::this_thread::sleep_for(10ms);
   }
   EXPECT_TRUE(alive.expired()) << "Detach must drop the handlers";
   EXPECT_EQ(ex->GetStateName(TableMachine::kDone), "kDone");
}

TEST(StateExecutorRegistry, AddGetRemove)
{
   auto a = SE::Create(SE::kFullSync, "reg-1", kFastRetry);
   auto b = SE::Create(SE::kFullSync, "reg-1", kFastRetry);
   EXPECT_OK(AddStateExecutor(a.get()));
   TavError dup = AddStateExecutor(b.get());
   EXPECT_TAV_CODE(dup, TavErrorClass::Tav, TavErrorCode::AlreadyExists);
   EXPECT_EQ(GetStateExecutor("reg-1").get(), a.get());
   RemoveStateExecutor(b.get());
   EXPECT_EQ(GetStateExecutor("reg-1").get(), a.get());
   RemoveStateExecutor(a.get());
   EXPECT_FALSE(GetStateExecutor("reg-1"));
}

TEST(StateExecutorConfigTest, FloorOfTenSeconds)
{
   const uint64_t saved = GetStateExecutorCancelTimeoutUs();
   EXPECT_EQ(saved, 60000000u);
   StateExecutorConfig(5);
   EXPECT_EQ(GetStateExecutorCancelTimeoutUs(), 10000000u);
   StateExecutorConfig(30);
   EXPECT_EQ(GetStateExecutorCancelTimeoutUs(), 30000000u);
   SetStateExecutorCancelTimeoutUs(saved);
}

} // namespace

namespace {

// Built at run time, a table that breaks a rule ends the process with the
// rule (a constant one does not compile).
TEST(StateExecutorDeathTest, ABrokenTableEndsTheProcessWithTheRule)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   struct M {
      TavError Step(StateExecutor*) { return TavError::NONE; }
   };
   using Table = StateExecutor::StateTable<M>;
   using C = StateExecutor::Cancellable;
   constexpr auto kStep = &M::Step;
   const std::pair<const char*, std::function<void()>> cases[] = {
      {"a state has no step",
       [] {
          Table{101, {{101, "kA", nullptr}, {SE::kError, kStep}}};
       }},
      {"a state has two steps",
       [] {
          Table{101, {{101, "kA", kStep}, {101, "kB", kStep}, {SE::kError, kStep}}};
       }},
      {"an own state has no name",
       [] {
          Table{101, {{101, "", kStep}, {SE::kError, kStep}}};
       }},
      {"a common state is named by CommonStateName",
       [] {
          Table{101, {{101, "kA", kStep}, {7, "kError", kStep}}};
       }},
      {"a common state that no machine handles has a step",
       [] {
          Table{101, {{101, "kA", kStep}, {SE::kInactive, kStep}, {SE::kError, kStep}}};
       }},
      {"the own states leave a gap in their block",
       [] {
          Table{101, {{101, "kA", kStep}, {103, "kC", kStep}, {SE::kError, kStep}}};
       }},
      {"kError has no step",
       [] {
          Table{101, {{101, "kA", kStep}}};
       }},
      {"the first state has no step",
       [] {
          Table{102, {{101, "kA", kStep}, {SE::kError, kStep}}};
       }},
      {"a cancel state has no step",
       [] {
          Table{101, {{101, "kA", kStep, C{102}}, {SE::kError, kStep}, {SE::kCanceled, kStep}}};
       }},
      {"a cancellable machine has no step for kCanceled",
       [] {
          Table{101, {{101, "kA", kStep, C{}}, {SE::kError, kStep}}};
       }},
   };
   for (const auto& [rule, build] : cases) {
      SCOPED_TRACE(rule);
      EXPECT_DEATH(build(), std::string("State table: ") + rule);
   }
}

TEST(StateExecutorDeathTest, ClassesAboveEightCannotValidateOrComplete)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   for (auto cls : {StateExecutor::kImagePromotion, StateExecutor::kDiskPromotion}) {
      auto ex = StateExecutor::Create(cls, "op-promote", kFastRetry);
      EXPECT_DEATH(ex->Validate(), "Invalid OperationClass");
      EXPECT_DEATH(ex->Complete(), "Invalid OperationClass");
      // Ending with Terminate is what such flows do.
      ex->Terminate();
      EXPECT_TRUE(ex->IsTerminated());
   }
}

} // namespace

// The long-running operation bases: weighted progress and its events,
// cancellation before and during a run, children, results and tasks.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "server/core/TavWorkQueue.h"
#include "server/lro/LroRegistry.h"
#include "server/lro/TavLro.h"
#include "tests/support/TavTestSupport.h"

namespace TavServer {
namespace {

// What the operation told its task.
class FakeTask : public Kernix::ObjectImpl, public LroTask {
public:
   Kernix::Ref<Zulat::MoRef> GetTaskRef() const override { return Kernix::Ref<Zulat::MoRef>(); }
   void SetRunning() override { running = true; }
   void SetProgress(int32_t percent) override { progress.push_back(percent); }
   void SetResult(Zulat::Any*) override { succeeded = true; }
   void SetError(Zulat::MethodFault* f) override { fault = f; }
   // Kept so that a test can cancel through the task. An empty function afterwards means that the
   // operation never offered a cancel handler.
   void SetCancelHandler(std::function<void()> h) override { cancel = std::move(h); }

   bool running = false;
   std::vector<int32_t> progress;
   bool succeeded = false;
   Kernix::Ref<Zulat::MethodFault> fault;
   std::function<void()> cancel;
};

// A latch that opens once and stays open, so Wait returns at once if Open came first and the order
// of the two threads does not matter. Notifying under the lock keeps a waiter from returning, and
// destroying a Gate on its stack, while notify_all is still using the condition variable.
struct Gate {
   std::mutex m;
   std::condition_variable cv;
   bool open = false;
   void Open()
   {
      std::lock_guard<std::mutex> g(m);
      open = true;
      cv.notify_all();
   }
   void Wait()
   {
      std::unique_lock<std::mutex> g(m);
      cv.wait(g, [this] { return open; });
   }
};

// An operation whose body the test steers; its clocks are the test's.
class TestLro : public TavLro {
public:
   explicit TestLro(bool cancellable = true, uint64_t intervalSec = kNoProgressEventsSec,
                    LroTarget target = LroTarget::Generic("test"))
      : TavLro(cancellable, std::move(target), intervalSec)
   {}

   // Replaced by a test before the run. A body has to call SetResult itself; this default reports
   // success straight away.
   std::function<void(TestLro&)> body = [](TestLro& self) { self.SetResult(LroResult()); };
   // Atomic, like cancels, because the body may run on a queue thread while the test reads the
   // counts from its own.
   std::atomic<int> bodyRuns{0};
   std::atomic<int> cancels{0};
   std::vector<std::pair<uint32_t, int64_t>> events;
   int64_t monotonicUs = 0;
   int64_t systemNs = 0;

   using TavLro::SetProgress;

protected:
   void DoWork() override
   {
      ++bodyRuns;
      body(*this);
   }
   void OnCancel() override { ++cancels; }
   void PostProgressEvent(uint32_t percent, int64_t etaNs) override { events.emplace_back(percent, etaNs); }
   // Returns a value the test moves by hand. An override like this is not reached while the base
   // constructor runs, so whatever is timed there uses the base's own clock.
   int64_t MonotonicNowUs() const override { return monotonicUs; }
   int64_t SystemNowNs() const override { return systemNs; }
};

// Runs the body until the test cancels it, then finishes with 101, as
// bodies do at their checkpoints.
void WaitForCancel(TestLro& self, Gate& started)
{
   started.Open();
   // Cancelling only raises a request, and nothing interrupts the body. It has to look for the
   // request itself, here every millisecond, and then set the failing result.
   while (!self.IsCancelRequested()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
   }
   self.SetResult(LroResult(TavError::NewTav(TavErrorCode::TaskCanceled)));
}

// Global because the factory is installed once for the whole suite, where no fixture object exists
// to hold the task. MakeTask reads it right after CreateTask, before another task can replace it.
Kernix::Ref<FakeTask> g_lastTask;

// Gives the tests a starting point on the real steady clock. Setting an operation's clock 1000 s
// past it clears the 60 s interval counted from construction, however long the test took to get
// there.
int64_t RealNowUs()
{
   return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class TavLroTest : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      // The queues are made once for the suite, since background and asynchronous runs need them
      // in place before they start.
      TavWorkQueue::CreateAll();
      SetLroTaskFactory([](const LroTaskSpec&) {
         g_lastTask = new FakeTask();
         return Kernix::Ref<LroTask>(g_lastTask.get());
      });
   }
   static void TearDownTestSuite() { SetLroTaskFactory({}); }

   Kernix::Ref<FakeTask> MakeTask(TavLro& lro)
   {
      lro.CreateTask(LroTaskSpec{});
      return g_lastTask;
   }

   // A fresh registry for each test, so the counts can be compared with exact numbers such as 0
   // and 1.
   ScopedLroRegistryForTest _registry;
};

TEST_F(TavLroTest, WeightedProgress)
{
   struct Case {
      const char* name;
      float ownWeight;
      uint32_t ownPercent;
      std::vector<std::pair<float, uint32_t>> children; // weight (0: default), percent
      uint32_t expected;
   };
   const Case cases[] = {
      {"no children: own percent, own weight ignored", 5.0f, 37, {}, 37},
      {"default weights: rounded mean, 50.5 rounds up", 0, 0, {{0, 40}, {0, 61}}, 51},
      {"own weight 1 at 100, child weight 1 at 0", 1.0f, 100, {{1.0f, 0}}, 50},
      {"weights are relative", 0, 0, {{3.0f, 100}, {1.0f, 0}}, 75},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Kernix::Ref<TestLro> parent(new TestLro());
      std::vector<Kernix::Ref<TestLro>> children;
      for (const auto& [weight, percent] : c.children) {
         Kernix::Ref<TestLro> child(new TestLro());
         // A weight of 0 in the table means that SetWeight is not called, so the child keeps its
         // default.
         if (weight != 0) {
            child->SetWeight(weight);
         }
         parent->AddChild(child.get());
         child->SetProgress(percent);
         children.push_back(child);
      }
      parent->SetOwnWeight(c.ownWeight);
      parent->SetProgress(c.ownPercent);
      uint32_t percent = 0;
      EXPECT_EQ(parent->GetState(nullptr, &percent), TavLro::NotStarted);
      EXPECT_EQ(percent, c.expected);
   }
}

TEST_F(TavLroTest, ChildProgressReachesParentAndItsTask)
{
   Kernix::Ref<TestLro> parent(new TestLro());
   Kernix::Ref<FakeTask> task = MakeTask(*parent);
   Kernix::Ref<TestLro> a(new TestLro()), b(new TestLro());
   parent->AddChild(a.get());
   parent->AddChild(b.get());
   a->SetProgress(40);
   b->SetProgress(60);
   // The children weigh the same and the one without progress counts as 0: (40 + 0) / 2 = 20, then
   // (40 + 60) / 2 = 50. The task hears of each change as it happens.
   EXPECT_EQ(task->progress, (std::vector<int32_t>{20, 50}));
}

TEST_F(TavLroTest, ProgressEventsAreThrottledAndCarryAnEstimate)
{
   const int64_t s = 1000000;
   Kernix::Ref<TestLro> lro(new TestLro(true, 60));
   Kernix::Ref<FakeTask> task = MakeTask(*lro);
   // The interval starts at construction, on the real clock; the first
   // event at 10 percent starts the test's own.
   lro->monotonicUs = RealNowUs() + 1000 * s;
   lro->SetProgress(10);
   ASSERT_EQ(lro->events.size(), 1u);

   // At 59 s the event is withheld, and one second later it is due. The interval is counted from
   // the last event posted, not from the last progress change.
   lro->monotonicUs += 59 * s;
   lro->SetProgress(11);
   EXPECT_EQ(lro->events.size(), 1u) << "59 s after the last event";
   lro->monotonicUs += 1 * s;
   lro->SetProgress(12);
   ASSERT_EQ(lro->events.size(), 2u) << "60 s after the last event";

   // 10 -> 20 percent over 100 s: 100 / 10 + 1 = 11 s per percent for the
   // 80 left.
   Kernix::Ref<TestLro> eta(new TestLro(true, 60));
   eta->monotonicUs = RealNowUs() + 1000 * s;
   eta->SetProgress(10);
   eta->monotonicUs += 100 * s;
   eta->systemNs = 5'000'000'000LL;
   eta->SetProgress(20);
   ASSERT_EQ(eta->events.size(), 2u);
   EXPECT_EQ(eta->events.back().first, 20u);
   // 80 percent at 11 s each is 880 s; added to the system clock's 5 s this gives 885 s, in
   // nanoseconds. The estimate is a point in time on the system clock, while the rate is measured
   // on the monotonic one.
   EXPECT_EQ(eta->events.back().second, 5'000'000'000LL + 80LL * 11 * 1'000'000'000LL);

   // With the default interval no event, but the task sees every change.
   Kernix::Ref<TestLro> quiet(new TestLro());
   Kernix::Ref<FakeTask> quietTask = MakeTask(*quiet);
   for (uint32_t p : {5u, 6u, 90u}) {
      quiet->monotonicUs += 3600 * s;
      quiet->SetProgress(p);
   }
   EXPECT_TRUE(quiet->events.empty());
   EXPECT_EQ(quietTask->progress, (std::vector<int32_t>{5, 6, 90}));
   EXPECT_EQ(task->progress, (std::vector<int32_t>{10, 11, 12}));
}

TEST_F(TavLroTest, SuccessSetsHundredPercentAndCompletesTheTask)
{
   Kernix::Ref<TestLro> lro(new TestLro());
   Kernix::Ref<FakeTask> task = MakeTask(*lro);
   EXPECT_OK(lro->Run());
   LroResult r;
   uint32_t percent = 0;
   EXPECT_EQ(lro->GetState(&r, &percent), TavLro::Succeeded);
   EXPECT_EQ(percent, 100u);
   EXPECT_TRUE(task->running);
   EXPECT_EQ(task->progress, (std::vector<int32_t>{100}));
   EXPECT_TRUE(task->succeeded);
   EXPECT_EQ(_registry.Get().GetRegisteredCount(), 0u);

   // Nothing changes once finished.
   lro->SetProgress(10);
   lro->SetResult(LroResult(TavError::New()));
   // A cancel after the end is ignored altogether: no request is recorded and OnCancel is not
   // called, so a late cancel cannot turn a success into a failure.
   lro->Cancel();
   EXPECT_EQ(lro->GetState(), TavLro::Succeeded);
   EXPECT_FALSE(lro->IsCancelRequested());
   EXPECT_EQ(lro->cancels, 0);
}

TEST_F(TavLroTest, BodyFailureReachesTheTaskAsFault)
{
   Kernix::Ref<TestLro> lro(new TestLro());
   Kernix::Ref<FakeTask> task = MakeTask(*lro);
   lro->body = [](TestLro& self) { self.SetResult(LroResult(TavError::NewTav(TavErrorCode::TaskCanceled))); };
   TavError err = lro->Run();
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::TaskCanceled);
   EXPECT_EQ(lro->GetState(), TavLro::Failed);
   EXPECT_TRUE(task->fault);
   EXPECT_FALSE(task->succeeded);
}

TEST_F(TavLroTest, CancelBeforeStartNeverRunsTheBody)
{
   Kernix::Ref<TestLro> lro(new TestLro());
   Kernix::Ref<FakeTask> task = MakeTask(*lro);
   ASSERT_TRUE(task->cancel) << "a cancellable operation's task gets a cancel handler";
   // Cancels through the task's handler and then directly. Both lead to the same request, so
   // OnCancel runs once.
   task->cancel();
   lro->Cancel(); // twice: requested once
   EXPECT_EQ(lro->cancels, 1);
   TavError err = lro->Run();
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::TaskCanceled);
   EXPECT_EQ(lro->bodyRuns, 0);
   // The task is set running even though the body is skipped, and the fault follows. Only
   // CheckValid ends a task that was never running.
   EXPECT_TRUE(task->running);
   EXPECT_TRUE(task->fault);
   EXPECT_EQ(_registry.Get().GetRegisteredCount(), 0u);

   Kernix::Ref<TestLro> fixed(new TestLro(false));
   EXPECT_FALSE(MakeTask(*fixed)->cancel) << "no handler for an operation that cannot be cancelled";
}

TEST_F(TavLroTest, CancelDuringAStepInTheBackground)
{
   Kernix::Ref<TestLro> lro(new TestLro());
   Kernix::Ref<FakeTask> task = MakeTask(*lro);
   Gate started;
   lro->body = [&started](TestLro& self) { WaitForCancel(self, started); };
   Gate done;
   TavError result;
   lro->RunInBackground([&](TavError err) {
      result = err;
      done.Open();
   });
   // Without this wait the cancel could arrive before the body started, which is the other path,
   // where the body never runs.
   started.Wait();
   EXPECT_EQ(lro->GetState(), TavLro::Running);
   EXPECT_EQ(_registry.Get().GetRegisteredCount(), 1u);
   task->cancel();
   done.Wait();
   EXPECT_TAV_CODE(result, TavErrorClass::Tav, TavErrorCode::TaskCanceled);
   EXPECT_EQ(lro->cancels, 1);
   EXPECT_TRUE(task->fault);
   // Already 0 when the done callback has fired, so the operation leaves the registry before its
   // caller is told.
   EXPECT_EQ(_registry.Get().GetRegisteredCount(), 0u);
}

TEST_F(TavLroTest, CancelReachesCancellableChildrenOnly)
{
   Kernix::Ref<TestLro> parent(new TestLro());
   Kernix::Ref<TestLro> soft(new TestLro(true)), hard(new TestLro(false));
   parent->AddChild(soft.get());
   parent->AddChild(hard.get());
   parent->Cancel();
   EXPECT_TRUE(soft->IsCancelRequested());
   EXPECT_FALSE(hard->IsCancelRequested());
}

TEST_F(TavLroTest, WaitForChildrenReturnsTheFirstFailureAndCancelsOnce)
{
   Kernix::Ref<TestLro> parent(new TestLro());
   Kernix::Ref<TestLro> first(new TestLro()), second(new TestLro()), slow(new TestLro());
   for (auto* c : {first.get(), second.get(), slow.get()}) {
      parent->AddChild(c);
   }
   Gate slowStarted;
   slow->body = [&slowStarted](TestLro& self) { WaitForCancel(self, slowStarted); };
   TavError firstError = TavError::NewTav(TavErrorCode::TaskCanceled).Comment("first");
   first->body = [firstError](TestLro& self) { self.SetResult(LroResult(firstError)); };
   second->body = [](TestLro& self) { self.SetResult(LroResult(TavError::New().Comment("second"))); };

   // The fixture's registry goes with the test: the slow operation's run
   // must have unregistered from it first, which it does after its result.
   Gate slowEnded;
   slow->RunInBackground([&slowEnded](TavError) { slowEnded.Open(); });
   slowStarted.Wait();
   TavError err;
   // Waits on a thread of its own, because the children are run from this one and WaitForChildren
   // blocks until they have finished.
   std::thread waiter([&] { err = parent->WaitForChildren(); });
   first->Run();
   // The request reaching the slow child shows that the waiter has seen the first failure. Only
   // then does second run, so which failure came first is settled.
   while (!slow->IsCancelRequested()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
   }
   second->Run();
   waiter.join();
   slowEnded.Wait();
   EXPECT_EQ(err, firstError) << TavTest::ErrorText(err);
   // A single cancel, although another child finished with an error afterwards.
   EXPECT_EQ(slow->cancels, 1);
   EXPECT_EQ(slow->GetState(), TavLro::Failed);
}

TEST_F(TavLroTest, CheckValidFinishesWithoutRunning)
{
   class Invalid : public TestLro {
   public:
      TavError Validate() override { return TavError::NewTav(TavErrorCode::TaskCanceled).Comment("bad argument"); }
   };
   Kernix::Ref<Invalid> lro(new Invalid());
   Kernix::Ref<FakeTask> task = MakeTask(*lro);
   EXPECT_ERR(lro->CheckValid());
   EXPECT_EQ(lro->GetState(), TavLro::Failed);
   EXPECT_TRUE(task->fault);
   // Validation failed before the run, so the task goes straight to its fault and is never shown
   // as running.
   EXPECT_FALSE(task->running);
   // Run anyway, it stays as it ended.
   EXPECT_ERR(lro->Run());
   EXPECT_EQ(lro->bodyRuns, 0);
   EXPECT_FALSE(task->running);
}

// An asynchronous operation: started on its queue, finished by Complete.
class TestAsyncLro : public TavAsyncLro {
public:
   TestAsyncLro(DoneCallback done, LroTarget target = LroTarget::Generic("async"))
      : TavAsyncLro(true, std::move(target), kNoProgressEventsSec, TavWorkQueue::ConsolidationWorkQueue,
                    std::move(done))
   {}
   std::atomic<int> starts{0};
   std::atomic<int> completions{0};
   std::function<void(TestAsyncLro&)> body = [](TestAsyncLro& self) {
      // Completing from a queued job means that DoAsyncWork has usually returned before the
      // operation ends. The job holds self by reference, so the caller must keep the operation
      // alive until it has completed.
      self.Queue([&self] { self.Complete(LroResult()); });
   };

protected:
   void DoAsyncWork() override
   {
      ++starts;
      body(*this);
   }
   void OnCompleted() override { ++completions; }
};

TEST_F(TavLroTest, AsyncRunCompletesOnceAndCancelBeforeStartSkipsTheBody)
{
   Gate done;
   std::atomic<int> doneCalls{0};
   Kernix::Ref<TestAsyncLro> lro(new TestAsyncLro([&](TavLro*) {
      // Counted before the gate opens, so the count is in place by the time Wait returns.
      ++doneCalls;
      done.Open();
   }));
   EXPECT_OK(lro->RunInt());
   done.Wait();
   EXPECT_EQ(lro->GetState(), TavLro::Succeeded);
   EXPECT_EQ(lro->starts, 1);
   // OnCompleted runs after the done callback, on the completing thread.
   for (int i = 0; i < 5000 && lro->completions == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
   // The loop above allows about 5 s, 5000 times 1 ms, because the done callback does not
   // guarantee that OnCompleted has run yet.
   EXPECT_EQ(lro->completions, 1);
   EXPECT_EQ(doneCalls, 1);

   Gate canceledDone;
   Kernix::Ref<TestAsyncLro> canceled(new TestAsyncLro([&](TavLro*) { canceledDone.Open(); }));
   canceled->Cancel();
   // Returns success even for a cancelled operation. The refusal is reported through the done
   // callback and the stored result, so a caller that looks only at this return value would miss
   // it.
   EXPECT_OK(canceled->RunInt());
   canceledDone.Wait();
   LroResult r;
   EXPECT_EQ(canceled->GetState(&r), TavLro::Failed);
   EXPECT_TAV_CODE(r.error, TavErrorClass::Tav, TavErrorCode::TaskCanceled);
   EXPECT_EQ(canceled->starts, 0);
   EXPECT_EQ(canceled->completions, 0) << "the refused path does not call OnCompleted";
   EXPECT_EQ(_registry.Get().GetRegisteredCount(), 0u);
}

TEST(LroTargetTest, Texts)
{
   Tav_UUID gid{};
   // The id is a fixed array of characters; snprintf limits the copy to its size and always ends
   // it with a null, which the text output needs.
   std::snprintf(gid.id, sizeof(gid.id), "%s", "g-1");
   Tav_DiskUUID did{};
   std::snprintf(did.id, sizeof(did.id), "%s", "d-1");
   EXPECT_EQ(LroTarget::Group(gid).ToString(), "group g-1");
   EXPECT_EQ(LroTarget::Disk(did).ToString(), "disk d-1");
   EXPECT_EQ(LroTarget::Generic("x").ToString(), "generic id 'x'");
}

} // namespace
} // namespace TavServer

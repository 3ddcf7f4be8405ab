/*
 * Exercises work queues, timers, descriptor waits, named threads and pool growth, mostly on the
 * one process-wide pool. Queued functions report through latches, atomics or plain vectors, and
 * the test thread waits on a latch or drains the queue before it reads the results. Queues with a
 * limit of one double as the lock for those plain vectors. Functions capture locals by reference,
 * so a test must not leave its scope while work is still queued.
 */
#include "platform/kernix/Sync.h"
#include "platform/kernix/ThreadPool.h"

#include <gtest/gtest.h>

#include "tests/support/ThreadRefusal.h"

#include <atomic>
#include <pthread.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Kernix;
using namespace Kernix::System;

namespace {
// A latch the tests wait on instead of sleeping.
struct Latch {
   std::mutex m;
   std::condition_variable cv;
   int count;
   explicit Latch(int n)
      : count(n)
   {}
   // Notifies while holding the mutex, so a waiter cannot return and destroy a stack latch before
   // the notification is made. Extra calls take the count below zero, which is why the waits test
   // for <= 0.
   void CountDown()
   {
      std::lock_guard<std::mutex> g(m);
      if (--count == 0)
         cv.notify_all();
   }
   void Wait()
   {
      std::unique_lock<std::mutex> lk(m);
      cv.wait(lk, [&] { return count <= 0; });
   }
   // Returns false if the count is still above zero when the limit expires, so a caller can report
   // a stuck pool instead of hanging.
   bool WaitFor(std::chrono::seconds limit)
   {
      std::unique_lock<std::mutex> lk(m);
      return cv.wait_for(lk, limit, [&] { return count <= 0; });
   }
};
} // namespace

TEST(KernixThreadPool, SerialQueueRunsInOrderOffTheCallerThread)
{
   Ref<WorkQueue> q = GetThreadPool()->CreateWorkQueue("kernix-test-serial", 1, "", 1, 0);
   std::vector<int> order;
   std::atomic<int> concurrent{0}, maxConcurrent{0};
   auto caller = std::this_thread::get_id();
   std::atomic<bool> ranOnCaller{false};
   for (int i = 0; i < 200; ++i) {
      // i is captured by value because the loop moves on before the function runs.
      q->Queue([&, i] {
         int c = ++concurrent;
         maxConcurrent = std::max(maxConcurrent.load(), c);
         if (std::this_thread::get_id() == caller)
            ranOnCaller = true;
         EXPECT_TRUE(q->IsCurrentThreadInQueue());
         // No lock is needed: the queue's limit of one keeps two functions from appending at once.
         order.push_back(i);
         --concurrent;
      });
   }
   // Everything below relies on all 200 functions having finished.
   q->Drain();
   ASSERT_EQ(order.size(), 200u);
   for (int i = 0; i < 200; ++i)
      EXPECT_EQ(order[i], i);
   EXPECT_EQ(maxConcurrent.load(), 1);
   EXPECT_FALSE(ranOnCaller.load());
   EXPECT_FALSE(q->IsCurrentThreadInQueue());

   WorkQueueStats s;
   q->GetStats(s);
   EXPECT_EQ(s.totalExecutionCount, 200);
   q->CollectStats();
   // Starts at -1 so that a lookup returning true without storing a value would fail the
   // comparison.
   int64_t v = -1;
   EXPECT_TRUE(
      GetThreadPool()->GetPerfCounter("/ThreadPool/Kernix/WorkQueue/kernix-test-serial/TotalExecutionCount", v));
   EXPECT_EQ(v, 200);
   EXPECT_TRUE(GetThreadPool()->GetPerfCounter("/ThreadPool/Kernix/WorkQueue/kernix-test-serial/ExecutionCount", v));
   EXPECT_EQ(v, 200);
   EXPECT_TRUE(GetThreadPool()->GetPerfCounter("/ThreadPool/Kernix/IdleThreads", v));
   EXPECT_TRUE(GetThreadPool()->GetPerfCounter("/ThreadPool/Kernix/RunningThreads", v));
   EXPECT_FALSE(GetThreadPool()->GetPerfCounter("/ThreadPool/Kernix/NoSuch", v));
}

TEST(KernixThreadPool, ConcurrencyLimitHoldsAndBlockedFunctionsDoNotStarveThePool)
{
   // More blocking functions than initial workers: the pool must grow.
   const int n = GetThreadPool()->GetWorkerCount() + 4;
   Ref<WorkQueue> q = GetThreadPool()->CreateWorkQueue("kernix-test-wide", n, "", 1, 0);
   Latch allStarted(n);
   Latch release(1);
   for (int i = 0; i < n; ++i) {
      // No function returns before release opens, so allStarted reaches zero only if all n run at
      // the same time. With 8 workers, n is 12 and the pool has to add at least four.
      q->Queue([&] {
         allStarted.CountDown();
         release.Wait();
      });
   }
   allStarted.Wait();
   release.CountDown();
   // The functions still refer to the two latches until they return, so they must be finished
   // before the latches go away.
   q->Drain();

   Ref<WorkQueue> two = GetThreadPool()->CreateWorkQueue("kernix-test-two", 2, "", 1, 0);
   std::atomic<int> running{0}, peak{0};
   for (int i = 0; i < 50; ++i) {
      two->Queue([&] {
         int c = ++running;
         int p = peak.load();
         // Raises peak to c without losing a higher value from another thread. A failed exchange
         // reloads p: with c = 2 and p = 1, if someone else has stored 2 meanwhile, p becomes 2
         // and the loop ends.
         while (c > p && !peak.compare_exchange_weak(p, c)) {}
         std::this_thread::yield();
         --running;
      });
   }
   two->Drain();
   // Just the upper bound is checked, since whether two functions really overlap depends on
   // scheduling.
   EXPECT_LE(peak.load(), 2);
}

TEST(KernixThreadPool, DelayedItemsFireInDueOrderAndCancelledNeverRuns)
{
   Ref<WorkQueue> q = GetThreadPool()->CreateWorkQueue("kernix-test-timers", 1, "", 1, 0);
   std::vector<int> fired;
   // Three, not four: the cancelled timer must not count.
   Latch done(3);
   // Due times far apart relative to scheduling cost; the order comes from
   // the due times, not from the order of scheduling.
   Ref<ScheduledItem> late = q->ScheduleTimer(600000, [&](ScheduledItem*) {
      fired.push_back(3);
      done.CountDown();
   });
   // Due before the timers for 2 and 3, so if cancelling failed, -1 would show up in fired by the
   // time the latch opens.
   Ref<ScheduledItem> cancelled = q->ScheduleTimer(200000, [&](ScheduledItem*) { fired.push_back(-1); });
   Ref<ScheduledItem> mid = q->ScheduleTimer(300000, [&](ScheduledItem*) {
      fired.push_back(2);
      done.CountDown();
   });
   Ref<ScheduledItem> first = q->ScheduleTimer(0, [&](ScheduledItem* self) {
      EXPECT_FALSE(self->IsPending());
      EXPECT_FALSE(self->Cancel()); // an item cannot cancel itself once started
      fired.push_back(1);
      done.CountDown();
   });
   EXPECT_TRUE(cancelled->Cancel());
   EXPECT_FALSE(cancelled->Cancel());
   EXPECT_TRUE(cancelled->IsCanceled());
   done.Wait();
   // The latch opens inside the last function, so this waits until that function has returned as
   // well.
   q->Drain();
   EXPECT_EQ(fired, (std::vector<int>{1, 2, 3}));
   EXPECT_FALSE(first->Cancel()); // after the run: harmless
   EXPECT_FALSE(first->IsCanceled());
}

TEST(KernixThreadPool, CancelReleasesTheFunctionAtOnce)
{
   auto token = std::make_shared<int>(1);
   std::weak_ptr<int> watch = token;
   Ref<ScheduledItem> item = GetThreadPool()->ScheduleTimer(3600ull * 1000000, [token](ScheduledItem*) {});
   // The copy inside the scheduled function is now the sole owner. The delay is far too long to
   // expire here, so the pointer can only be released by Cancel.
   token.reset();
   EXPECT_FALSE(watch.expired());
   EXPECT_TRUE(item->Cancel());
   EXPECT_TRUE(watch.expired());
}

TEST(KernixThreadPool, ReadReadyCallbackRunsWhenDescriptorIsReadable)
{
   int fds[2];
   ASSERT_EQ(pipe(fds), 0);
   std::atomic<int> runs{0};
   Latch done(1);
   Ref<ScheduledItem> item;
   GetThreadPool()->ScheduleReadReady(
      fds[0],
      [&](ScheduledItem*) {
         char c;
         // Consuming the byte leaves the pipe empty again, so the cancelled wait below starts with
         // nothing to read.
         EXPECT_EQ(read(fds[0], &c, 1), 1);
         ++runs;
         done.CountDown();
      },
      item);
   // The pipe is still empty, so the callback cannot have been triggered yet.
   EXPECT_EQ(runs.load(), 0);
   ASSERT_EQ(write(fds[1], "x", 1), 1);
   done.Wait();
   GetThreadPool()->GetDefaultWorkQueue()->Drain();
   EXPECT_EQ(runs.load(), 1);

   // A cancelled wait never runs, even when data arrives later.
   Ref<ScheduledItem> never;
   GetThreadPool()->ScheduleReadReady(
      fds[0], [&](ScheduledItem*) { ++runs; }, never);
   EXPECT_TRUE(never->Cancel());
   ASSERT_EQ(write(fds[1], "y", 1), 1);
   // A second waiter on the same descriptor proves the data was seen.
   Latch second(1);
   Ref<ScheduledItem> witness;
   GetThreadPool()->ScheduleReadReady(
      fds[0], [&](ScheduledItem*) { second.CountDown(); }, witness);
   second.Wait();
   // Gives a wrongly queued callback the chance to run before the count is checked.
   GetThreadPool()->GetDefaultWorkQueue()->Drain();
   EXPECT_EQ(runs.load(), 1);
   close(fds[0]);
   close(fds[1]);
}

TEST(KernixThreadPool, NamedThreadsAreTruncatedForTheKernel)
{
   std::string seen;
   Ref<Thread> t = GetThreadPool()->CreateThread("ioservicethreadpool-asio-thread-3", [&] {
      char buf[32] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      seen = buf;
   });
   t->Join();
   EXPECT_EQ(t->GetName(), "ioservicethreadpool-asio-thread-3");
   // Linux allows 15 characters plus the terminator, and this is exactly the first 15. The Thread
   // object keeps the full name.
   EXPECT_EQ(seen, "ioservicethread");
}

// A host that refuses threads: no Queue throws, the refused workers are not
// counted, a serial queue keeps its slot, the waiting work runs on the
// workers there are, and once threads can be made the pool grows again for
// functions that wait on each other.
TEST(KernixThreadPool, RefusedWorkerIsNotCountedAndItsWorkWaitsForARunningOne)
{
   ThreadPool* pool = GetThreadPool();
   pool->GetDefaultWorkQueue()->Drain();
   // The function reports through its result: 0 for success, or a number from 10 to 15 that tells
   // which step failed.
   TavTest::ThreadRefusal::InProcessWithoutThreads([pool] {
      const int workers = pool->GetWorkerCount();
      const unsigned tasks = TavTest::ThreadRefusal::TasksOfThisProcess();
      const int n = workers + 4;
      Ref<WorkQueue> wide = pool->CreateWorkQueue("kernix-test-refused", n, "", 1, 0);
      Ref<WorkQueue> serial = pool->CreateWorkQueue("kernix-test-serial", 1, "", 1, 0);
      // Left to the process's end: a check that fails returns while
      // functions still wait on them.
      Latch& started = *new Latch(workers);
      Latch& release = *new Latch(1);
      // One for each of the n wide functions and one for the serial function.
      Latch& done = *new Latch(n + 1);
      try {
         for (int i = 0; i < n; ++i) {
            wide->Queue([&] {
               started.CountDown();
               release.Wait();
               done.CountDown();
            });
         }
         if (!started.WaitFor(std::chrono::seconds(20)))
            return 10;
         // Queued while every worker is blocked, so it has to wait for one to come free.
         serial->Queue([&] { done.CountDown(); });
      } catch (const std::exception& e) {
         std::fprintf(stderr, "Queue threw: %s\n", e.what());
         return 11;
      }
      // Compared while the workers are still blocked, when the pool has had every reason to try
      // for more threads.
      if (pool->GetWorkerCount() != workers || TavTest::ThreadRefusal::TasksOfThisProcess() > tasks) {
         std::fprintf(stderr, "workers %d of %d, tasks %u of %u\n", pool->GetWorkerCount(), workers,
                      TavTest::ThreadRefusal::TasksOfThisProcess(), tasks);
         return 12;
      }
      release.CountDown();
      if (!done.WaitFor(std::chrono::seconds(20)))
         return 13;
      wide->Drain();
      serial->Drain();

      if (!TavTest::ThreadRefusal::Lift())
         return 14;
      Latch& all = *new Latch(n);
      Latch& go = *new Latch(1);
      for (int i = 0; i < n; ++i) {
         // These functions wait for each other as before, but now threads can be made, so all n
         // must be running together before go opens.
         wide->Queue([&] {
            all.CountDown();
            go.Wait();
         });
      }
      const bool grew = all.WaitFor(std::chrono::seconds(20));
      go.CountDown();
      wide->Drain();
      // The conditional applies to the whole && expression: 0 needs both the latch to have opened
      // in time and at least n workers to be counted.
      return grew && pool->GetWorkerCount() >= n ? 0 : 15;
   });
}

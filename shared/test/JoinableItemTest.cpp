/*
 * Exercises one-shot work that can be cancelled or waited for, a counting semaphore, and a thread
 * pool around an asio service. The item tests schedule a lambda, drive Cancel and Join from the
 * test thread, and then read atomics the lambda wrote. Semaphores act as gates that force the
 * orderings that matter, so no test sleeps. The lambdas capture locals by reference, so a callback
 * has to be finished or cancelled before its test returns.
 */
#include "shared/JoinableItem.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include <boost/asio/post.hpp>

#include "platform/kernix/ThreadPool.h"
#include "shared/IoServiceThreadPool.h"
#include "shared/Semaphore.h"

namespace {

// The product, 3,600,000,000, does not fit a signed 32-bit int, so the ULL suffix keeps it in 64
// bits. A delay this long cannot run out during a test, which lets Cancel win without a race.
constexpr uint64_t kHourUs = 3600ULL * 1000 * 1000;

TEST(JoinableItemTest, RunsOnceAndJoins)
{
   std::atomic<int> runs{0};
   Kernix::Ref<JoinableItem> item = ScheduleJoinableFunc([&] { ++runs; });
   // Until Join returns, the function may still be waiting or running on another thread, so both
   // checks have to come after it.
   item->Join();
   EXPECT_EQ(runs, 1);
   EXPECT_EQ(item->GetState(), JoinableItem::kFinished);
   item->Join(); // at once when finished
   EXPECT_FALSE(item->Cancel());
}

TEST(JoinableItemTest, CancelBeforeTimerFires)
{
   std::atomic<bool> ran{false};
   Kernix::Ref<JoinableItem> item = ScheduleJoinableTimer([&](Kernix::System::ScheduledItem*) { ran = true; }, kHourUs);
   EXPECT_TRUE(item->Cancel());
   // Join must also return for an item that was cancelled; otherwise it would wait out the hour.
   // The second Cancel gives false because it stops nothing itself.
   item->Join();
   EXPECT_FALSE(item->Cancel());
   EXPECT_FALSE(ran);
}

TEST(JoinableItemTest, CancelDestroysTheFunction)
{
   auto capture = std::make_shared<int>(1);
   std::weak_ptr<int> watch = capture;
   // Once the pointer is moved in, the stored function owns the only strong reference, so watch
   // expires exactly when that function is destroyed. The item is still alive at the last check,
   // so Cancel itself must drop the function.
   Kernix::Ref<JoinableItem> item =
      ScheduleJoinableTimer([c = std::move(capture)](Kernix::System::ScheduledItem*) { (void)c; }, kHourUs);
   EXPECT_FALSE(watch.expired());
   EXPECT_TRUE(item->Cancel());
   EXPECT_TRUE(watch.expired());
}

TEST(JoinableItemTest, CancelWhileRunningWaitsForTheFunction)
{
   Semaphore started(0);
   Semaphore release(0);
   std::atomic<bool> returned{false};
   Kernix::Ref<JoinableItem> item = ScheduleJoinableFunc([&] {
      started.Post();
      release.Acquire();
      returned = true;
   });
   // From here on the function is known to be inside its body, blocked on release, so Cancel comes
   // too late.
   started.Acquire();
   EXPECT_FALSE(item->Cancel());
   // Joining on this thread before the Post would hang, since the function needs that Post to
   // finish. The joiner may reach Join before or after it; either way returned must already be
   // set.
   std::thread joiner([&] {
      item->Join();
      EXPECT_TRUE(returned);
   });
   release.Post();
   joiner.join();
   EXPECT_TRUE(returned);
}

TEST(JoinableItemTest, TimerPassesItsItemAndReadReadyPassesNull)
{
   std::atomic<bool> gotItem{false};
   Kernix::Ref<JoinableItem> timer =
      ScheduleJoinableTimer([&](Kernix::System::ScheduledItem* s) { gotItem = (s != nullptr); }, 1);
   timer->Join();
   EXPECT_TRUE(gotItem);

   int fds[2];
   ASSERT_EQ(pipe(fds), 0);
   std::atomic<int> calls{0};
   std::atomic<bool> gotNull{false};
   Kernix::Ref<JoinableItem> rr = ScheduleJoinableReadReady(
      [&](Kernix::System::ScheduledItem* s) {
         gotNull = (s == nullptr);
         ++calls;
      },
      fds[0]);
   // Nothing is readable before this write, so the callback cannot run earlier.
   ASSERT_EQ(write(fds[1], "x", 1), 1);
   rr->Join();
   EXPECT_EQ(calls, 1);
   EXPECT_TRUE(gotNull);
   close(fds[0]);
   close(fds[1]);
}

TEST(JoinableItemTest, ManyJoinersAllWake)
{
   // Holding the function back gives joiners time to block; late ones find a finished item. A
   // single lost wakeup would hang the join loop below.
   Semaphore release(0);
   Kernix::Ref<JoinableItem> item = ScheduleJoinableFunc([&] { release.Acquire(); });
   std::atomic<int> woken{0};
   std::vector<std::thread> joiners;
   for (int i = 0; i < 8; ++i) {
      joiners.emplace_back([&] {
         item->Join();
         ++woken;
      });
   }
   release.Post();
   for (auto& t : joiners) {
      t.join();
   }
   EXPECT_EQ(woken, 8);
}

TEST(SemaphoreTest, CountsUnitsUnderContention)
{
   Semaphore sem(3);
   std::atomic<int> inside{0};
   std::atomic<int> maxInside{0};
   std::vector<std::thread> threads;
   for (int i = 0; i < 16; ++i) {
      threads.emplace_back([&] {
         for (int j = 0; j < 200; ++j) {
            sem.Acquire();
            const int now = ++inside;
            // A failed exchange reloads prev with the current maximum. With now = 2 and prev = 1,
            // if another thread stores 3 first, prev becomes 3 and the loop ends.
            int prev = maxInside.load();
            while (now > prev && !maxInside.compare_exchange_weak(prev, now)) {}
            // Leave the count before giving the unit back; in the other order a fourth thread
            // could enter while this one is still counted.
            --inside;
            sem.Post();
         }
      });
   }
   for (auto& t : threads) {
      t.join();
   }
   EXPECT_LE(maxInside, 3);
   EXPECT_EQ(sem.GetCount(), 3);
   EXPECT_TRUE(sem.TryAcquire());
   EXPECT_EQ(sem.GetCount(), 2);
   Semaphore empty(0);
   EXPECT_FALSE(empty.TryAcquire());
}

TEST(IoServiceThreadPoolTest, RunsHandlersAndStops)
{
   Kernix::Ref<TavShared::IoServiceThreadPool> pool(new TavShared::IoServiceThreadPool(3));
   pool->Run();
   std::mutex m;
   std::set<std::thread::id> threads;
   Semaphore done(0);
   for (int i = 0; i < 64; ++i) {
      boost::asio::post(pool->GetIoService(), [&] {
         {
            // Handlers run on several threads and std::set needs the lock. The guard ends before
            // Post, so after 64 acquires the inserts are done and the set can be read without it.
            std::lock_guard<std::mutex> g(m);
            threads.insert(std::this_thread::get_id());
         }
         done.Post();
      });
   }
   for (int i = 0; i < 64; ++i) {
      done.Acquire();
   }
   EXPECT_LE(threads.size(), 3u);
   EXPECT_FALSE(threads.count(std::this_thread::get_id()));
   pool->Stop();
   EXPECT_TRUE(pool->GetIoService().stopped());
}

TEST(IoServiceThreadPoolTest, ProcessPoolIsCappedByHardware)
{
   // This needs a process in which no earlier test has called Init.
   EXPECT_EQ(TavShared::IoServiceThreadPool::Get(), nullptr);
   // hardware_concurrency may return 0 when the number is unknown, hence the floor of 1.
   const uint32_t hw = std::max(1u, std::thread::hardware_concurrency());
   TavShared::IoServiceThreadPool::Init(hw + 4);
   TavShared::IoServiceThreadPool* pool = TavShared::IoServiceThreadPool::Get();
   ASSERT_NE(pool, nullptr);
   EXPECT_EQ(pool->GetThreadCount(), hw);
   // A later Init leaves the existing pool in place, so pointers already handed out stay good.
   TavShared::IoServiceThreadPool::Init(1);
   EXPECT_EQ(TavShared::IoServiceThreadPool::Get(), pool);
   Semaphore done(0);
   boost::asio::post(pool->GetIoService(), [&] { done.Post(); });
   done.Acquire();

   Kernix::Ref<TavShared::IoServiceThreadPool> none(new TavShared::IoServiceThreadPool(0));
   none->Run();
   none->Stop();
}

} // namespace

// Ordering of group requests: writers first, blocked disks drain and hold
// back only their own disk.
#include "server/storage/RequestLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using namespace TavServer;

namespace {

const Tav_DiskUUID kA = RequestLock::DiskIdOf("disk-a");
const Tav_DiskUUID kB = RequestLock::DiskIdOf("disk-b");

// Waits (bounded) until pred holds; the lock offers no hook to wait on.
template <class P>
bool Eventually(P pred)
{
   for (int i = 0; i < 20000 && !pred(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
   }
   return pred();
}

bool StillWaiting(std::future<void>& f)
{
   return f.wait_for(std::chrono::milliseconds(30)) == std::future_status::timeout;
}

TEST(RequestLock, WaitingExclusiveHoldsBackNewSharedHolds)
{
   RequestLock lock;
   lock.LockShared(kA);
   auto second = std::async(std::launch::async, [&] {
      lock.LockShared(kB); // different disk: granted together with the first
      lock.Unlock();
   });
   second.get();
   std::atomic<int> order{0}, exclusiveAt{0}, sharedAt{0};
   auto ex = std::async(std::launch::async, [&] {
      lock.LockExclusive();
      exclusiveAt = ++order;
      EXPECT_TRUE(lock.IsMutexOwned());
      lock.Unlock();
   });
   ASSERT_TRUE(Eventually([&] { return lock.WaitingExclusive() == 1; }));
   auto third = std::async(std::launch::async, [&] {
      lock.LockShared(kB);
      sharedAt = ++order;
      lock.Unlock();
   });
   EXPECT_TRUE(StillWaiting(third));
   EXPECT_EQ(order.load(), 0);
   lock.Unlock();
   ex.get();
   third.get();
   EXPECT_EQ(exclusiveAt.load(), 1);
   EXPECT_EQ(sharedAt.load(), 2);
}

TEST(RequestLock, ExclusiveHoldKeepsOtherThreadsOut)
{
   RequestLock lock;
   lock.LockShared(kA);
   std::promise<void> held, release;
   auto ex = std::async(std::launch::async, [&] {
      lock.LockExclusive();
      held.set_value();
      release.get_future().wait();
      lock.Unlock();
   });
   auto heldNow = held.get_future();
   EXPECT_EQ(heldNow.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout); // waits for the shared hold
   lock.Unlock();
   heldNow.wait();
   EXPECT_FALSE(lock.IsMutexOwned());
   auto query = std::async(std::launch::async, [&] { (void)lock.IsDiskBlocked(kA); });
   auto shared = std::async(std::launch::async, [&] {
      lock.LockShared(kB);
      lock.Unlock();
   });
   EXPECT_TRUE(StillWaiting(query));
   EXPECT_TRUE(StillWaiting(shared));
   release.set_value();
   ex.get();
   query.get();
   shared.get();
}

TEST(RequestLock, BlockDiskDrainsEveryHoldThenHoldsBackOnlyItsDisk)
{
   RequestLock lock;
   lock.LockShared(kB);
   auto block = std::async(std::launch::async, [&] { lock.BlockDisk(kA); });
   EXPECT_TRUE(StillWaiting(block)); // a hold on another disk drains too
   auto during = std::async(std::launch::async, [&] {
      lock.LockShared(kB);
      lock.Unlock();
   });
   EXPECT_TRUE(StillWaiting(during)); // no hold is granted while the block waits
   lock.Unlock();
   block.get();
   during.get();
   EXPECT_TRUE(lock.IsDiskBlocked(kA));
   EXPECT_FALSE(lock.IsDiskBlocked(kB));

   lock.BlockDisk(kA); // two blocks need two unblocks
   auto onA = std::async(std::launch::async, [&] {
      lock.LockShared(kA);
      lock.Unlock();
   });
   lock.LockShared(kB);
   lock.Unlock();
   lock.LockShared(kNullDiskID);
   lock.Unlock();
   // Only now: a waiting exclusive request holds back every new shared hold,
   // those of unblocked disks too.
   auto ex = std::async(std::launch::async, [&] {
      lock.LockExclusive();
      lock.Unlock();
   });
   EXPECT_TRUE(StillWaiting(onA));
   EXPECT_TRUE(StillWaiting(ex));
   lock.UnblockDisk(kA);
   EXPECT_TRUE(lock.IsDiskBlocked(kA));
   EXPECT_TRUE(StillWaiting(onA));
   lock.UnblockDisk(kA);
   onA.get();
   ex.get();
   EXPECT_FALSE(lock.IsDiskBlocked(kA));
}

TEST(RequestLock, OwnershipQueries)
{
   RequestLock lock;
   EXPECT_TRUE(lock.NeedsLock());
   lock.LockShared(kA);
   EXPECT_TRUE(lock.IsHeldByThisThread());
   EXPECT_FALSE(lock.NeedsLock());
   std::thread([&] { EXPECT_TRUE(lock.NeedsLock()); }).join();
   lock.Unlock();
   EXPECT_FALSE(lock.IsHeldByThisThread());
   EXPECT_TRUE(lock.NeedsLock());

   lock.LockExclusive();
   EXPECT_TRUE(lock.IsMutexOwned());
   EXPECT_FALSE(lock.NeedsLock());
   EXPECT_FALSE(lock.IsDiskBlocked(kA)); // the holder may ask without waiting on itself
   std::thread([&] {
      EXPECT_FALSE(lock.IsMutexOwned());
      EXPECT_TRUE(lock.NeedsLock());
   }).join();
   lock.Unlock();
   EXPECT_FALSE(lock.IsMutexOwned());
}

} // namespace

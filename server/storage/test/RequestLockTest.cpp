// Ordering of group requests: writers first, blocked disks drain.
#include "server/wire/RequestLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

using namespace TavServer;

namespace {

// Waits (bounded) until pred holds; the lock offers no hook to wait on.
template <class P>
bool Eventually(P pred)
{
   for (int i = 0; i < 20000 && !pred(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
   }
   return pred();
}

TEST(RequestLock, WaitingExclusiveBlocksNewSharedHolds)
{
   RequestLock lock;
   lock.LockShared("d1");
   std::atomic<int> order{0};
   std::atomic<int> exclusiveAt{0}, sharedAt{0};
   std::thread ex([&] {
      lock.LockExclusive();
      exclusiveAt = ++order;
      lock.UnlockExclusive();
   });
   ASSERT_TRUE(Eventually([&] { return lock.WaitingExclusive() == 1; }));
   std::thread sh([&] {
      lock.LockShared("d2");
      sharedAt = ++order;
      lock.UnlockShared("d2");
   });
   std::this_thread::sleep_for(std::chrono::milliseconds(20));
   EXPECT_EQ(order.load(), 0); // both wait behind the first shared hold
   lock.UnlockShared("d1");
   ex.join();
   sh.join();
   EXPECT_EQ(exclusiveAt.load(), 1);
   EXPECT_EQ(sharedAt.load(), 2);
}

TEST(RequestLock, BlockDiskDrainsAndHoldsBackItsDisk)
{
   RequestLock lock;
   lock.LockShared("d1");
   auto blocked = std::async(std::launch::async, [&] { lock.BlockDisk("d1"); });
   EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
   lock.LockShared("d2"); // other disks go on
   lock.UnlockShared("d2");
   lock.UnlockShared("d1");
   blocked.get();
   EXPECT_TRUE(lock.IsDiskBlocked("d1"));
   auto writer = std::async(std::launch::async, [&] {
      lock.LockShared("d1");
      lock.UnlockShared("d1");
   });
   EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
   lock.UnblockDisk("d1");
   writer.get();
   EXPECT_FALSE(lock.IsDiskBlocked("d1"));
}

TEST(RequestLock, OwnershipQueries)
{
   RequestLock lock;
   EXPECT_TRUE(lock.NeedsLock());
   lock.LockExclusive();
   EXPECT_TRUE(lock.IsOwnedExclusive());
   EXPECT_FALSE(lock.NeedsLock());
   EXPECT_TRUE(lock.IsDiskBlocked("any")); // the exclusive owner sees every disk as blocked
   std::thread([&] { EXPECT_FALSE(lock.IsOwnedExclusive()); EXPECT_TRUE(lock.NeedsLock()); }).join();
   lock.UnlockExclusive();
   lock.LockShared("");
   EXPECT_FALSE(lock.NeedsLock());
   lock.UnlockShared("");
}

} // namespace

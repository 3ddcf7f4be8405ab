/*
 * Checks a pool that lends out heap blocks as unique_ptr and takes them back for reuse. Take moves
 * a block from idle to in use, making new ones when none is idle, and returns null at the limit;
 * Give moves it back. The tests follow the two counts through the limit, through growth in steps
 * and through use by several threads at once.
 */
#include "server/wire/LockedObjectPool.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using TavServer::LockedObjectPool;

namespace {

TEST(LockedObjectPoolTest, TakesUpToTheLimitAndReusesWhatComesBack)
{
   // The first argument caps how many blocks are made at a time, the second how many may exist.
   LockedObjectPool<int> pool(2, 3);
   auto a = pool.Take();
   auto b = pool.Take();
   auto c = pool.Take();
   ASSERT_TRUE(a && b && c);
   EXPECT_EQ(pool.Take(), nullptr); // past the limit
   // The refused Take is not counted.
   EXPECT_EQ(pool.InUse(), 3u);

   *b = 7;
   int* kept = b.get();
   pool.Give(std::move(b));
   auto again = pool.Take();
   EXPECT_EQ(again.get(), kept); // the block given back, contents as left
   EXPECT_EQ(*again, 7);
   EXPECT_EQ(pool.Take(), nullptr);

   pool.Give(std::move(again));
   pool.Give(std::move(a));
   pool.Give(nullptr); // ignored
   EXPECT_EQ(pool.InUse(), 1u);
   EXPECT_EQ(pool.Idle(), 2u);
   // Idle blocks go; the one in use still comes back and counts.
   pool.ReleaseIdle();
   EXPECT_EQ(pool.Idle(), 0u);
   pool.Give(std::move(c));
   EXPECT_EQ(pool.InUse(), 0u);
   EXPECT_EQ(pool.Idle(), 1u);
}

TEST(LockedObjectPoolTest, GrowsByDoublingUpToAChunkAndZeroLimitRefusesAll)
{
   LockedObjectPool<int> pool(4);
   std::vector<std::unique_ptr<int>> taken;
   // Held after each Take: 1, 2, 4, 4, 8, 8, 8, 8, 12 (at most 4 more a time).
   const size_t held[] = {1, 2, 4, 4, 8, 8, 8, 8, 12};
   // The third Take finds both blocks out and makes two more, so the total goes from 2 to 4. The
   // fifth doubles it to 8, but the ninth may add only 4, which gives 12.
   for (size_t expected : held) {
      taken.push_back(pool.Take());
      EXPECT_EQ(pool.InUse() + pool.Idle(), expected) << taken.size();
   }
   LockedObjectPool<int> none(4, 0);
   EXPECT_EQ(none.Take(), nullptr);
   EXPECT_EQ(none.Idle(), 0u);
}

TEST(LockedObjectPoolTest, CountsStayExactAcrossThreads)
{
   LockedObjectPool<int> pool(8, 16);
   std::vector<std::thread> threads;
   for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&pool] {
         for (int i = 0; i < 2000; ++i) {
            auto a = pool.Take();
            auto b = pool.Take();
            ASSERT_TRUE(a && b); // 4 threads x 2 blocks never pass 16
            pool.Give(std::move(a));
            pool.Give(std::move(b));
         }
      });
   }
   for (auto& t : threads) {
      t.join();
   }
   EXPECT_EQ(pool.InUse(), 0u);
   // How many blocks were made depends on how the threads overlapped, so only the upper bound is
   // certain.
   EXPECT_LE(pool.Idle(), 16u);
}

} // namespace

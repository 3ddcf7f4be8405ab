#include "server/core/IoMemoryControl.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "server/core/IoMemoryControlOptions.h"
#include "server/core/StatsEvents.h"

using namespace TavServer;

namespace {

struct Served {
   std::vector<std::pair<std::string, void*>> order;
   std::vector<bool> queued;
};

IoMemoryControl::Callback Record(Served& s, std::string who)
{
   return [&s, who](void* p, bool queued) {
      s.order.emplace_back(who, p);
      s.queued.push_back(queued);
   };
}

TEST(IoMemoryControl, SizeClassesAndRefusedSizes)
{
   EXPECT_EQ(IoMemoryControl::SizeClass(1), 8192u);
   EXPECT_EQ(IoMemoryControl::SizeClass(8192), 8192u);
   EXPECT_EQ(IoMemoryControl::SizeClass(8193), 16384u);
   auto mem = IoMemoryControl::Make("test", 1 << 20);
   ASSERT_TRUE(mem);
   Served s;
   mem->AllocAsync("a", 8193, Record(s, "x"));
   ASSERT_EQ(s.order.size(), 1u);
   EXPECT_TRUE(s.order[0].second);
   EXPECT_FALSE(s.queued[0]);
   EXPECT_EQ(mem->GetCounters().uncachedFree, (1u << 20) - 16384u);
   mem->AllocAsync("a", 0, Record(s, "zero"));
   mem->AllocAsync("a", (IoMemoryControlOptions::maxMemIo << 20) + 1, Record(s, "huge"));
   ASSERT_EQ(s.order.size(), 3u);
   EXPECT_EQ(s.order[1].second, nullptr);
   EXPECT_EQ(s.order[2].second, nullptr);
   mem->Release(s.order[0].second);
}

TEST(IoMemoryControl, ExhaustedArenaQueuesAndAReleaseServesTheWaiterWithThatBlock)
{
   auto mem = IoMemoryControl::Make("test", 32u << 20);
   Served s;
   mem->AllocAsync("a", 16u << 20, Record(s, "1"));
   mem->AllocAsync("a", 16u << 20, Record(s, "2"));
   mem->AllocAsync("b", 16u << 20, Record(s, "3"));
   ASSERT_EQ(s.order.size(), 2u);
   EXPECT_EQ(mem->GetCounters().waiting, 1u);
   // Even a small request waits behind the queued one.
   mem->AllocAsync("c", 1, Record(s, "small"));
   EXPECT_EQ(s.order.size(), 2u);
   void* first = s.order[0].second;
   mem->Release(first);
   ASSERT_GE(s.order.size(), 3u);
   EXPECT_EQ(s.order[2].first, "3");
   EXPECT_EQ(s.order[2].second, first);
   EXPECT_TRUE(s.queued[2]);
}

TEST(IoMemoryControl, WaitersAreServedInRotationOverTags)
{
   auto mem = IoMemoryControl::Make("test", 64 * 1024);
   Served s;
   std::vector<void*> held;
   for (int i = 0; i < 8; ++i)
      mem->AllocAsync("fill", 8192, [&](void* p, bool) { held.push_back(p); });
   ASSERT_EQ(held.size(), 8u);
   mem->AllocAsync("A", 8192, Record(s, "A1"));
   mem->AllocAsync("A", 8192, Record(s, "A2"));
   mem->AllocAsync("B", 8192, Record(s, "B1"));
   for (int i = 0; i < 3; ++i)
      mem->Release(held[i]);
   ASSERT_EQ(s.order.size(), 3u);
   EXPECT_EQ(s.order[0].first, "A1");
   EXPECT_EQ(s.order[1].first, "B1");
   EXPECT_EQ(s.order[2].first, "A2");
}

TEST(IoMemoryControl, ReleaseServesEveryWaiterMemoryCanBeFoundFor)
{
   auto mem = IoMemoryControl::Make("test", 1 << 20);
   Served s;
   void* big = nullptr;
   mem->AllocAsync("fill", 1 << 20, [&](void* p, bool) { big = p; });
   ASSERT_TRUE(big);
   mem->AllocAsync("A", 8192, Record(s, "A"));
   mem->AllocAsync("B", 8192, Record(s, "B"));
   mem->AllocAsync("C", 65536, Record(s, "C"));
   // One release makes room for all three.
   mem->Release(big);
   ASSERT_EQ(s.order.size(), 3u);
   EXPECT_EQ(mem->GetCounters().waiting, 0u);
   std::set<void*> distinct;
   for (auto& [who, p] : s.order)
      distinct.insert(p);
   EXPECT_EQ(distinct.size(), 3u);
}

TEST(IoMemoryControl, SmallReleaseDoesNotServeALargerWaiterAndCachedBlocksAreScavenged)
{
   auto mem = IoMemoryControl::Make("test", 1 << 20);
   std::vector<void*> small;
   for (int i = 0; i < 16; ++i)
      mem->AllocAsync("fill", 65536, [&](void* p, bool) { small.push_back(p); });
   ASSERT_EQ(small.size(), 16u);
   Served s;
   mem->AllocAsync("big", 1 << 20, Record(s, "big"));
   mem->AllocAsync("tiny", 8192, Record(s, "tiny"));
   for (int i = 0; i < 15; ++i)
      mem->Release(small[i]);
   EXPECT_TRUE(s.order.empty()); // the tiny waiter stays behind the big one
   EXPECT_EQ(mem->GetCounters().cachedFree, 15u * 65536);
   mem->Release(small[15]);
   ASSERT_EQ(s.order.size(), 1u); // the cache was scavenged for the big one...
   EXPECT_EQ(s.order[0].first, "big");
   EXPECT_EQ(mem->GetCounters().allocsScavenged, 1u);
   mem->Release(s.order[0].second); // ...and then the tiny one is served
   ASSERT_EQ(s.order.size(), 2u);
   EXPECT_EQ(s.order[1].first, "tiny");
}

TEST(IoMemoryControl, ArenaThatIsNotAPowerOfTwoHandsOutOnlyRealMemory)
{
   auto mem = IoMemoryControl::Make("test", 5 * 8192);
   std::vector<void*> got;
   for (int i = 0; i < 6; ++i)
      mem->AllocAsync("a", 8192, [&](void* p, bool) { got.push_back(p); });
   ASSERT_EQ(got.size(), 5u);
   EXPECT_EQ(mem->GetCounters().waiting, 1u);
   char* lo = static_cast<char*>(*std::min_element(got.begin(), got.end()));
   char* hi = static_cast<char*>(*std::max_element(got.begin(), got.end()));
   EXPECT_EQ(hi - lo, 4 * 8192);
   // A 32 KiB block fits only in the first four blocks.
   auto mem2 = IoMemoryControl::Make("test", 5 * 8192);
   std::vector<void*> b;
   mem2->AllocAsync("a", 32768, [&](void* p, bool) { b.push_back(p); });
   mem2->AllocAsync("a", 8192, [&](void* p, bool) { b.push_back(p); });
   mem2->AllocAsync("a", 8192, [&](void* p, bool) { b.push_back(p); });
   EXPECT_EQ(b.size(), 2u);
}

} // namespace

namespace {

TEST(IoMemoryControl, StatisticsEventReportsSeriesAndAllocationSources)
{
   std::vector<StatsEvent> posted;
   StatsEvents::SetSink([&](const StatsEvent& e) { posted.push_back(e); });
   auto mem = IoMemoryControl::Make("statsTest", 1u << 20);
   mem->LogStats(false);
   EXPECT_TRUE(posted.empty()); // nothing sampled yet

   Served s;
   mem->AllocAsync("a", 1, Record(s, "small"));        // from the arena: 8191 bytes unused
   mem->AllocAsync("a", 1u << 19, Record(s, "half"));  // from the arena
   mem->Release(s.order[0].second);                    // into the cache
   mem->AllocAsync("a", 8192, Record(s, "again"));     // from the cache
   mem->AllocAsync("b", 1u << 19, Record(s, "waits")); // the other half is not all free
   ASSERT_EQ(s.order.size(), 3u);
   mem->Release(s.order[1].second); // same class: handed to the waiter
   ASSERT_EQ(s.order.size(), 4u);
   EXPECT_TRUE(s.queued[3]);

   mem->LogStats(true);
   ASSERT_EQ(posted.size(), 1u);
   const StatsEvent& e = posted[0];
   EXPECT_EQ(e.Text("eventID"), "statsTest");
   EXPECT_EQ(e.Int("Fragmentation.max", -1), 8191);
   EXPECT_EQ(e.Int("Fragmentation.min", -1), 0);
   EXPECT_EQ(e.Int("CachedFree.max", -1), 8); // KiB
   EXPECT_EQ(e.Int("UncachedFree.min", -1), (1024 - 8 - 512));
   EXPECT_EQ(e.Int("QueueSize.max", -1), 1);
   EXPECT_EQ(e.Int("QueueNumTags.min", -1), 0);
   EXPECT_EQ(e.Int("QueueAlloced.max", -1), 512);
   EXPECT_NE(e.Find("QueueTime.avg"), nullptr);
   EXPECT_EQ(e.Int("AllocsFromCache", -1), 33);
   EXPECT_EQ(e.Int("AllocsFromMem", -1), 66);
   EXPECT_EQ(e.Int("AllocsScavenged", -1), 0);
   // After a reset nothing is sampled until memory moves again.
   mem->LogStats(false);
   EXPECT_EQ(posted.size(), 1u);
   mem->Release(s.order[2].second);
   mem->Release(s.order[3].second);
   mem->LogStats(false);
   ASSERT_EQ(posted.size(), 2u);
   EXPECT_EQ(posted[1].Int("AllocsFromCache", -1), 0);
   StatsEvents::SetSink(nullptr);
}

TEST(IoMemoryControl, WaitersStillQueuedAtDestructionAreFreed)
{
   auto mem = IoMemoryControl::Make("drop", 64u << 10);
   Served s;
   mem->AllocAsync("a", 64u << 10, Record(s, "all"));
   for (int i = 0; i < 3; ++i)
      mem->AllocAsync("b", 8192, Record(s, "never"));
   EXPECT_EQ(mem->GetCounters().waiting, 3u);
   mem = nullptr; // must neither call the waiters nor leak their records
   EXPECT_EQ(s.order.size(), 1u);
}

} // namespace

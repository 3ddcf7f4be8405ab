#include "server/core/IoStatsCollector.h"
#include "server/core/IoStatsCollectorOptions.h"

#include <gtest/gtest.h>

#include <vector>

using namespace TavServer;

namespace {

struct Posted {
   std::vector<StatsEvent> events;
   Posted()
   {
      StatsEvents::SetSink([this](const StatsEvent& e) { events.push_back(e); });
   }
   ~Posted() { StatsEvents::SetSink(nullptr); }
};

// The shared no-op collector is one object: compare with it.
Kernix::Ref<IoStatsCollector> NoOp()
{
   IoStatsCollector::SetEnabled(false, "");
   auto c = IoStatsCollector::Create("diskID", "x");
   IoStatsCollector::SetEnabled(true, "");
   return c;
}

TEST(IoStatsCollector, SwitchesAffectLaterCollectors)
{
   auto noop = NoOp();
   struct Step {
      bool enable;
      const char* id;
   };
   struct Case {
      std::vector<Step> steps;
      std::vector<std::pair<const char*, bool>> expectReal;
   } cases[] = {
      {{}, {{"a", true}, {"b", true}}},
      {{{false, ""}}, {{"a", false}}},
      {{{true, "a"}}, {{"a", true}, {"b", false}}},
      // Disabling one entity keeps every other one collected.
      {{{false, "a"}}, {{"a", false}, {"b", true}}},
      {{{true, "a"}, {true, "b"}, {false, "a"}}, {{"a", false}, {"b", true}, {"c", false}}},
      {{{true, "a"}, {false, "a"}}, {{"a", false}, {"b", false}}},
      {{{false, "a"}, {true, "a"}}, {{"a", true}, {"b", false}}},
   };
   for (const auto& c : cases) {
      IoStatsCollector::SetEnabled(true, "");
      for (const auto& s : c.steps) {
         IoStatsCollector::SetEnabled(s.enable, s.id);
      }
      for (const auto& [id, real] : c.expectReal) {
         EXPECT_EQ(IoStatsCollector::Create("diskID", id).get() != noop.get(), real) << id;
      }
   }
   IoStatsCollector::SetEnabled(true, "");
}

IoTimedBuffer Buffer(uint32_t length, uint32_t transferred)
{
   IoTimedBuffer b;
   b.length = length;
   b.transferredLength = transferred;
   b.scratchUsed = 3; // the record is placed at the next multiple of 8
   return b;
}

TEST(IoStatsCollector, SizesAndEvent)
{
   auto c = IoStatsCollector::Create("groupID", "g1");
   for (int i = 0; i < 2; ++i) {
      IoTimedBuffer b = Buffer(4096, 1024);
      c->IoStarted(b);
      EXPECT_EQ(reinterpret_cast<unsigned char*>(b.timing) - b.scratch, 8);
      EXPECT_EQ(b.scratchUsed, 40u);
      c->IoIssued(b);
      c->IoCompleted(b);
      c->IoAcked(b);
   }
   IoTimedBuffer same = Buffer(512, 512); // equal lengths add nothing to BlocksCompressed
   c->IoStarted(same);

   Posted posted;
   c->PostStats();
   ASSERT_EQ(posted.events.size(), 1u);
   const StatsEvent& e = posted.events[0];
   EXPECT_EQ(e.Text("eventID"), "ioStats");
   EXPECT_EQ(e.Text("groupID"), "g1");
   EXPECT_EQ(e.Int("BlocksUncompressed.sum"), 4096 * 2 + 512);
   EXPECT_EQ(e.Int("BlocksUncompressed.count"), 3);
   EXPECT_EQ(e.Int("BlocksCompressed.avg"), 1);
   EXPECT_EQ(e.Int("BlocksCompressed.count"), 2);
   EXPECT_EQ(e.Int("TavLifeTime.count"), 2);
   EXPECT_EQ(e.Int("IoCreateLatency.count"), 3);

   c->Reset();
   c->PostStats(); // nothing to post after a reset
   EXPECT_EQ(posted.events.size(), 1u);
}

TEST(IoStatsCollector, NoOpWhenOffPostsNothing)
{
   IoStatsCollectorOptions::useIoStatsCollector = false;
   auto c = IoStatsCollector::Create("diskID", "d1");
   IoTimedBuffer b = Buffer(4096, 4096);
   c->IoStarted(b);
   EXPECT_EQ(b.timing, nullptr);
   Posted posted;
   c->PostStats();
   EXPECT_TRUE(posted.events.empty());
   IoStatsCollectorOptions::useIoStatsCollector = true;
}

TEST(IoStatsCollector, PeriodicChannelTicksWithTheSameFields)
{
   std::function<void(StatsEvent&)> tick;
   int stopped = 0;
   IoStatsCollector::SetLogChannelFactory(
      [&](const std::string& id, uint32_t period, std::function<void(StatsEvent&)> t) -> std::shared_ptr<void> {
         EXPECT_EQ(id, "d2");
         EXPECT_EQ(period, 60u);
         tick = std::move(t);
         return std::shared_ptr<void>(nullptr, [&](void*) { ++stopped; });
      });
   {
      auto c = IoStatsCollector::Create("diskID", "d2");
      ASSERT_TRUE(tick);
      StatsEvent empty;
      tick(empty);
      EXPECT_TRUE(empty.fields.empty());
      IoTimedBuffer b = Buffer(2048, 2048);
      c->IoStarted(b);
      StatsEvent record;
      tick(record);
      EXPECT_EQ(record.Int("BlocksUncompressed.avg"), 2);
      EXPECT_EQ(record.Text("diskID"), "d2");
   }
   EXPECT_EQ(stopped, 1);
   IoStatsCollector::SetLogChannelFactory(nullptr);
}

} // namespace

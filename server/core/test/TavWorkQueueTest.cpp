#include "server/core/OpIdUtil.h"
#include "server/core/StatsEvents.h"
#include "server/core/TavWorkQueue.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>

using namespace TavServer;

namespace {

// Collects the "queue" events of one ReportStats call by queue name.
std::map<std::string, StatsEvent> Report()
{
   std::map<std::string, StatsEvent> events;
   std::mutex lock;
   StatsEvents::SetSink([&](const StatsEvent& e) {
      std::lock_guard<std::mutex> guard(lock);
      events[e.Text("queueId")] = e;
   });
   TavWorkQueue::ReportStats();
   StatsEvents::SetSink(nullptr);
   return events;
}

class TavWorkQueueTest : public testing::Test {
protected:
   static void SetUpTestSuite() { TavWorkQueue::CreateAll(); }
   // Starts a fresh period. Work queued before (by an earlier test, whose
   // function may have returned before the bookkeeping around it ended) is
   // finished first, so it falls in the period thrown away here.
   void SetUp() override
   {
      for (int c = 0; c < TavWorkQueue::NumClasses; ++c) {
         TavWorkQueue::GetPlatformQueue(static_cast<TavWorkQueue::Class>(c))->Drain();
      }
      Report();
   }
};

TEST_F(TavWorkQueueTest, PreservedIdsFollowTheFunction)
{
   std::promise<std::string> preserved, plain;
   {
      Kernix::Service::ScopedLogContext op(kOpIdKey, "op-1");
      Kernix::Service::ScopedLogContext group(kGroupIdKey, "g-1");
      TavWorkQueue::Queue(TavWorkQueue::UpdateWorkQueue, true,
                          [&] { preserved.set_value(GetLogContextOpId() + "/" + GetLogContextGroupId()); });
      TavWorkQueue::Queue(TavWorkQueue::UpdateWorkQueue, false,
                          [&] { plain.set_value(GetLogContextOpId() + "/" + GetLogContextGroupId()); });
   }
   EXPECT_EQ(preserved.get_future().get(), "op-1/g-1");
   EXPECT_EQ(plain.get_future().get(), "/");
}

TEST_F(TavWorkQueueTest, OnlyQueuesThatRanReportAndTimerWaitIncludesTheDelay)
{
   std::promise<void> ran;
   Kernix::Ref<Kernix::System::ScheduledItem> item;
   TavWorkQueue::StartTimer(TavWorkQueue::ConsolidationWorkQueue, false, 50000, item,
                            [&](Kernix::System::ScheduledItem*) { ran.set_value(); });
   ran.get_future().wait();
   // The bookkeeping ends right after the function; queue a no-op behind it
   // on a serial view of completion to be sure it has.
   std::promise<void> drained;
   TavWorkQueue::Queue(TavWorkQueue::CompletionWorkQueue, false, [&] { drained.set_value(); });
   drained.get_future().wait();
   TavWorkQueue::GetPlatformQueue(TavWorkQueue::ConsolidationWorkQueue)->Drain();
   TavWorkQueue::GetPlatformQueue(TavWorkQueue::CompletionWorkQueue)->Drain();

   auto events = Report();
   ASSERT_EQ(events.count("ConsolidationWorkQueue"), 1u);
   ASSERT_EQ(events.count("CompletionWorkQueue"), 1u);
   EXPECT_EQ(events.size(), 2u);
   const StatsEvent& e = events["ConsolidationWorkQueue"];
   EXPECT_EQ(e.Text("eventID"), "queue");
   EXPECT_GE(e.Int("Wait.min"), 50);
   EXPECT_GE(e.Int("Concurrency.max"), 1);
   EXPECT_NE(e.Find("TotalExecutionCount"), nullptr);
   EXPECT_EQ(e.fields.size(), 14u);

   EXPECT_TRUE(Report().empty()); // the period was reset
}

TEST_F(TavWorkQueueTest, ProxyQueuesThroughItsClass)
{
   Kernix::Ref<Kernix::System::WorkQueue> proxy;
   new TavWorkQueueProxy(proxy, TavWorkQueue::UnmapWorkQueue, true);
   EXPECT_EQ(proxy->GetName(), "UnmapWorkQueue");
   std::promise<std::string> seen;
   {
      Kernix::Service::ScopedLogContext op(kOpIdKey, "op-2");
      proxy->Queue([&] { seen.set_value(GetLogContextOpId()); });
   }
   EXPECT_EQ(seen.get_future().get(), "op-2");
   proxy->Drain();
   EXPECT_EQ(Report().count("UnmapWorkQueue"), 1u);
}

} // namespace

/*
 * Checks how posted events turn into JSON, how many the service keeps until they are taken, and
 * when a log line is written. ServiceScope starts the global service and its Take empties the
 * cache, so a test posts and then compares the taken strings and the captured log. PostEvent both
 * logs and caches, PostStats only caches, and StatsEvents::Post is the way in for lower layers.
 */
#include "server/mgmt/StatSvc.h"

#include <gtest/gtest.h>

#include "server/core/StatsEvents.h"
#include "server/db/DbServices.h"
#include "server/mgmt/StatSvcOptions.h"
#include "platform/kernix/SystemFactory.h"
#include "server/mgmt/test/StatsTestSupport.h"

using namespace TavServer;
using StatsTest::LogCapture;
using StatsTest::ServiceScope;

namespace {

// The number n is the event's place in the posting order, which lets a test tell which events were
// dropped.
StatEvent Numbered(uint64_t n)
{
   StatEvent e;
   e.Add("eventID", std::string("queue"));
   e.Add("n", n);
   return e;
}

// The entries the server adds behind the event's own, with the leading comma and the closing
// brace, so an expected text is the own entries without a brace plus this.
std::string Tail()
{
   return ",\"serverID\":\"" + DbServices::DurableHostId() + "\",\"orvHostName\":\"" + Kernix::System::GetHostName() +
          "\",\"tavEvent\":1}";
}

} // namespace

TEST(StatSvc, FullCacheDropsTheOldestAndReportsEveryHundredDrops)
{
   // The cache holds 128 events, so 227 posts drop 99 and report nothing, 228 drop 100 and report
   // once, and 328 drop 200 and report twice.
   struct Case {
      uint64_t posted;
      size_t missedLines;
   } cases[] = {{127, 0}, {227, 0}, {228, 1}, {328, 2}};
   for (const Case& c : cases) {
      SCOPED_TRACE(c.posted);
      ServiceScope svc;
      LogCapture log;
      for (uint64_t i = 0; i < c.posted; ++i) {
         StatSvc::Get()->PostEvent(Numbered(i));
      }
      EXPECT_EQ(log.Count("Missed 100 events"), c.missedLines);
      // Dropped events were logged when posted, so the log has a line for each post even where the
      // cache does not.
      EXPECT_EQ(log.Count("TavEvent: "), c.posted);
      std::vector<std::string> taken = svc.Take();
      // With 228 posts, 128 are kept: the first is n = 100 and the last n = 227. The comma in the
      // searched text keeps 10 from matching 100.
      const uint64_t kept = std::min<uint64_t>(c.posted, 128);
      ASSERT_EQ(taken.size(), kept);
      // The newest are kept, oldest first.
      EXPECT_NE(taken.front().find("\"n\":" + std::to_string(c.posted - kept) + ","), std::string::npos)
         << taken.front();
      EXPECT_NE(taken.back().find("\"n\":" + std::to_string(c.posted - 1) + ","), std::string::npos);
      EXPECT_TRUE(svc.Take().empty()) << "a second take returns nothing new";
   }
}

TEST(StatSvc, EventJsonKeepsKeyOrderAndAddsTheServerEntries)
{
   StatEvent withId;
   // The keys are added out of order on purpose, as the text must come out sorted. A given eventID
   // takes its sorted place, while a missing one is added as tavServerStats after the own entries.
   withId.Add("groupID", std::string("g-1"));
   withId.Add("eventID", std::string("fullSyncComplete"));
   withId.Add("diskID", std::string("d-1"));
   withId.Add("duration", int64_t{-5});
   // The largest 64-bit value, which would come out changed if it passed through a signed integer
   // or a double.
   withId.Add("bytes", uint64_t{18446744073709551615ull});
   StatEvent record; // a log channel's record: no eventID
   record.Add("a", uint32_t{7});
   StatEvent empty;
   StatEvent escaped;
   escaped.Add("eventID", std::string("x"));
   // Holds a quote, a backslash followed by the letter n, a real line end and the control byte 1,
   // which need four different escapes.
   escaped.Add("text", std::string("q\"b\\n\nt\x01"));
   struct Case {
      const char* name;
      const StatEvent* event;
      std::string json;
   } cases[] = {
      {"eventID given", &withId,
       "{\"bytes\":18446744073709551615,\"diskID\":\"d-1\",\"duration\":-5,\"eventID\":\"fullSyncComplete\","
       "\"groupID\":\"g-1\"" +
          Tail()},
      {"record", &record, "{\"a\":7,\"eventID\":\"tavServerStats\"" + Tail()},
      {"no entries", &empty, "{\"eventID\":\"tavServerStats\"" + Tail()},
      {"escaped", &escaped, "{\"eventID\":\"x\",\"text\":\"q\\\"b\\\\n\\nt\\u0001\"" + Tail()},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::string json;
      ASSERT_TRUE(WriteEventJson(*c.event, json));
      EXPECT_EQ(json, c.json);
   }
}

TEST(StatSvc, AnEventThatCannotBeFormattedIsNeitherLoggedNorCached)
{
   ServiceScope svc;
   LogCapture log;
   StatEvent bad;
   bad.Add("eventID", std::string("diskOpen"));
   // The bytes ff and fe never occur in valid UTF-8, so the value cannot be written as JSON.
   // PostEvent has to report this in the log and return normally.
   bad.Add("path", std::string("bad\xff\xfe"));
   StatSvc::Get()->PostEvent(bad);
   EXPECT_EQ(log.Count("Cannot format value 'bad"), 1u);
   EXPECT_EQ(log.Count("TavEvent: "), 0u);
   EXPECT_TRUE(svc.Take().empty());
}

TEST(StatSvc, EventsOfTheLowerLayersReachTheService)
{
   ServiceScope svc;
   LogCapture log;
   StatsEvent ev;
   ev.Add("eventID", std::string("deltaSyncStart"));
   ev.Add("groupID", std::string("g"));
   ev.Add("bytes", int64_t{42});
   // The caller names no service here; the event arrives because the started service is connected
   // to the lower layer's posting point.
   StatsEvents::Post(ev);
   ASSERT_EQ(log.Count("TavEvent: {\"bytes\":42,\"eventID\":\"deltaSyncStart\",\"groupID\":\"g\""), 1u);
   EXPECT_EQ(svc.Take().size(), 1u);
}

TEST(StatSvc, StatsRecordsAreCachedWithoutALogLine)
{
   ServiceScope svc;
   LogCapture log;
   StatEvent record;
   record.Add("groupID", std::string("g"));
   StatSvc::Get()->PostStats(record);
   EXPECT_EQ(log.Count("TavEvent: "), 0u);
   std::vector<std::string> taken = svc.Take();
   ASSERT_EQ(taken.size(), 1u);
   // The own key groupID must stand first even though eventID sorts before it, because the default
   // eventID is appended after sorting.
   EXPECT_EQ(taken[0].rfind("{\"eventID\":\"tavServerStats\"", 0), std::string::npos);
   EXPECT_NE(taken[0].find("\"groupID\":\"g\",\"eventID\":\"tavServerStats\""), std::string::npos) << taken[0];
}

TEST(StatSvc, DisabledOrStoppedServiceTakesNothing)
{
   {
      // The capture comes before the service here, since the message is logged while the service
      // is being created.
      LogCapture log;
      ServiceScope svc(false);
      EXPECT_EQ(log.Count("Stat service not enabled, nothing to do"), 1u);
      StatSvc::Get()->PostEvent(Numbered(1));
      EXPECT_EQ(log.Count("TavEvent: "), 0u);
      EXPECT_TRUE(svc.Take().empty());
   }
   {
      ServiceScope svc;
      Kernix::Ref<StatSvc> s = StatSvc::Get();
      // Stop is not reached through StatSvc itself, hence the cast. The service stays installed,
      // so Take below still asks the stopped one.
      dynamic_cast<StatSvcBase&>(*s).Stop();
      LogCapture log;
      s->PostEvent(Numbered(1));
      s->PostStats(Numbered(2));
      EXPECT_EQ(log.Count("TavEvent: "), 0u);
      EXPECT_TRUE(svc.Take().empty());
   }
}

TEST(StatSvc, DbMemoryReportPostsOnlyWhenTheFiguresChange)
{
   ServiceScope svc;
   Kernix::Ref<StatSvc> s = StatSvc::Get();
   auto& impl = dynamic_cast<StatSvcImpl&>(*s);
   // No real figure is -1, so the first report must post. It leaves its figures in these two
   // variables, which is why the second call finds no change.
   int64_t used = -1;
   int64_t high = -1;
   impl.ReportDbMemUsage(used, high);
   EXPECT_EQ(svc.Take().size(), 1u);
   impl.ReportDbMemUsage(used, high);
   EXPECT_TRUE(svc.Take().empty());
}

TEST(StatSvc, ThreadUsageReportsThePoolsNewestFigures)
{
   ServiceScope svc;
   Kernix::Ref<StatSvc> s = StatSvc::Get();
   dynamic_cast<StatSvcImpl&>(*s).ReportThreadUsage();
   std::vector<std::string> taken = svc.Take();
   ASSERT_EQ(taken.size(), 1u);
   const std::string& json = taken[0];
   auto number = [&json](const std::string& key) {
      const size_t at = json.find("\"" + key + "\":");
      EXPECT_NE(at, std::string::npos) << key << " in " << json;
      // Skips the key, its two quotes and the colon: 12 + 3 characters for TotalThreads. stoull
      // then stops at the comma or brace.
      return at == std::string::npos ? 0ull : std::stoull(json.substr(at + key.size() + 3));
   };
   EXPECT_EQ(json.rfind("{\"IdleThreads\":", 0), 0u) << json;
   EXPECT_NE(json.find("\"eventID\":\"threadUsage\""), std::string::npos);
   // The sum holds only if the three figures come from one reading of the pool.
   EXPECT_EQ(number("TotalThreads"), number("IdleThreads") + number("RunningThreads"));
   EXPECT_GT(number("TotalThreads"), 0u);
}

// The schedule's HTML page: duration texts, the overlap and overflow
// warnings, the lower bound, colours, and the page for an empty schedule.

#include "server/policyEngine/ReplicationScheduleHTMLConverter.h"
#include "server/policyEngine/test/SchedulerTestSupport.h"
#include "tests/support/TextSearch.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

using namespace Tav::PolicyEngine;
using Html = ReplicationScheduleHTMLConverter;

using SchedulerTest::Group;
using TavTest::Occurrences;

Kernix::Ref<ReplicationSchedule> Schedule(std::vector<ScheduleEntry> entries, uint32_t time)
{
   return Kernix::Ref<ReplicationSchedule>(new ReplicationSchedule(std::move(entries), time));
}

TEST(ScheduleHtmlTest, DurationTexts)
{
   const std::pair<int64_t, const char*> table[] = {
      {0, "0 seconds"},
      {59, "59 seconds"},
      {60, "1 minutes "},
      {61, "1 minutes 1 seconds"},
      {3600, "1 hours "},
      {3660, "1 hours 1 minutes "},
      {3601, "1 hours "},
      {86400, "1 days "},
      {86460, "1 days 0 hours 1 minutes "},
      {90000, "1 days 1 hours "},
   };
   for (const auto& [seconds, text] : table) {
      EXPECT_EQ(text, Html::DurationText(seconds)) << seconds << " s";
   }
}

TEST(ScheduleHtmlTest, ColoursAndBlends)
{
   EXPECT_STREQ("#FF0000", Html::GroupColour(0));
   EXPECT_STREQ("#3CB371", Html::GroupColour(7));
   EXPECT_STREQ(Html::GroupColour(3), Html::GroupColour(11)); // group i and i + 8 share a colour
   EXPECT_EQ("#00FF00", Html::HeatColour(0));
   EXPECT_EQ("#FFFF00", Html::HeatColour(0.5));
   EXPECT_EQ("#FF0000", Html::HeatColour(1));
   EXPECT_EQ("#FF0000", Html::HeatColour(7)); // clamped
   EXPECT_EQ("#800000", Html::Blend("#FF0000", "#000000", 0.5));
}

TEST(ScheduleHtmlTest, OverlappingReplicasWarnAndAreKeptOnePixelApart)
{
   // Frame 100 s: 14 pixels per second. The second replica starts 5 s into
   // the first one's 10 s.
   std::vector<GroupSchedulingState> groups = {Group("g", 60, 400, 10, false, 5)};
   Html html(groups, Schedule({{1000, "g"}, {1005, "g"}, {1090, "g"}}, 1000));
   std::string page = html.Render();
   EXPECT_EQ(1u, Occurrences(page, "<br> Warning: overlap at group 0, event 1\n"));
   // The first replica covers pixels 0..140; the second starts at 141 after
   // a one-pixel gap and ends at the pixel of 1015 (210).
   EXPECT_NE(std::string::npos, page.find("<td width=\"140\" bgcolor=\"#FF0000\""));
   EXPECT_NE(std::string::npos, page.find("<td width=\"1\"></td>\n<td width=\"69\" bgcolor=\"#FF0000\""));
   EXPECT_EQ(0u, Occurrences(page, "Timeline cell width overflow"));
   EXPECT_NE(std::string::npos, page.find("<h4> Time frame: 1 minutes 40 seconds</h4>"));
}

TEST(ScheduleHtmlTest, RowsWiderThanTheTimelineWarnAndGetNoFiller)
{
   // Three one-second replicas in the frame's last second: the pushed-apart
   // cells run past 1400 pixels.
   std::vector<GroupSchedulingState> groups = {Group("late", 5, 400, 1, false, 5)};
   Html html(groups, Schedule({{1009, "late"}, {1009, "late"}, {1009, "late"}}, 1000));
   std::string page = html.Render();
   EXPECT_EQ(1u, Occurrences(page, "Timeline cell width overflow for late!! <br>"));
   EXPECT_GE(Occurrences(page, "Warning: overlap at group 0"), 2u);
}

TEST(ScheduleHtmlTest, LowerBoundTakesTheFullBandwidthOfATightRpo)
{
   // a: RPO 100 > 2 x 20: 10 x 20 / 80 = 2.5; b: RPO 30 <= 2 x 20: its full 4.
   std::vector<GroupSchedulingState> groups = {Group("a", 100, 900, 20, false, 10), Group("b", 30, 990, 20, true, 4)};
   Html html(groups, Schedule({{1000, "a"}, {1020, "b"}}, 1000));
   std::string page = html.Render();
   EXPECT_NE(std::string::npos, page.find("Theoretical lower bound on average bandwidth: 6.50 Mb/s."));
   // b is running until 1010 and starts again at 1020; a runs 1000 to 1020:
   // 14 MB/s together at most.
   EXPECT_NE(std::string::npos, page.find("Maximum bandwidth used: 14.00 Mb/s."));
   EXPECT_NE(std::string::npos, page.find("b<sup>1</sup>"));
   EXPECT_NE(std::string::npos, page.find("A replica is currently transferring for these groups."));
   EXPECT_NE(std::string::npos, page.find("Group b unknown RPO satisfaction (replica in progress)"));
   for (const char* title : {"Schedule", "RPO violations", "Deadlines", "RPOs", "Bandwidth Color Key"}) {
      EXPECT_NE(std::string::npos, page.find(std::string("<h4>") + title + "</h4>")) << title;
   }
   EXPECT_NE(std::string::npos, page.find("<div id=\"tooltip\"></div>"));
}

TEST(ScheduleHtmlTest, AnEmptyScheduleGivesAStubPage)
{
   std::vector<GroupSchedulingState> groups = {Group("a", 100, 900, 20, true, 10)};
   for (const auto& list : {groups, std::vector<GroupSchedulingState>{}}) {
      Html html(list, Schedule({}, 1000));
      std::string page = html.Render();
      EXPECT_NE(std::string::npos, page.find("No replica is planned."));
      EXPECT_EQ(std::string::npos, page.find("<table"));
      EXPECT_NE(std::string::npos, page.find("</body>\n"));
   }
}

TEST(ScheduleHtmlTest, RenderingAgainStartsFromAnEmptyPage)
{
   std::vector<GroupSchedulingState> groups = {Group("g", 600, 400, 10, false, 5)};
   Html html(groups, Schedule({{1000, "g"}, {1005, "g"}}, 1000));
   std::string first = html.Render();
   EXPECT_EQ(first.size(), html.Render().size());
   EXPECT_EQ(1u, Occurrences(html.Render(), "Warning: overlap"));
}

} // namespace

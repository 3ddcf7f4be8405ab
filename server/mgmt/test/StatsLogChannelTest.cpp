/*
 * Tests the channels that gather a record through a fill callback and pass it to the statistics
 * log and the stat service. One test writes a real file below the temporary host root; others
 * install a writer that keeps the text in memory and can be made to fail. Start records at once
 * and then waits for the period, and 900 seconds outlasts any test, so exactly one record is
 * expected from it. The log level, the writer and the options are shared by the process, so
 * TearDown puts them back.
 */
#include "server/mgmt/StatsLogChannel.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <limits>
#include <sstream>

#include "platform/kernix/Exception.h"
#include "server/mgmt/StatsLogChannelOptions.h"
#include "server/mgmt/TavStatsOptions.h"
#include "server/mgmt/test/StatsTestSupport.h"
#include "shared/TavLogger.h"
#include "tests/support/TavTestSupport.h"

using namespace TavServer;
using StatsTest::LogCapture;
using StatsTest::ServiceScope;

namespace {

class StatsLogChannelTest : public TavTest::TempHostRootTest {
protected:
   void SetUp() override
   {
      TavTest::TempHostRootTest::SetUp();
      StatsTest::EnsureApp();
      _level = TavLogger::StatsLogLog()->GetLevel();
      TavLogger::StatsLogLog()->SetLevel(Kernix::Service::Logger::LEVEL_VERBOSE);
   }
   void TearDown() override
   {
      TavLogger::StatsLogLog()->SetLevel(_level);
      // Otherwise the next test's channels would go on writing to this test's writer.
      InstallStatsLogWriter(nullptr);
      TavStatsOptions::enableStatsFiles = false;
      StatsLogChannelOptions::statsLogName = "tavd";
   }

   int _level = 0;

   // The statistics files of this test, by name.
   std::vector<std::string> Files() const
   {
      // A missing directory gives an empty list. The names are matched against the current
      // statsLogName, so call this before the option changes, and they are sorted because readdir
      // promises no order.
      std::vector<std::string> out;
      const std::string dir = HostPath("/var/log/korvan");
      if (DIR* d = opendir(dir.c_str())) {
         while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n.rfind(StatsLogChannelOptions::statsLogName + "-", 0) == 0) {
               out.push_back(dir + "/" + n);
            }
         }
         closedir(d);
      }
      std::sort(out.begin(), out.end());
      return out;
   }
   static std::string Read(const std::string& path)
   {
      std::ifstream in(path);
      std::stringstream s;
      s << in.rdbuf();
      return s.str();
   }
};

// Fails every write while `failing` is set.
class FlakyWriter : public Kernix::ObjectImpl, public Kernix::Writer {
public:
   using Kernix::Writer::Write;
   // Declaring this override would hide the base class's other Write overloads, which the using
   // line above keeps visible.
   void Write(const void* data, size_t n) override
   {
      // Throws before anything is appended, so a failed write leaves no partial text behind.
      if (failing) {
         throw Kernix::Exception("disk full");
      }
      text.append(static_cast<const char*>(data), n);
   }
   bool failing = false;
   std::string text;
};

} // namespace

TEST_F(StatsLogChannelTest, FileStartsWithTheVersionLineAndHoldsValuesInKeyOrder)
{
   TavStatsOptions::enableStatsFiles = true;
   // Both options are set before InitStatsLog, which goes by them when it opens the file; the name
   // shows up as the fmt in the file name.
   StatsLogChannelOptions::statsLogName = "fmt";
   InitStatsLog();
   ASSERT_TRUE(StatsLogActive());
   {
      // Added in the order b, a, c and a again, the values come out as \"text 2 3\": sorted by
      // key, and the second value for a is ignored.
      Kernix::Ref<StatsLogChannel> channel(new StatsLogChannel("TESTSTATS", 900, true, [](StatsLogChannel& c) {
         c.Add("b", uint64_t{2});
         c.Add("a", std::string("text"));
         c.Add("c", uint32_t{3});
         c.Add("a", std::string("second"));
      }));
      channel->Start(); // the first record at once, the next after 900 s
   }
   std::vector<std::string> files = Files();
   ASSERT_EQ(files.size(), 1u);
   EXPECT_NE(files[0].find("/fmt-1-int.stats"), std::string::npos) << files[0];
   const std::string text = Read(files[0]);
   ASSERT_EQ(text.rfind(kStatsFileHeader, 0), 0u) << text;
   // The header constant includes its own line end, so what follows starts directly with the first
   // record.
   std::istringstream lines(text.substr(std::string(kStatsFileHeader).size()));
   std::string line;
   ASSERT_TRUE(std::getline(lines, line));
   const std::string expected = " TESTSTATS text 2 3";
   ASSERT_GT(line.size(), expected.size());
   // A line is the time in seconds followed by the channel name and the values. The fixed part is
   // compared from the end, and what is left in front is the stamp.
   EXPECT_EQ(line.substr(line.size() - expected.size()), expected);
   const long stamp = std::stol(line.substr(0, line.size() - expected.size()));
   EXPECT_NEAR(stamp, static_cast<long>(time(nullptr)), 5);
   EXPECT_FALSE(std::getline(lines, line)) << "one record only";
}

TEST_F(StatsLogChannelTest, AnEmptyRecordWritesAndPostsNothing)
{
   ServiceScope svc;
   auto writer = Kernix::MakeRef<FlakyWriter>();
   // The installed reference and the test's own share one object, so the test can still switch
   // failing and read the text.
   InstallStatsLogWriter(Kernix::Ref<Kernix::Writer>(writer.get()));
   // The callback adds no value, so WriteRecord has nothing to pass on to either the writer or the
   // service.
   Kernix::Ref<StatsLogChannel> channel(new StatsLogChannel("EMPTY", 900, true, [](StatsLogChannel&) {}));
   channel->WriteRecord();
   EXPECT_TRUE(writer->text.empty());
   EXPECT_TRUE(svc.Take().empty());
}

TEST_F(StatsLogChannelTest, WriteFailuresAreReportedOncePerRun)
{
   auto writer = Kernix::MakeRef<FlakyWriter>();
   InstallStatsLogWriter(Kernix::Ref<Kernix::Writer>(writer.get()));
   Kernix::Ref<StatsLogChannel> channel(
      new StatsLogChannel("FLAKY", 900, true, [](StatsLogChannel& c) { c.Add("k", uint64_t{1}); }));
   LogCapture log;
   writer->failing = true;
   // WriteRecord must not let the exception out. Three failures in a row give one message, the
   // first success after them gives one more, and the second success gives none.
   for (int i = 0; i < 3; ++i) {
      channel->WriteRecord();
   }
   writer->failing = false;
   channel->WriteRecord();
   channel->WriteRecord();
   EXPECT_EQ(log.Count("Failed to write to stats log: disk full"), 1u);
   EXPECT_EQ(log.Count("Stats log was able to write again."), 1u);
   // The records of the failed writes are lost.
   EXPECT_EQ(std::count(writer->text.begin(), writer->text.end(), '\n'), 2);
}

TEST_F(StatsLogChannelTest, WithoutFilesRecordsStillReachTheService)
{
   ServiceScope svc;
   Kernix::Ref<StatsLogChannel> channel(
      new StatsLogChannel("NOFILE", 900, false, [](StatsLogChannel& c) { c.Add("hostID", std::string("h")); }));
   channel->Start();
   // The record made at the start has to be in the service's cache by the time this returns, or
   // the Take below would come back empty.
   channel->StopTimer();
   std::vector<std::string> taken = svc.Take();
   ASSERT_EQ(taken.size(), 1u);
   EXPECT_EQ(taken[0].rfind("{\"hostID\":\"h\",\"eventID\":\"tavServerStats\",", 0), 0u) << taken[0];
}

TEST_F(StatsLogChannelTest, ADisabledChannelNeverRecords)
{
   ServiceScope svc;
   LogCapture log;
   int fills = 0;
   // A period of 0 disables the channel: Start logs that and never calls the fill callback.
   Kernix::Ref<StatsLogChannel> channel(new StatsLogChannel("OFF", 0, false, [&](StatsLogChannel& c) {
      ++fills;
      c.Add("k", uint64_t{1});
   }));
   channel->Start();
   EXPECT_EQ(fills, 0);
   EXPECT_EQ(log.Count("Stats log channel OFF is disabled."), 1u);
}

TEST_F(StatsLogChannelTest, PeriodsPastThirtyTwoBitsOfMicrosecondsAreKept)
{
   // 72 minutes would wrap a 32-bit microsecond field to about 2 minutes.
   Kernix::Ref<StatsLogChannel> channel(new StatsLogChannel("LONG", 72 * 60, false, [](StatsLogChannel&) {}));
   // The period is 4,320,000,000 microseconds, just above the 4,294,967,295 that 32 bits can hold.
   // The uint64_t factor comes first so that the whole product is computed in 64 bits.
   EXPECT_EQ(channel->GetPeriodUs(), uint64_t{72} * 60 * 1000000);
   // A period the timer's clock cannot hold is cut, not wrapped into a
   // period that fires at once.
   Kernix::Ref<StatsLogChannel> huge(
      new StatsLogChannel("HUGE", std::numeric_limits<uint64_t>::max(), false, [](StatsLogChannel&) {}));
   // The exact cut is left open: it must be longer than a year yet below the largest signed 64-bit
   // value.
   EXPECT_GT(huge->GetPeriodUs(), uint64_t{365} * 24 * 3600 * 1000000);
   EXPECT_LT(huge->GetPeriodUs(), uint64_t{std::numeric_limits<int64_t>::max()});
}

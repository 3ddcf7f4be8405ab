/*
 * Exercises the statistics kept for a replication group, for the server and for a host through the
 * calls that feed them. The fixture builds fresh server statistics and a group on top of them for
 * each test, so a change made to the group can be followed up to the server. Changes come in field
 * by field through UpdateCounter, or in bulk through AddTraffic and TrafficStatsRecord, and are
 * read back with GetStats. Publishing is observed with a reporter registered under the group's
 * name, and written records with the strings a ServiceScope collects. Flush limits and the
 * reporting interval are shared by the tests, so a test that changes them must not leave them
 * changed.
 */
#include "server/mgmt/TavStats.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "server/core/TavServerManagedObjectImpl.h"
#include "server/mgmt/TavStatsOptions.h"
#include "server/mgmt/test/StatsTestSupport.h"
#include "tests/support/TavTestSupport.h"

using namespace TavServer;
using StatsTest::LogCapture;
using StatsTest::ServiceScope;

namespace {

// Converted during static initialization, before a test runs. The text stats-group-1 is expected
// back in a log line and in the group's JSON record, so changing it means changing those strings
// too.
const Tav_UUID kGroup = [] {
   Tav_UUID id{};
   EXPECT_OK(StringToGroupID("stats-group-1", id));
   return id;
}();

// A reporter on the managed-object endpoint, where the server's reporters
// are registered.
class CountingReporter : public Kernix::ObjectImpl, public virtual Zulat::ManagedObject, public StatsReporter {
public:
   explicit CountingReporter(std::string id)
      : _id(std::move(id))
   {}
   Zulat::ManagedObjectType* _GetType() const override { return nullptr; }
   Kernix::Ref<Zulat::MoRef> _GetRef() const override
   {
      // The publishing test passes the group's own name as the id, which is what ties this object
      // to that group.
      return Kernix::Ref<Zulat::MoRef>(Zulat::MakeMoRef("ReplicationGroup", _id));
   }
   void PublishStats() override { ++published; }
   // Atomic because the test thread polls it while PublishStats is called from another thread.
   std::atomic<int> published{0};

private:
   const std::string _id;
};

class TavStatsTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      StatsTest::EnsureApp();
      CreateServerStats();
      server = ServerStatsInt::Get();
      // The second argument links the group to the server's statistics, so group traffic shows up
      // there too. Tests that pass nullptr instead look at a group on its own.
      group =
         Kernix::Ref<GroupStatsIntImpl>(new GroupStatsIntImpl(kGroup, server.get(), Kernix::System::GetUtcDateTime()));
   }
   void TearDown() override
   {
      // The fixture gives up its references, the group before the server it was built on, ahead of
      // the destruction of the server statistics.
      group = nullptr;
      server = nullptr;
      DestroyServerStatsForTest();
      // The limits outlive a test. Left at the 1000 bytes one test sets, they would make records
      // in later tests flush early.
      TrafficStatsRecord::SetFlushLimits(1000000, 10485760);
   }

   Kernix::Ref<ServerStatsInt> server;
   Kernix::Ref<GroupStatsIntImpl> group;
};

} // namespace

TEST_F(TavStatsTest, EachFieldChangesItsGroupCounter)
{
   // Field 4 has two rows because one update must move both the in-progress inbound bytes and
   // their uncompressed count.
   struct Case {
      uint32_t field;
      std::function<long(const Tav::Replica::GroupStats&)> read;
   } cases[] = {
      {0, [](const auto& s) { return s.mdv->inbound; }},
      {1, [](const auto& s) { return s.mdv->inboundOps; }},
      {2, [](const auto& s) { return s.mdv->outbound; }},
      {3, [](const auto& s) { return s.mdv->outboundOps; }},
      {4, [](const auto& s) { return s.mdvInProgress->inbound; }},
      {4, [](const auto& s) { return s.mdvInProgress->inboundUncompressed.GetValue(); }},
      {5, [](const auto& s) { return s.mdvInProgress->inboundOps; }},
      {6, [](const auto& s) { return s.mdvInProgress->outbound; }},
      {7, [](const auto& s) { return s.mdvInProgress->outboundOps; }},
      {8, [](const auto& s) { return s.instancesAbortedCount; }},
      {9, [](const auto& s) { return s.instancesCompletedCount; }},
      {10, [](const auto& s) { return s.groupErrorCount; }},
      {11, [](const auto& s) { return s.numDisksConfigured; }},
      {15, [](const auto& s) { return s.imagesCreatedCount; }},
      {17, [](const auto& s) { return s.mdv->inboundUncompressed.GetValue(); }},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.field);
      // The rows share one group and its counters pile up, so each row compares with the value
      // just before its own update. The second row for field 4 starts from a value the first has
      // already raised.
      const long before = c.read(*group->GetStats());
      group->UpdateCounter(c.field, 5);
      EXPECT_EQ(c.read(*group->GetStats()), before + 5);
   }
}

TEST_F(TavStatsTest, FieldsAClassDoesNotKeepChangeNothing)
{
   LogCapture log;
   group->UpdateCounter(kStatsSessions, 1);
   group->UpdateCounter(18, 1);
   server->UpdateCounter(kStatsMdvInProgressInbound, 1);
   EXPECT_EQ(log.Count("Unknown field 16 for GroupStats"), 1u);
   EXPECT_EQ(log.Count("Unknown field 18 for GroupStats"), 1u);
   EXPECT_EQ(log.Count("Unknown field 4 for ServerStats"), 1u);
   // The group must equal a new one with the same id. The start time is copied from the group
   // under test, since two different construction times would make the objects differ without a
   // counter having changed.
   EXPECT_TRUE(group->GetStats()->_IsEqual(
      Kernix::Ref<GroupStatsIntImpl>(new GroupStatsIntImpl(kGroup, nullptr, group->GetStats()->startCounterCollect))
         ->GetStats()
         .get(),
      false));
   EXPECT_EQ(server->GetStats()->mdv->inbound, 0);
}

TEST_F(TavStatsTest, ChangesWithinOneIntervalPublishOnce)
{
   // The shorter interval is in force only while this group is built and is raised again at once.
   // The timing below relies on the group having taken its interval at construction.
   TavStatsOptions::groupStatsReportingInterval = 2;
   group =
      Kernix::Ref<GroupStatsIntImpl>(new GroupStatsIntImpl(kGroup, server.get(), Kernix::System::GetUtcDateTime()));
   TavStatsOptions::groupStatsReportingInterval = 10;
   auto reporter = Kernix::MakeRef<CountingReporter>(group->GetName());
   // Registration has to come before the updates, because a change that finds no reporter only
   // logs a warning.
   RegisterServerObject(reporter.get());
   for (int i = 0; i < 10; ++i) {
      group->UpdateCounter(kStatsErrors, 1);
   }
   // Due one reporting interval (2 s) after the construction.
   std::this_thread::sleep_for(std::chrono::milliseconds(300));
   EXPECT_EQ(reporter->published.load(), 0);
   const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
   while (reporter->published.load() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
   }
   // The loop ends at the first publication. This extra wait gives a second one time to appear,
   // which would make the count 2.
   std::this_thread::sleep_for(std::chrono::milliseconds(200));
   EXPECT_EQ(reporter->published.load(), 1);
   // The checks above use EXPECT, so a failed one still gets here. A reporter left registered
   // would upset the next test, which needs the lookup for the same group name to fail.
   UnregisterServerObject(reporter.get());
}

TEST_F(TavStatsTest, AMissingReporterKeepsTheChange)
{
   LogCapture log;
   group->UpdateCounter(kStatsErrors, 1);
   group->UpdateCounter(kStatsErrors, 1);
   // Each change looks again, and says so at warning level.
   EXPECT_EQ(log.Count("ScheduleUpdate cannot find obj for Tav.Replica.Group.stats-group-1"), 2u);
   EXPECT_EQ(group->GetStats()->groupErrorCount, 2);
}

TEST_F(TavStatsTest, AGroupFlushCountsEveryOperationForTheGroupAndOneForTheServer)
{
   TrafficStatsRecord rec;
   rec.Reset(0);
   for (int i = 0; i < 3; ++i) {
      rec.Add(0, kTrafficInbound, 100, group.get());
   }
   // Uncompressed bytes are a kind of their own and add no operation: the group still shows 3
   // inbound operations after this fourth inbound call, and the server shows 1 for the whole
   // flush.
   rec.Add(0, kTrafficInboundUncompressed, 700, group.get());
   rec.Add(0, kTrafficOutbound, 56, group.get());
   rec.Flush(group.get());
   auto g = group->GetStats();
   auto s = server->GetStats();
   EXPECT_EQ(g->mdv->inbound, 300);
   EXPECT_EQ(g->mdv->inboundOps, 3);
   EXPECT_EQ(g->mdvInProgress->inbound, 300);
   EXPECT_EQ(g->mdv->inboundUncompressed.GetValue(), 700);
   EXPECT_EQ(g->mdv->outboundOps, 1);
   EXPECT_EQ(s->mdv->inbound, 300);
   EXPECT_EQ(s->mdv->inboundOps, 1);
   EXPECT_EQ(s->mdv->inboundUncompressed.GetValue(), 700);
   EXPECT_EQ(s->mdv->outbound, 56);
}

TEST_F(TavStatsTest, ARecordFlushesOncePastTheFlushSize)
{
   TrafficStatsRecord::SetFlushLimits(60000000, 1000);
   TrafficStatsRecord rec;
   rec.Reset(0);
   rec.Add(0, kTrafficInbound, 1000, group.get());
   EXPECT_EQ(group->GetStats()->mdv->inbound, 0) << "exactly the flush size stays";
   // One more byte makes 1001, which is over the limit of 1000, so Add itself flushes. The group
   // receives all 1001 bytes and the record starts again from 0.
   rec.Add(0, kTrafficInbound, 1, group.get());
   EXPECT_EQ(group->GetStats()->mdv->inbound, 1001);
   EXPECT_EQ(rec.InboundBytes(), 0);
}

TEST_F(TavStatsTest, CountsGatheredWithoutAGroupAreDropped)
{
   TrafficStatsRecord rec;
   rec.Reset(0);
   rec.Add(0, kTrafficInbound, 500, nullptr);
   rec.Flush(nullptr);
   // The second flush has a group to give counts to, and shows that the 500 bytes were discarded
   // by the first one and not held back.
   rec.Flush(group.get());
   EXPECT_EQ(group->GetStats()->mdv->inbound, 0);
}

TEST_F(TavStatsTest, TrafficBeyondThirtyTwoBitsIsCountedWhole)
{
   // This is 3221225472, more than the 2147483647 a signed 32-bit integer can hold. Narrowing to
   // one on the way would give -1073741824.
   const uint64_t big = 3ull << 30;
   group->AddTraffic(0, kTrafficInbound, big, 1);
   EXPECT_EQ(group->GetStats()->mdv->inbound, static_cast<long>(big));
   EXPECT_EQ(server->GetStats()->mdv->inbound, static_cast<long>(big));
   EXPECT_EQ(group->InProgressDeltaBytes(), big);
}

TEST_F(TavStatsTest, ResetInProgressLeavesTheTotals)
{
   group->AddTraffic(0, kTrafficInbound, 100, 1);
   group->AddTraffic(0, kTrafficOutbound, 10, 1);
   group->ResetSyncTraffic();
   auto g = group->GetStats();
   EXPECT_EQ(g->mdvInProgress->inbound, 0);
   EXPECT_EQ(g->mdvInProgress->outbound, 0);
   EXPECT_EQ(g->mdvInProgress->inboundUncompressed.GetValue(), 0);
   EXPECT_EQ(g->mdv->inbound, 100);
   EXPECT_EQ(g->mdv->outbound, 10);
   EXPECT_EQ(group->InProgressDeltaBytes(), 0u);
}

TEST_F(TavStatsTest, ThroughputWaitsForAWholeSecond)
{
   const auto start = Kernix::System::GetUtcDateTime();
   Kernix::Ref<GroupStatsIntImpl> fresh(new GroupStatsIntImpl(kGroup, nullptr, start));
   fresh->UpdateCounter(kStatsMdvInbound, 1000);
   EXPECT_EQ(fresh->GetStats()->mdv->inboundTp.GetValue(), 0);
   // The start is moved back by ten seconds, so 1000 bytes give 1000 / 10 = 100 per second. The
   // group above is less than a second old and reports 0. A pause of a further whole second before
   // the read would lower the expected 100.
   Kernix::Ref<GroupStatsIntImpl> old(
      new GroupStatsIntImpl(kGroup, nullptr, Kernix::System::DateTime::FromUtcTime(start.GetUtcTime() - 10000000)));
   old->UpdateCounter(kStatsMdvInbound, 1000);
   EXPECT_EQ(old->GetStats()->mdv->inboundTp.GetValue(), 100);
}

TEST_F(TavStatsTest, TheServerChannelStartsWithTheFirstServerId)
{
   ServiceScope svc;
   // The replication manager reaches the server's statistics from below.
   Kernix::Ref<ServerStatsCounters> low = StatsEvents::ServerStats();
   // Both sides are brought to ServerStatsInt before the comparison, because pointers to different
   // bases of one object need not be equal.
   ASSERT_EQ(static_cast<void*>(dynamic_cast<ServerStatsInt*>(low.get())), static_cast<void*>(server.get()));
   low->SetServerId("server-a");
   // The second id changes the name ToString returns but opens no second channel, so the only
   // record still carries server-a.
   low->SetServerId("server-b");
   low->UpdateCounter(kStatsGroups, 2);
   EXPECT_EQ(low->GetStatsCopy()->numGroups, 2);
   EXPECT_EQ(server->ToString(), "server-b");
   std::vector<std::string> taken = svc.Take();
   ASSERT_EQ(taken.size(), 1u) << "one channel, one first record";
   EXPECT_NE(taken[0].find("\"serverID\":\"server-a\""), std::string::npos) << taken[0];
   EXPECT_NE(taken[0].find("\"numGroups\":"), std::string::npos);
}

TEST_F(TavStatsTest, TheGroupRecordHasItsTwentySixValues)
{
   ServiceScope svc;
   Kernix::Ref<GroupStatsIntImpl> g(new GroupStatsIntImpl(kGroup, nullptr, Kernix::System::GetUtcDateTime()));
   std::vector<std::string> taken = svc.Take();
   ASSERT_EQ(taken.size(), 1u);
   const std::string& json = taken[0];
   // 26 own entries, the added eventID and the three server entries.
   EXPECT_EQ(std::count(json.begin(), json.end(), ':'), 26 + 1 + 3) << json;
   // rfind with position 0 can match only at the very start, so this is a prefix test.
   EXPECT_EQ(json.rfind("{\"disksConfigured\":0,\"errorCount\":0,\"groupID\":\"stats-group-1\",", 0), 0u) << json;
}

TEST_F(TavStatsTest, HostStatisticsKeepErrorsAndSessionsAndWriteTheirRecord)
{
   ServiceScope svc;
   Kernix::Ref<HostStatsCounters> host = StatsEvents::MakeHostStats("host-7");
   ASSERT_TRUE(host);
   std::vector<std::string> taken = svc.Take();
   ASSERT_EQ(taken.size(), 1u) << "the channel's first record";
   EXPECT_EQ(taken[0].rfind("{\"hostErrorCount\":0,\"hostExtErrors\":0,\"hostID\":\"host-7\",\"hostInbound\":0,"
                            "\"hostInboundTp\":0,\"hostNumSessions\":0,\"hostOutbound\":0,\"hostOutboundTp\":0,"
                            "\"eventID\":\"tavServerStats\"",
                            0),
             0u)
      << taken[0];
   LogCapture log;
   host->UpdateCounter(kStatsErrors, 2);
   host->UpdateCounter(kStatsSessions, 3);
   // A host does not keep this field, so the value is dropped with a log line. The update still
   // looks for the host object, which is why three lookups are expected and not two.
   host->UpdateCounter(kStatsMdvInbound, 5);
   EXPECT_EQ(log.Count("Unknown field 0 for host stats"), 1u);
   // No host object is registered: every change looks for it, and says so.
   EXPECT_EQ(log.Count("ScheduleUpdate cannot find obj for Tav.Replica.Host.host-7"), 3u);
   auto s = host->GetStatsCopy();
   EXPECT_EQ(s->hostErrorCount, 2);
   EXPECT_EQ(s->numSessions, 3);
   EXPECT_EQ(s->stats->inbound, 0);
}

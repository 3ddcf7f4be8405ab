// The transport statistics provider's answers: machines named by world id,
// by packed uuid or by "*", the counters read and reset, malformed entities
// skipped, and the registry's replace and remove rules.
#include "server/transport/TavTransportStatsProvider.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "platform/kernix/Logger.h"
#include "shared/TavLogger.h"

#include "tests/support/TavTestSupport.h"

namespace {

using namespace TavTransport;
using Kernix::Ref;

const std::string& kRoot = TavTest::UseTempHostRoot();

// A workflow's statistics view with counters the test sets.
class FakeStats : public TransportStats {
public:
   explicit FakeStats(std::string key)
      : _key(std::move(key))
   {}
   const std::string& GetStatsKey() override { return _key; }
   uint64_t TakeStreamCounter0() override { return written.exchange(0); }
   uint64_t TakeStreamCounter1() override { return read.exchange(0); }
   uint64_t TakeGroupCounter0() override { return group[0].exchange(0); }
   uint64_t TakeGroupCounter1() override { return group[1].exchange(0); }
   uint64_t TakeGroupCounter2() override { return group[2].exchange(0); }
   uint64_t TakeGroupCounter3() override { return group[3].exchange(0); }

   std::atomic<uint64_t> written{0};
   std::atomic<uint64_t> read{0};
   std::atomic<uint64_t> group[4] = {};

private:
   std::string _key;
};

constexpr const char* kPackedA = "42 1c 3a 5e 00 11 22 33-44 55 66 77 88 99 aa bb";
constexpr const char* kUuidA = "421c3a5e-0011-2233-4455-66778899aabb";
constexpr const char* kPackedB = "50 00 00 00 00 00 00 00-00 00 00 00 00 00 00 01";
constexpr const char* kUuidB = "50000000-0000-0000-0000-000000000001";

class TavTransportStatsProviderTest : public TavTest::TempHostRootTest {
protected:
   void SetUp() override
   {
      TavTest::TempHostRootTest::SetUp();
      std::filesystem::create_directories(HostPath("/kvol"));
      std::ofstream(HostPath("/kvol/vms")) << "1001 " << kPackedA << "\n2002 " << kPackedB << "\n";
      TavTransportStatsProvider::Register("g-a", _a);
      TavTransportStatsProvider::Register("g-b", _b);
   }
   void TearDown() override
   {
      TavTransportStatsProvider::Unregister("g-a", _a.get());
      TavTransportStatsProvider::Unregister("g-b", _b.get());
      std::filesystem::remove(HostPath("/kvol/vms"));
   }

   static void AddEntity(Stats::Request& request, const std::string* vm, std::vector<uint64_t> stats)
   {
      auto* e = request.add_entities();
      auto* a = e->add_attrvalues();
      if (vm == nullptr) {
         a->set_wldvalue(true);
      } else {
         a->set_strvalue(*vm);
      }
      for (uint64_t id : stats) {
         e->add_countervalues()->set_statid(id);
      }
   }

   Stats::Response Query(const Stats::Request& request)
   {
      Stats::Response response;
      _provider->ProcessVmStatsQuery(request, response);
      return response;
   }

   Ref<TavTransportStatsProvider> _provider{new TavTransportStatsProvider()};
   Ref<FakeStats> _a{new FakeStats(kUuidA)};
   Ref<FakeStats> _b{new FakeStats(kUuidB)};
};

TEST_F(TavTransportStatsProviderTest, AWildcardAnswersEveryRunningMachineByWorldId)
{
   _a->read = 4096;
   _a->written = 2048;
   _a->group[2] = 7;
   Stats::Request request;
   AddEntity(request, nullptr, {0, 1, 4, 9});
   Stats::Response response = Query(request);
   ASSERT_EQ(response.entities_size(), 2);
   std::map<uint64_t, int> byWorld;
   for (int i = 0; i < response.entities_size(); ++i) {
      const auto& e = response.entities(i);
      ASSERT_EQ(e.attrvalues_size(), 1);
      EXPECT_EQ(e.attrvalues(0).scheme(), "wid");
      byWorld[e.attrvalues(0).intvalue()] = i;
   }
   ASSERT_EQ(byWorld.count(1001), 1u);
   ASSERT_EQ(byWorld.count(2002), 1u);
   const auto& a = response.entities(byWorld[1001]);
   ASSERT_EQ(a.countervalues_size(), 3);         // statId 9 is not one of ours
   EXPECT_EQ(a.countervalues(0).intvalue(), 4u); // KiB read
   EXPECT_EQ(a.countervalues(1).intvalue(), 2u); // KiB written
   EXPECT_EQ(a.countervalues(2).intvalue(), 7u);
}

TEST_F(TavTransportStatsProviderTest, ACounterReadTwiceGivesOnlyWhatCameInBetween)
{
   std::string wid = "1001";
   Stats::Request request;
   AddEntity(request, &wid, {2});
   _a->group[0] = 5;
   Stats::Response first = Query(request);
   ASSERT_EQ(first.entities_size(), 1);
   EXPECT_EQ(first.entities(0).attrvalues(0).intvalue(), 1001u);
   EXPECT_EQ(first.entities(0).countervalues(0).intvalue(), 5u);
   _a->group[0] += 3;
   Stats::Response second = Query(request);
   ASSERT_EQ(second.entities_size(), 1);
   EXPECT_EQ(second.entities(0).countervalues(0).intvalue(), 3u);
}

TEST_F(TavTransportStatsProviderTest, MachinesAreNamedByPackedUuidAndUnknownOrMalformedOnesAreSkipped)
{
   std::string packed = kPackedB;
   std::string unknown = "3003";
   std::string notANumber = "abc";
   std::string outOfRange = "99999999999";
   Stats::Request request;
   AddEntity(request, &packed, {3});
   AddEntity(request, &unknown, {3});
   AddEntity(request, &notANumber, {3});
   AddEntity(request, &outOfRange, {3});
   auto* two = request.add_entities(); // two attribute values
   two->add_attrvalues()->set_wldvalue(true);
   two->add_attrvalues()->set_wldvalue(true);
   request.add_entities()->add_attrvalues()->set_intvalue(5); // neither wildcard nor text
   Stats::Response response = Query(request);
   ASSERT_EQ(response.entities_size(), 1);
   EXPECT_EQ(response.entities(0).countervalues(0).statid(), 3u);
}

TEST_F(TavTransportStatsProviderTest, UnregisteringAReplacedViewKeepsTheNewerOne)
{
   Ref<FakeStats> newer(new FakeStats(kUuidA));
   TavTransportStatsProvider::Register("g-a", newer);
   TavTransportStatsProvider::Unregister("g-a", _a.get());
   EXPECT_TRUE(TavTransportStatsProvider::IsRegistered("g-a"));
   TavTransportStatsProvider::Unregister("g-a", newer.get());
   EXPECT_FALSE(TavTransportStatsProvider::IsRegistered("g-a"));
}

TEST(TavTransportStatsProviderStartTest, WithoutItsConfigurationFileItDoesNotStartAndSaysSoOnStatsLog)
{
   std::mutex lock;
   std::vector<std::string> statsLog;
   const auto sink = Kernix::Service::LogManager::sInstance->AddSink([&](const Kernix::Service::LogRecord& r) {
      if (r.logger == TavLogger::StatsLogLog()) {
         std::lock_guard<std::mutex> g(lock);
         statsLog.emplace_back(r.text);
      }
   });
   EXPECT_FALSE(TavTransportStatsProvider::Start());
   Kernix::Service::LogManager::sInstance->RemoveSink(sink);
   EXPECT_EQ(TavTransportStatsProvider::Get(), nullptr);
   std::lock_guard<std::mutex> g(lock);
   auto has = [&](const std::string& text) {
      return std::any_of(statsLog.begin(), statsLog.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
   };
   EXPECT_TRUE(has("Starting up tav transport stats provider"));
   EXPECT_TRUE(has("Failed to init TAV transport stats provider"));
}

} // namespace

// The policy-engine statistics provider: every requested counter gets its
// own entity with the group count; it starts only with its configuration.

#include "server/policyEngine/PeStatsProvider.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "shared/HostLayout.h"
#include "tests/support/TavTestSupport.h"

namespace {

using namespace Tav::PolicyEngine;

const std::string& kRoot = TavTest::UseTempHostRoot();

Stats::Request RequestOf(const std::vector<std::vector<uint64_t>>& entities)
{
   Stats::Request request;
   for (const auto& counters : entities) {
      auto* e = request.add_entities();
      e->add_attrvalues()->set_strvalue("ignored");
      for (uint64_t id : counters) {
         e->add_countervalues()->set_statid(id);
      }
   }
   return request;
}

TEST(PeStatsProviderTest, EveryRequestedCounterGetsItsOwnEntityWithTheGroupCount)
{
   Kernix::Ref<PeStatsProvider> provider(new PeStatsProvider());
   Stats::Response before;
   provider->ProcessRequest(RequestOf({{4}}), before);
   ASSERT_EQ(1, before.entities_size());
   EXPECT_EQ(0u, before.entities(0).countervalues(0).intvalue()); // no group yet

   provider->SetGroupCount(7);
   Stats::Response response;
   provider->ProcessRequest(RequestOf({{1, 2}, {3, 4, 5}}), response);
   ASSERT_EQ(5, response.entities_size());
   for (int i = 0; i < 5; ++i) {
      const auto& e = response.entities(i);
      ASSERT_EQ(1, e.countervalues_size());
      EXPECT_EQ(static_cast<uint64_t>(i + 1), e.countervalues(0).statid());
      EXPECT_TRUE(e.countervalues(0).has_intvalue());
      EXPECT_EQ(7u, e.countervalues(0).intvalue());
      EXPECT_EQ(0, e.attrvalues_size());
   }

   Stats::Response empty;
   provider->ProcessRequest(RequestOf({{}, {}}), empty);
   EXPECT_EQ(0, empty.entities_size());
}

TEST(PeStatsProviderTest, StartsOnlyWithItsConfiguration)
{
   const std::string conf = TavShared::HostLayout::Resolve("/etc/korvan/stats.d/peStatsProvider.conf");
   std::filesystem::remove(conf);
   EXPECT_FALSE(PeStatsProvider::Start());
   EXPECT_EQ(nullptr, PeStatsProvider::Get());

   std::filesystem::create_directories(std::filesystem::path(conf).parent_path());
   std::ofstream(conf) << "<config><connection><identifier>" << kRoot
                       << "/pe-stats.pipe</identifier></connection><statDefs><a><statId>0</statId><name>groups</name>"
                          "<rollup>latest</rollup><unit>number</unit><valueType>absolute</valueType><transform>none"
                          "</transform></a></statDefs></config>";
   ASSERT_TRUE(PeStatsProvider::Start());
   PeStatsProvider* first = PeStatsProvider::Get();
   ASSERT_NE(nullptr, first);
   ASSERT_TRUE(PeStatsProvider::Start());
   EXPECT_EQ(first, PeStatsProvider::Get());
   std::filesystem::remove(conf);
}

} // namespace

// Retention: which completed instances a policy keeps. Instances are given
// newest first with their start times; the tables name the kept positions.
#include <gtest/gtest.h>

#include "server/image/InstanceMgmt.h"
#include "tests/support/TavTestSupport.h"
#include "server/storage/GroupState.h"
#include "types/TavReplica.h"

using namespace TavServer;
using namespace TavServer::InstanceMgmt;

namespace {

RetentionPolicyRef Policy(std::vector<std::pair<int, int>> tiers, bool independent = false)
{
   RetentionPolicyRef p = independent ? RetentionPolicyRef(new Tav::Replica::IndependentRetentionPolicy())
                                      : RetentionPolicyRef(new Tav::Replica::RetentionPolicy());
   p->tiers = new Zulat::DataArray<Tav::Replica::RetentionPolicy::Tier>();
   for (auto [g, n] : tiers) {
      Kernix::Ref<Tav::Replica::RetentionPolicy::Tier> t(new Tav::Replica::RetentionPolicy::Tier());
      t->granularityMinutes = g;
      t->numSlots = n;
      p->tiers->push_back(t);
   }
   return p;
}

// Start times in seconds, newest first; keys count down so the newest has
// the largest key.
RetentionList Instances(const std::vector<int64_t>& starts, const std::set<size_t>& pinned = {})
{
   RetentionList out;
   for (size_t i = 0; i < starts.size(); ++i) {
      RetentionInstance r;
      r.groupInstanceKey = DbKey(static_cast<int64_t>(1000 - i));
      r.startTime = Timestamp(starts[i], 0);
      r.isPinned = pinned.count(i) > 0;
      out.push_back(r);
   }
   return out;
}

std::vector<size_t> Kept(const RetentionList& all, const RetentionList& kept)
{
   std::vector<size_t> out;
   for (const RetentionInstance& k : kept) {
      for (size_t i = 0; i < all.size(); ++i) {
         if (all[i].groupInstanceKey == k.groupInstanceKey) {
            out.push_back(i);
         }
      }
   }
   return out;
}

constexpr int64_t kH = 3600;
constexpr int64_t k1020 = 1700000000 / kH * kH + 20 * 60; // 10:20 of some hour "10"

TEST(RetentionTest, TierTable)
{
   Kernix::Ref<GroupState> group(new GroupState(Tav_UUID{}));
   struct Case {
      const char* name;
      RetentionPolicyRef policy;
      std::vector<int64_t> starts;
      std::set<size_t> pinned;
      std::optional<size_t> image;
      std::vector<size_t> kept;
   };
   std::vector<int64_t> ten;
   for (int i = 0; i < 10; ++i) {
      ten.push_back(k1020 - 60 * i);
   }
   const Case cases[] = {
      {"one instance, any policy", Policy({{0, 0}}), {k1020}, {}, {}, {0}},
      {"no policy", nullptr, ten, {}, {}, {0}},
      {"no tiers", Policy({}), ten, {}, {}, {0}},
      {"granularity 0, 3 slots", Policy({{0, 3}}), ten, {}, {}, {0, 1, 2, 3}},
      {"independent keeps all", Policy({{0, 1}}, true), ten, {}, {}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"pinned are kept", nullptr, ten, {4, 7}, {}, {0, 4, 7}},
      {"failover image pins it and the older ones", nullptr, ten, {}, size_t(2), {0, 2, 3, 4, 5, 6, 7, 8, 9}},
      // Hourly: 10:20 newest; 10:10, 10:00 this hour; 09:30; none in 08;
      // 07:50, 07:10. The first pass keeps the oldest at or after 10:00.
      {"hourly, 3 slots, an empty hour uses a slot",
       Policy({{60, 3}}),
       {k1020, k1020 - 600, k1020 - 1200, k1020 - kH + 600, k1020 - 2 * kH - 1800, k1020 - 3 * kH - 600},
       {},
       {},
       {0, 2, 3}},
      {"hourly, the current hour without an instance is not counted",
       Policy({{60, 2}}),
       {k1020, k1020 - kH, k1020 - 2 * kH},
       {},
       {},
       {0, 1, 2}},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      group->SetImageKey(c.image ? DbKey(static_cast<int64_t>(1000 - *c.image)) : DbKey());
      RetentionList all = Instances(c.starts, c.pinned);
      RetentionList keep, stale;
      ASSERT_OK(PruneCheck(*group, all, c.policy, false, keep, stale));
      EXPECT_EQ(Kept(all, keep), c.kept);
      EXPECT_EQ(keep.size() + stale.size(), all.size());
   }
}

TEST(RetentionTest, HourlyTierKeepsOnePerHourWalkingBack)
{
   Kernix::Ref<GroupState> group(new GroupState(Tav_UUID{}));
   // One instance every 10 minutes for 5 hours, newest at 10:20.
   std::vector<int64_t> starts;
   for (int i = 0; i < 31; ++i) {
      starts.push_back(k1020 - 600 * i);
   }
   RetentionList all = Instances(starts);
   std::vector<bool> keep(all.size(), false);
   ApplyRetentionPolicy(*group, all, Policy({{60, 4}}), keep);
   std::vector<size_t> kept;
   for (size_t i = 0; i < keep.size(); ++i) {
      if (keep[i]) {
         kept.push_back(i);
      }
   }
   // 10:00 (index 2), 09:00 (8), 08:00 (14), 07:00 (20).
   EXPECT_EQ(kept, (std::vector<size_t>{2, 8, 14, 20}));
}

} // namespace

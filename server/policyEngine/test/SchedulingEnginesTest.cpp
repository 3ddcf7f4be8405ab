// The estimators, the naive engine's boundary, the genetic engine's horizon
// and clamp, and the hybrid engine's choice by group count.

#include "server/policyEngine/Estimator.h"
#include "server/policyEngine/ReplicationPolicyEngineFactory.h"
#include "server/policyEngine/ReplicationPolicyEngineGAImpl.h"
#include "server/policyEngine/ReplicationPolicyEngineHybridImpl.h"
#include "server/policyEngine/ReplicationPolicyEngineNaiveImpl.h"
#include "server/policyEngine/test/SchedulerTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace Tav::PolicyEngine;

using SchedulerTest::Group;

// The values go in through scaled alone and are then read from max as well, so the scaling
// estimator has to pass each one on to the estimator it was built from.
TEST(EstimatorTest, MaximumOfTheLastFiveScaled)
{
   Kernix::Ref<Estimator> max = CreateMaximumEstimator(5);
   Kernix::Ref<Estimator> scaled = CreateScaleEstimator(max, 1.2);
   // Without a value the maximum is minus infinity, and scaling that by 1.2 changes nothing.
   EXPECT_EQ(-std::numeric_limits<double>::infinity(), max->GetEstimate());
   EXPECT_EQ(-std::numeric_limits<double>::infinity(), scaled->GetEstimate());
   for (double v : {40.0, 10.0, 20.0, 30.0, 25.0, 15.0}) {
      // Six values pass through a window of five, so 10, 20, 30, 25 and 15 remain: the maximum is
      // 30, and 30 x 1.2 = 36.
      scaled->AddValue(v);
   }
   // 40, the oldest, has left the window.
   EXPECT_DOUBLE_EQ(30, max->GetEstimate());
   EXPECT_DOUBLE_EQ(36, scaled->GetEstimate());
}

TEST(EstimatorTest, MaximumKeepsAnOldestNaNOnlyWhileNothingComparesGreater)
{
   // No number compares greater than NaN, so while a NaN is the oldest value in the window it
   // stays the maximum, even beside the 5.
   Kernix::Ref<Estimator> max = CreateMaximumEstimator(3);
   max->AddValue(std::nan(""));
   EXPECT_TRUE(std::isnan(max->GetEstimate()));
   max->AddValue(5);
   EXPECT_TRUE(std::isnan(max->GetEstimate()));
   max->AddValue(std::nan(""));
   // The window is now 5, NaN, 7. The 5 is the oldest, the NaN in the middle does not compare
   // greater and is passed over, and 7 wins.
   max->AddValue(7); // the first NaN leaves
   EXPECT_DOUBLE_EQ(7, max->GetEstimate());
}

TEST(EstimatorTest, ExponentialDecay)
{
   // The first value is taken whole; each later one is mixed half and half with the estimate: (8 +
   // 4) / 2 = 6, then (6 + 10) / 2 = 8.
   Kernix::Ref<Estimator> e = CreateExponentialDecayEstimator(0.5);
   EXPECT_TRUE(std::isnan(e->GetEstimate()));
   const double table[][2] = {{8, 8}, {4, 6}, {10, 8}};
   for (const auto& row : table) {
      e->AddValue(row[0]);
      EXPECT_DOUBLE_EQ(row[1], e->GetEstimate()) << "after " << row[0];
   }
   // A NaN takes over the estimate at once. The next number must replace it rather than be mixed
   // in, or the estimate would stay NaN for good.
   e->AddValue(std::nan(""));
   EXPECT_TRUE(std::isnan(e->GetEstimate()));
   e->AddValue(3); // taken as it is after a NaN
   EXPECT_DOUBLE_EQ(3, e->GetEstimate());
}

TEST(PolicyEnginesTest, AlgorithmNames)
{
   // 0 is the number for an unknown name, so it has no name of its own. Names match exactly, case
   // included.
   EXPECT_EQ("naive", AlgorithmToString(1));
   EXPECT_EQ("genetic", AlgorithmToString(2));
   EXPECT_EQ("hybrid", AlgorithmToString(3));
   EXPECT_EQ("unknown", AlgorithmToString(0));
   EXPECT_EQ("unknown", AlgorithmToString(4));
   EXPECT_EQ(1u, AlgorithmFromString("naive"));
   EXPECT_EQ(2u, AlgorithmFromString("genetic"));
   EXPECT_EQ(3u, AlgorithmFromString("hybrid"));
   EXPECT_EQ(0u, AlgorithmFromString("Hybrid"));
   EXPECT_EQ(0u, AlgorithmFromString(""));
}

TEST(PolicyEnginesTest, EveryEngineGivesAnEmptyScheduleForNoGroup)
{
   auto log = SchedulerTest::Channel();
   for (uint32_t algorithm : {1u, 2u, 3u}) {
      // Each engine is made through the factory, so this also shows that 1, 2 and 3 all give a
      // usable engine.
      Kernix::Ref<ReplicationPolicyEngine> engine = CreateReplicationPolicyEngine(algorithm, log, 20000);
      Kernix::Ref<ReplicationSchedule> s = engine->ComputeSchedule(1234, {});
      ASSERT_TRUE(s);
      EXPECT_TRUE(s->_entries.empty());
      // Even an empty schedule carries the time it was computed for.
      EXPECT_EQ(1234u, s->time);
   }
}

// A start is the last start plus the RPO less the duration, but never before now. A start that
// falls exactly on now is planned like an overdue one and warned about too.
TEST(PolicyEnginesTest, NaiveStartsAsLateAsTheRpoAllowsAndAtOnceWhenOverdue)
{
   auto log = SchedulerTest::Channel();
   SchedulerTest::LogCapture capture;
   ReplicationPolicyEngineNaiveImpl engine(log, 20000);
   const uint32_t now = 1000;
   std::vector<GroupSchedulingState> groups = {
      Group("a-late", 600, 900, 50),                                        // 600 + 900 - 50 = 1450
      Group("b-boundary", 150, 900, 50),                                    // exactly now
      Group("c-overdue", 60, 800, 20),                                      // 840 < now
      Group("d-running", 60, 800, 20, true), Group("e-soon", 200, 900, 10), // 1090
   };
   Kernix::Ref<ReplicationSchedule> s = engine.ComputeSchedule(now, groups);
   ASSERT_EQ(4u, s->_entries.size());
   EXPECT_EQ(now, s->time);
   // Starts are looked up by group, because the order of two groups at the same time is left open.
   // The running group is checked with count(), since at[] would insert it.
   std::map<std::string, int32_t> at;
   for (size_t i = 0; i < s->_entries.size(); ++i) {
      at[s->_entries[i].groupId] = s->_entries[i].time;
      if (i > 0) {
         EXPECT_LE(s->_entries[i - 1].time, s->_entries[i].time);
      }
   }
   EXPECT_EQ(1450, at["a-late"]);
   EXPECT_EQ(1000, at["b-boundary"]);
   EXPECT_EQ(1000, at["c-overdue"]);
   EXPECT_EQ(1090, at["e-soon"]);
   EXPECT_EQ(0u, at.count("d-running"));
   EXPECT_EQ(1u, capture.Count("ReplicationPolicyEngineNaiveImpl: Group b-boundary might miss its RPO!"));
   EXPECT_EQ(1u, capture.Count("ReplicationPolicyEngineNaiveImpl: Group c-overdue might miss its RPO!"));
   EXPECT_EQ(0u, capture.Count("Group a-late might miss"));
}

// The values fit twice the sum of RPO and duration, with a floor of 60 s: 2 x (3600 + 100) = 7400,
// while 2 x (10 + 5) = 30 is raised to 60. A group in progress counts as well, and no group gives
// the floor.
TEST(PolicyEnginesTest, GeneticHorizon)
{
   EXPECT_EQ(60, ReplicationPolicyEngineGAImpl::Horizon({Group("a", 10, 0, 5)}));
   EXPECT_EQ(7400, ReplicationPolicyEngineGAImpl::Horizon({Group("a", 3600, 0, 100)}));
   EXPECT_EQ(7400, ReplicationPolicyEngineGAImpl::Horizon({Group("a", 10, 0, 5), Group("b", 3600, 0, 100, true)}));
   EXPECT_EQ(60, ReplicationPolicyEngineGAImpl::Horizon({}));
}

TEST(PolicyEnginesTest, HybridChoosesByGroupCount)
{
   // The genetic engine serves 2 to 49 groups; the rows stand on both sides of each limit.
   const std::pair<size_t, bool> table[] = {{0, false}, {1, false}, {2, true}, {49, true}, {50, false}, {200, false}};
   for (const auto& [n, genetic] : table) {
      EXPECT_EQ(genetic, ReplicationPolicyEngineHybridImpl::UsesGenetic(n)) << n << " groups";
   }
}

// The naive engine plans one start per idle group; the genetic one plans
// every start within its horizon. Two groups with short RPOs show which one
// ran behind the hybrid engine.
TEST(PolicyEnginesTest, HybridDelegatesOneGroupToNaiveAndTwoToGenetic)
{
   auto log = SchedulerTest::Channel();
   ReplicationPolicyEngineHybridImpl hybrid(log, 20000);
   const uint32_t now = 5000;
   // The latest start would be 4940 + 60 - 5 = 4995, already past, so the replica is planned for
   // now.
   auto one = hybrid.ComputeSchedule(now, {Group("a", 60, now - 60, 5)});
   ASSERT_EQ(1u, one->_entries.size());
   EXPECT_EQ(static_cast<int32_t>(now), one->_entries[0].time);

   std::vector<GroupSchedulingState> fifty;
   for (int i = 0; i < 50; ++i) {
      fifty.push_back(Group(std::string("g").append(std::to_string(100 + i)), 60, now - 60, 5));
   }
   EXPECT_EQ(50u, hybrid.ComputeSchedule(now, fifty)->_entries.size()); // one start each: naive

   // The naive engine would give two entries here, so four or more can only come from the genetic
   // one.
   auto two = hybrid.ComputeSchedule(now, {Group("a", 60, now - 60, 5), Group("b", 60, now - 30, 5)});
   // Horizon 130 s: each group needs a replica about every minute.
   EXPECT_GE(two->_entries.size(), 4u);
   for (const ScheduleEntry& e : two->_entries) {
      EXPECT_GE(e.time, static_cast<int32_t>(now));
      EXPECT_LT(e.time, static_cast<int32_t>(now + 130));
   }
}

TEST(PolicyEnginesTest, GeneticClampsBandwidthToTheMaximumWithoutTouchingTheInput)
{
   auto log = SchedulerTest::Channel();
   SchedulerTest::LogCapture capture;
   // The group's 500 is above the engine's maximum of 10 and is cut to 10 for the planning only:
   // the caller's state still reads 500 afterwards.
   ReplicationPolicyEngineGAImpl engine(log, 10);
   std::vector<GroupSchedulingState> groups = {Group("a", 60, 0, 5, false, 500)};
   auto s = engine.ComputeSchedule(60, groups);
   EXPECT_FALSE(s->_entries.empty());
   EXPECT_EQ(500, groups[0].estimatedBandwidth);
   // At exactly the maximum the naive plan already stays within it: no
   // search runs.
   EXPECT_EQ(0u, capture.Count("GARunner: Running the algorithm with bandwidthScale"));
   EXPECT_EQ(1u, capture.Count("GARunner: The naive plan needs no search. Max bandwidth used: 10.00"));
}

TEST(PolicyEnginesDeathTest, AScheduleOutOfTimeOrderIsNeverBuilt)
{
   ::testing::FLAGS_gtest_death_test_style = "threadsafe";
   // The constructor itself checks the order and ends the process, naming the two times that
   // clash. Equal times are in order.
   EXPECT_DEATH(ReplicationSchedule({{20, "a"}, {10, "b"}}, 5), "values are 20 and 10");
   ReplicationSchedule equal({{10, "a"}, {10, "b"}, {11, "c"}}, 5);
   EXPECT_EQ(3u, equal._entries.size());
}

} // namespace

// The genetic scheduling algorithm: every operator keeps the start-list
// invariants and the cached fitness equals a fresh computation; the same
// inputs give the same schedule.

#include "server/policyEngine/GARunner.h"
#include "server/policyEngine/GaSolution.h"
#include "server/policyEngine/ReplicationPolicyEngineGAImpl.h"
#include "server/policyEngine/test/SchedulerTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

using namespace Tav::PolicyEngine;

using SchedulerTest::Group;

// Now is 10000; a mix of tight and loose RPOs, one group running past now
// and one whose running replica ended before now.
std::vector<GroupSchedulingState> MixedGroups()
{
   return {
      Group("g0", 300, 9800, 40, false, 5),  Group("g1", 120, 9990, 30, true, 12),
      Group("g2", 900, 9000, 100, false, 3), Group("g3", 60, 9900, 25, true, 8), // ended at -75
      Group("g4", 100, 9950, 60, false, 20),                                     // RPO below twice the duration
   };
}

::testing::AssertionResult KeepsInvariants(const GASolution& s)
{
   const GaProblem& p = *s.GetProblem();
   for (int32_t g = 0; g < p.n; ++g) {
      const GaProblem::Group& grp = p.groups[g];
      const auto& list = s.GetStarts(g);
      for (size_t i = 0; i < list.size(); ++i) {
         if (list[i] < 0) {
            return ::testing::AssertionFailure() << "group " << g << " start " << list[i] << " below 0";
         }
         if (list[i] + grp.d >= static_cast<int32_t>(p.horizon)) {
            return ::testing::AssertionFailure() << "group " << g << " start " << list[i] << " ends past H";
         }
         if (i == 0 && grp.inProgress && list[i] <= grp.RunningEnd()) {
            return ::testing::AssertionFailure() << "group " << g << " overlaps its running replica";
         }
         if (i > 0 && list[i] < list[i - 1] + grp.d + 1) {
            return ::testing::AssertionFailure() << "group " << g << " starts " << list[i - 1] << ", " << list[i];
         }
      }
   }
   return ::testing::AssertionSuccess();
}

std::vector<GASolution::Starts> StartsOf(const GASolution& s)
{
   std::vector<GASolution::Starts> out;
   for (int32_t g = 0; g < s.GetProblem()->n; ++g) {
      out.push_back(s.GetStarts(g));
   }
   return out;
}

// The incrementally updated figures equal those of a solution computed from
// scratch from the same lists.
void ExpectFreshFitness(GaProblem& p, const GASolution& s)
{
   Kernix::Ref<GASolution> fresh = GASolution::CreateFrom(&p, StartsOf(s));
   EXPECT_NEAR(fresh->GetPeakBandwidth(), s.GetPeakBandwidth(), 1e-9);
   EXPECT_NEAR(fresh->GetPenaltySum(), s.GetPenaltySum(), 1e-9 * (1 + fresh->GetPenaltySum()));
   EXPECT_NEAR(fresh->GetFitness(), s.GetFitness(), 1e-9 * fresh->GetFitness());
}

TEST(GARunnerTest, RandomSolutionsKeepTheInvariantsAndTheirGaps)
{
   GaProblem p(MixedGroups(), 10000, 2000, 20000, 0.5 / 20000);
   for (int i = 0; i < 200; ++i) {
      Kernix::Ref<GASolution> s = GASolution::CreateRandom(&p);
      ASSERT_TRUE(KeepsInvariants(*s));
      for (int32_t g = 0; g < p.n; ++g) {
         const GaProblem::Group& grp = p.groups[g];
         const int32_t maxGap = std::max(grp.rpo - grp.d, grp.d);
         int32_t prev = grp.last;
         for (int32_t start : s->GetStarts(g)) {
            // A gap is at most maxGap, or d + 1 where it was pushed apart; a
            // first start before now is moved up to 0.
            if (!(prev == grp.last && start == 0)) {
               EXPECT_LE(start - prev, std::max(maxGap, grp.d + 1)) << "group " << g;
            }
            prev = start;
         }
      }
   }
}

void OperatorsKeepInvariants(GaProblem& p)
{
   std::vector<Kernix::Ref<GASolution>> pool;
   for (int i = 0; i < 8; ++i) {
      pool.push_back(GASolution::CreateRandom(&p));
   }
   pool.push_back(GASolution::CreateEmpty(&p));
   int changed[GASolution::MUTATION_KINDS] = {};
   for (int round = 0; round < 60; ++round) {
      for (int kind = 0; kind < GASolution::MUTATION_KINDS; ++kind) {
         for (int32_t g = 0; g < p.n; ++g) {
            SCOPED_TRACE(::testing::Message() << "round " << round << " kind " << kind << " group " << g);
            Kernix::Ref<GASolution>& parent = pool[(round + kind + g) % pool.size()];
            const auto before = StartsOf(*parent);
            Kernix::Ref<GASolution> child = parent->Mutate(kind, g);
            EXPECT_EQ(before, StartsOf(*parent)) << "the parent changed";
            if (!child) {
               continue;
            }
            ++changed[kind];
            EXPECT_NE(before, StartsOf(*child));
            ASSERT_TRUE(KeepsInvariants(*child));
            ExpectFreshFitness(p, *child);
            parent = child;
         }
      }
      Kernix::Ref<GASolution> cross = pool[round % pool.size()]->Crossover(*pool[(round + 3) % pool.size()]);
      ASSERT_TRUE(KeepsInvariants(*cross));
      ExpectFreshFitness(p, *cross);
      pool[(round + 5) % pool.size()] = cross;
   }
   for (int kind = 0; kind < GASolution::MUTATION_KINDS; ++kind) {
      EXPECT_GT(changed[kind], 0) << "kind " << kind << " never changed anything";
   }
   Kernix::Ref<GASolution> pruned = pool[0]->PrunedCopy();
   ASSERT_TRUE(KeepsInvariants(*pruned));
   ExpectFreshFitness(p, *pruned);
}

TEST(GARunnerTest, EveryOperatorKeepsTheInvariantsAndTheCachedFitness)
{
   GaProblem p(MixedGroups(), 10000, 2000, 20000, 0.01);
   OperatorsKeepInvariants(p);
}

// A horizon of 60 s has fewer seconds than buckets: some buckets are empty.
TEST(GARunnerTest, OperatorsKeepTheCachedFitnessOnAShortHorizon)
{
   GaProblem p({Group("a", 10, 9995, 3, true, 2), Group("b", 12, 9990, 2, false, 5), Group("c", 20, 9999, 4, false, 1)},
               10000, 60, 20000, 0.01);
   OperatorsKeepInvariants(p);
}

TEST(GARunnerTest, SingleGroupShiftLeftNeverChangesAnything)
{
   GaProblem p({Group("only", 120, 9990, 30, true, 12)}, 10000, 300, 20000, 0.01);
   for (int i = 0; i < 50; ++i) {
      Kernix::Ref<GASolution> s = GASolution::CreateRandom(&p);
      EXPECT_FALSE(s->Mutate(GASolution::SHIFT_LEFT, 0));
   }
}

TEST(GARunnerTest, AnEmptySolutionPaysForTheClosingStart)
{
   // No replica: the group's deadline (-60 + 100 = 40) is overshot by the
   // closing start H - d = 270, ending at 300.
   GaProblem p({Group("g", 100, 9940, 30, false, 1)}, 10000, 300, 20000, 0.01);
   Kernix::Ref<GASolution> empty = GASolution::CreateEmpty(&p);
   EXPECT_DOUBLE_EQ(260, empty->GetPenaltySum());
   EXPECT_DOUBLE_EQ(0, empty->GetPeakBandwidth());
}

TEST(GARunnerTest, SameInputsGiveTheSameSchedule)
{
   auto log = SchedulerTest::Channel();
   std::vector<GroupSchedulingState> groups = {Group("a", 120, 9900, 20, false, 4), Group("b", 90, 9950, 15, true, 6),
                                               Group("c", 300, 9800, 40, false, 2)};
   GARunner first(log);
   GARunner second(log);
   auto s1 = first.Run(groups, 10000, 700, 8);
   auto s2 = second.Run(groups, 10000, 700, 8);
   auto s3 = first.Run(groups, 10000, 700, 8); // nothing of a run survives into the next
   ASSERT_FALSE(s1->_entries.empty());
   ASSERT_EQ(s1->_entries.size(), s2->_entries.size());
   ASSERT_EQ(s1->_entries.size(), s3->_entries.size());
   for (size_t i = 0; i < s1->_entries.size(); ++i) {
      EXPECT_EQ(s1->_entries[i].time, s2->_entries[i].time);
      EXPECT_EQ(s1->_entries[i].groupId, s2->_entries[i].groupId);
      EXPECT_EQ(s1->_entries[i].time, s3->_entries[i].time);
   }
   // Every planned start of every group, each ending before the horizon.
   for (const ScheduleEntry& e : s1->_entries) {
      EXPECT_GE(e.time, 10000);
      int32_t d = e.groupId == "a" ? 20 : e.groupId == "b" ? 15 : 40;
      EXPECT_LT(e.time - 10000 + d, 700);
   }
}

TEST(GARunnerTest, WithinTheMaximumAtOnceRunsOneSubproblem)
{
   auto log = SchedulerTest::Channel();
   GARunner runner(log);
   // As late as their RPOs allow both would run at once (8 MB/s, over the
   // 7 allowed); a light weight of bandwidth already staggers them.
   auto s = runner.Run({Group("a", 300, 9900, 20, false, 4), Group("b", 300, 9900, 20, false, 4)}, 10000, 640, 7);
   EXPECT_EQ(1, runner.GetLastSubproblemCount());
   EXPECT_FALSE(s->_entries.empty());
   auto empty = runner.Run({}, 77, 60, 20000);
   EXPECT_TRUE(empty->_entries.empty());
   EXPECT_EQ(77u, empty->time);
}

// Within the maximum the naive plan misses only what no plan can avoid: the
// run takes it, every start of its horizon, without searching.
TEST(GARunnerTest, ANaivePlanWithinTheMaximumNeedsNoSearch)
{
   auto log = SchedulerTest::Channel();
   SchedulerTest::LogCapture capture;
   GARunner runner(log);
   // a: deadline 20, so at once and then every 100 s; b: running until 10,
   // deadline 80, so every 70 s from 30.
   auto s = runner.Run({Group("a", 120, 9900, 20, false, 4), Group("b", 120, 9960, 50, true, 4)}, 10000, 400, 20000);
   EXPECT_EQ(0, runner.GetLastSubproblemCount());
   std::vector<std::pair<int32_t, std::string>> got;
   for (const ScheduleEntry& e : s->_entries) {
      got.emplace_back(e.time - 10000, e.groupId);
   }
   std::sort(got.begin(), got.end()); // equal times come in no particular order
   const std::vector<std::pair<int32_t, std::string>> want = {
      {0, "a"}, {30, "b"}, {100, "a"}, {100, "b"}, {170, "b"}, {200, "a"}, {240, "b"}, {300, "a"}, {310, "b"}};
   EXPECT_EQ(want, got);
   EXPECT_EQ(1u, capture.Count("GARunner: The naive plan needs no search. Max bandwidth used: 8.00"));
   EXPECT_EQ(0u, capture.Count("GARunner: Subproblem finished"));
}

// What a plan is judged by: replicas late or missing, and starts over the
// maximum (the running replicas count towards it).
TEST(GARunnerTest, MissesCountLateAndAbsentReplicasAndStartsOverTheMaximum)
{
   // Deadline 40, then every 100 s; H = 300.
   GaProblem one({Group("g", 100, 9940, 30, false, 6)}, 10000, 300, 10, 0.01);
   struct Case {
      GASolution::Starts starts;
      int rpo;
   } cases[] = {
      {{10, 80, 150, 220}, 0}, // as late as allowed each time
      {{}, 3},                 // deadlines 40, 140 and 240 pass
      {{50}, 3},               // 40 passes before it starts; then 150 and 250
      {{11, 81, 151}, 2},      // the first a second late; then 251 passes
   };
   for (const Case& c : cases) {
      GASolution::Misses m = GASolution::CreateFrom(&one, {c.starts})->CountMisses();
      EXPECT_EQ(c.rpo, m.rpo) << ::testing::PrintToString(c.starts);
      EXPECT_EQ(0, m.cap);
   }
   Kernix::Ref<GASolution> naive = GASolution::CreateNaive(&one);
   EXPECT_EQ(cases[0].starts, naive->GetStarts(0));

   // b's running replica ends at 15: a start of a at 10 takes 12 MB/s over
   // the 10 allowed, one at 15 does not.
   GaProblem two({Group("a", 200, 9900, 20, false, 6), Group("b", 200, 9995, 20, true, 6)}, 10000, 300, 10, 0.01);
   EXPECT_EQ(1, GASolution::CreateFrom(&two, {{10}, {}})->CountMisses().cap);
   EXPECT_EQ(0, GASolution::CreateFrom(&two, {{15}, {}})->CountMisses().cap);
}

TEST(GARunnerTest, TheNaivePlanKeepsTheInvariants)
{
   GaProblem p(MixedGroups(), 10000, 2000, 20000, 0.01);
   Kernix::Ref<GASolution> naive = GASolution::CreateNaive(&p);
   ASSERT_TRUE(KeepsInvariants(*naive));
   ExpectFreshFitness(p, *naive);
   // g4's RPO is below twice its duration: every replica is late, each as
   // early as it may be.
   const GASolution::Starts& g4 = naive->GetStarts(4);
   ASSERT_FALSE(g4.empty());
   EXPECT_EQ(0, g4[0]);
   for (size_t i = 1; i < g4.size(); ++i) {
      EXPECT_EQ(g4[i - 1] + 61, g4[i]);
   }
}

// Fleets on which the search alone, weighing bandwidth against lateness,
// ended with more replicas late than the naive plan has starts over the
// maximum (10 against 9, 5 against 4).
TEST(GARunnerTest, UnderABindingMaximumTheRunMissesNoMoreThanTheNaivePlan)
{
   auto log = SchedulerTest::Channel();
   log->SetLevel(Kernix::Service::Logger::LEVEL_INFO);
   struct Fleet {
      std::vector<GroupSchedulingState> groups;
      double maxBandwidth;
   } fleets[] = {
      {{Group("g0", 270, 9951, 84, false, 7), Group("g1", 69, 9978, 5, false, 8), Group("g2", 207, 9970, 55, false, 8)},
       11.5},
      {{Group("g0", 129, 9999, 34, false, 6), Group("g1", 186, 9877, 28, false, 9),
        Group("g2", 168, 9953, 31, false, 2)},
       8.5},
   };
   for (const Fleet& f : fleets) {
      const uint32_t horizon = static_cast<uint32_t>(ReplicationPolicyEngineGAImpl::Horizon(f.groups));
      GARunner runner(log);
      auto s = runner.Run(f.groups, 10000, horizon, f.maxBandwidth);
      EXPECT_GT(runner.GetLastSubproblemCount(), 0);
      GaProblem p(f.groups, 10000, horizon, f.maxBandwidth, 0.01);
      std::vector<GASolution::Starts> starts(f.groups.size());
      for (const ScheduleEntry& e : s->_entries) {
         starts[static_cast<size_t>(std::stoi(e.groupId.substr(1)))].push_back(e.time - 10000);
      }
      Kernix::Ref<GASolution> plan = GASolution::CreateFrom(&p, starts);
      ASSERT_TRUE(KeepsInvariants(*plan));
      const GASolution::Misses naive = GASolution::CreateNaive(&p)->CountMisses();
      const GASolution::Misses got = plan->CountMisses();
      EXPECT_GT(naive.cap, 0) << "the maximum binds";
      EXPECT_LE(got.Total(), naive.Total()) << got.rpo << " late, " << got.cap << " over the maximum";
   }
}

TEST(GARunnerTest, TightBandwidthStaggersTheReplicas)
{
   auto log = SchedulerTest::Channel();
   GARunner runner(log);
   // Each group alone fits; two at once do not.
   std::vector<GroupSchedulingState> groups = {Group("a", 200, 9800, 20, false, 6),
                                               Group("b", 200, 9800, 20, false, 6)};
   auto s = runner.Run(groups, 10000, 440, 10);
   EXPECT_GT(runner.GetLastSubproblemCount(), 1);
   std::vector<std::pair<int32_t, int32_t>> spans;
   for (const ScheduleEntry& e : s->_entries) {
      spans.emplace_back(e.time, e.time + 20);
   }
   for (size_t i = 0; i < spans.size(); ++i) {
      for (size_t j = i + 1; j < spans.size(); ++j) {
         bool overlap = spans[i].first < spans[j].second && spans[j].first < spans[i].second;
         EXPECT_FALSE(overlap) << spans[i].first << " and " << spans[j].first;
      }
   }
}

} // namespace

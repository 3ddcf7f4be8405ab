// The two roles end to end with three protected machines on one source,
// with recovery point objectives of 1, 1 and 2 minutes under the source's
// one bandwidth: the real scheduler loop hands them to its engine (the
// hybrid one, which gives two to 49 groups to the genetic engine), starts
// each replica the schedule it reports plans, and every machine meets its
// RPO over six minutes: each replica completes at most one RPO after the
// snapshot of the one before. The case lasts about eight minutes and runs
// beside the rest of the suite.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/two-role/TwoRoleRig.h"

using namespace TavTest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// When the daemon's snapshots of a machine were asked for and when its
// syncs ended well, as the test saw them (polling every 200 ms).
struct Timeline {
   std::vector<Clock::time_point> snapshots;
   std::vector<Clock::time_point> done; // the full sync first, then one per replica
};

TEST(TwoRoleFleetE2E, ThreeMachinesUnderOneBandwidthEachMeetTheirRpo)
{
   const std::vector<int> rpoMinutes = {1, 1, 2};
   TwoRoleRig rig(TwoRoleOptions{.rpoMinutes = rpoMinutes[0], .moreRpoMinutes = {rpoMinutes[1], rpoMinutes[2]}});
   // The genetic engine tells of its runs only at the verbose level.
   rig.SourceHost().SetConfig("level[Scheduler]/logLevel", "verbose");
   try {
      rig.Start();
   } catch (const std::exception& e) {
      FAIL() << e.what() << "\n" << rig.Logs();
   }
   // Every replica carries a write.
   for (size_t m = 0; m < rig.Machines(); ++m) {
      rig.WriteExtents({m, 3}, 60 + m, m);
   }

   std::vector<Timeline> timelines(rig.Machines());
   auto poll = [&] {
      const auto now = Clock::now();
      for (size_t m = 0; m < rig.Machines(); ++m) {
         Timeline& t = timelines[m];
         for (size_t n = rig.Wyd().CountCalls("snapshot " + TwoRoleRig::VmUuid(m)); t.snapshots.size() < n;) {
            t.snapshots.push_back(now);
         }
         for (size_t n = rig.SyncsEnded(0, m); t.done.size() < n;) {
            t.done.push_back(now);
         }
      }
   };
   // The window opens once every machine has had its first replica.
   ASSERT_TRUE(TwoRoleRig::WaitUntil(
      [&] {
         poll();
         for (const Timeline& t : timelines) {
            if (t.done.size() < 2) {
               return false;
            }
         }
         return true;
      },
      180s))
      << rig.Logs();
   const auto windowEnd = Clock::now() + 6min;
   while (Clock::now() < windowEnd) {
      poll();
      std::this_thread::sleep_for(200ms);
   }
   poll();
   const auto windowClosed = Clock::now();
   // A replica under way at the window's end is judged once it has ended,
   // as the ones before: one that never ends fails below.
   std::vector<size_t> startsAtEnd(rig.Machines());
   for (size_t m = 0; m < rig.Machines(); ++m) {
      startsAtEnd[m] = timelines[m].snapshots.size();
   }
   TwoRoleRig::WaitUntil(
      [&] {
         poll();
         for (size_t m = 0; m < rig.Machines(); ++m) {
            if (timelines[m].done.size() < startsAtEnd[m] + 1) {
               return false;
            }
         }
         return true;
      },
      3min);

   // The duration the scheduler expected of each replica it started, per
   // machine in order: it plans a replica to end by the RPO with that
   // estimate, so a replica that runs longer (a loaded machine) ends late by
   // what it overran, through no fault of the plan.
   const std::string log = rig.SourceTavd().Stderr();
   std::vector<std::vector<int>> estimates(rig.Machines());
   {
      std::istringstream lines(log);
      for (std::string line; std::getline(lines, line);) {
         static const std::string kStart = "ReplicationScheduler: starting replica for group ";
         static const std::string kEstimate = "Estimated maximum duration: ";
         const size_t at = line.find(kStart);
         const size_t est = line.find(kEstimate);
         if (at == std::string::npos || est == std::string::npos) {
            continue;
         }
         const std::string group =
            line.substr(at + kStart.size(), line.find('.', at + kStart.size()) - at - kStart.size());
         for (size_t m = 0; m < rig.Machines(); ++m) {
            if (group == TwoRoleRig::Group(m)) {
               estimates[m].push_back(std::stoi(line.substr(est + kEstimate.size())));
            }
         }
      }
   }

   for (size_t m = 0; m < rig.Machines(); ++m) {
      SCOPED_TRACE(TwoRoleRig::Group(m));
      const Timeline& t = timelines[m];
      const auto rpo = std::chrono::minutes(rpoMinutes[m]);
      EXPECT_EQ(rig.SyncsEnded(2, m), 0u) << "no replica failed" << rig.Logs();
      EXPECT_GE(t.done.size(), 1 + 6 / static_cast<size_t>(rpoMinutes[m])) << "replicas over six minutes";
      // Each of the scheduler's starts took one snapshot: then start j is
      // replica j + 1's (done[j + 1], snapshots[j]).
      const bool startsKnown = estimates[m].size() == t.snapshots.size();
      EXPECT_TRUE(startsKnown) << estimates[m].size() << " starts logged, " << t.snapshots.size() << " snapshots";
      // Replica k+1 (done[k + 2]) completes within one RPO of replica k's
      // snapshot, plus what it ran over the scheduler's estimate; 1 s covers
      // the polling of the events and the scheduler's whole seconds.
      for (size_t k = 0; k + 2 < t.done.size() && k + 1 < t.snapshots.size(); ++k) {
         const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(t.done[k + 2] - t.snapshots[k]);
         const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(t.done[k + 2] - t.snapshots[k + 1]);
         const auto expected = std::chrono::seconds(startsKnown ? estimates[m][k + 1] : 0);
         const auto overran = std::max(took - expected, std::chrono::milliseconds(0));
         std::cout << TwoRoleRig::Group(m) << " replica " << k + 2 << ": took " << took.count() << " ms, expected "
                   << expected.count() << " s; the one before was " << age.count() << " ms old when it ended\n";
         EXPECT_LE(age, rpo + 1s + overran)
            << "replica " << k + 1 << " was " << age.count() << " ms old when the next ended, which took "
            << took.count() << " ms against an estimate of " << expected.count() << " s";
      }
      // And the last one is no older than the RPO at the window's end; a
      // replica then under way has ended since, and the loop above judged
      // it as the others.
      ASSERT_GT(startsAtEnd[m], 0u);
      EXPECT_GE(t.done.size(), startsAtEnd[m] + 1) << "the replica under way at the window's end never ended";
      if (t.done.size() >= startsAtEnd[m] + 1 && t.done[startsAtEnd[m]] <= windowClosed) {
         const auto sinceLast = windowClosed - t.snapshots[startsAtEnd[m] - 1];
         EXPECT_LE(sinceLast, rpo + 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(sinceLast).count()
                                        << " ms since the last snapshot at the window's end";
      }
   }

   // The engine the scheduler ran, and what it planned: every start the
   // scheduler made is one the schedule it reported before had planned.
   EXPECT_NE(log.find("Replication Scheduler started; using the 'hybrid' algorithm"), std::string::npos) << log;
   // Under the server's cap the genetic engine takes the naive plan when it
   // stays within it, and searches otherwise.
   EXPECT_TRUE(log.find("GARunner: The naive plan needs no search.") != std::string::npos ||
               log.find("GARunner: Subproblem finished.") != std::string::npos)
      << "the genetic engine scheduled the three groups" << log;
   std::set<std::string> planned;
   size_t starts = 0;
   std::istringstream lines(log);
   for (std::string line; std::getline(lines, line);) {
      static const std::string kPlan = "ReplicationScheduler: planned replica starts: ";
      static const std::string kStart = "ReplicationScheduler: starting replica for group ";
      if (size_t at = line.find(kPlan); at != std::string::npos) {
         planned.clear();
         std::istringstream entries(line.substr(at + kPlan.size()));
         for (std::string entry; std::getline(entries, entry, ',');) {
            entry.erase(0, entry.find_first_not_of(' '));
            planned.insert(entry.substr(0, entry.find(' ')));
         }
      } else if (size_t at = line.find(kStart); at != std::string::npos) {
         const std::string rest = line.substr(at + kStart.size());
         const std::string group = rest.substr(0, rest.find('.'));
         EXPECT_EQ(planned.count(group), 1u) << group << " started without a plan for it: " << line;
         ++starts;
      }
   }
   size_t replicas = 0;
   for (const Timeline& t : timelines) {
      replicas += t.done.size() - 1;
   }
   EXPECT_GE(starts, replicas) << "every replica was the scheduler's";
   for (size_t m = 0; m < rig.Machines(); ++m) {
      EXPECT_NE(log.find("ReplicationScheduler: stats updated for (groupID=" + TwoRoleRig::Group(m) + ")"),
                std::string::npos)
         << "the scheduler learnt from " << TwoRoleRig::Group(m) << "'s replicas";
   }

   {
      // The target is read stopped: first let the replicas under way end,
      // so that none is cut short by the stop.
      rig.SetPaused(true);
      EXPECT_TRUE(TwoRoleRig::WaitUntil(
         [&] {
            for (size_t m = 0; m < rig.Machines(); ++m) {
               const size_t snapshots = rig.Wyd().CountCalls("snapshot " + TwoRoleRig::VmUuid(m));
               if (rig.SyncsEnded(0, m) + rig.SyncsEnded(2, m) < 1 + snapshots) {
                  return false;
               }
            }
            return true;
         },
         180s))
         << "the replicas under way ended once paused" << rig.Logs();
      std::vector<TwoRoleRig::Replica> replicasAtTarget = rig.ReadReplicas();
      for (size_t m = 0; m < replicasAtTarget.size(); ++m) {
         EXPECT_TRUE(replicasAtTarget[m].equal)
            << TwoRoleRig::Group(m) << "'s latest instance holds its write; first difference at byte "
            << replicasAtTarget[m].firstDifference << " of " << replicasAtTarget[m].instances << " instances"
            << (replicasAtTarget[m].extentFrom.empty()
                   ? std::string()
                   : "; that extent is machine " + std::to_string(replicasAtTarget[m].extentFrom[0]) + "'s")
            << "\n"
            << rig.Logs();
      }
   }
   EXPECT_EQ(rig.Stop(), "") << rig.Logs();
}

} // namespace

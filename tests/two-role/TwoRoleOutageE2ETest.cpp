// The two roles end to end through a target outage longer than the 300 s
// that one reconnect of the source keeps trying: the target is killed
// (SIGKILL) in the middle of the first full sync, or between scheduled
// replicas, and kept away until the source has given that reconnect up. Once
// the target is back, the source finishes the full sync and takes its
// scheduled replicas again by itself, with no management call. Each case
// lasts several minutes and runs beside the rest of the suite. So does a target
// that is down before the source starts, whose group logs a line a minute
// while it tries.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "tests/two-role/TwoRoleRig.h"

using namespace TavTest;
using namespace std::chrono_literals;

namespace {

// What the source logged after `from` characters of its log.
std::string Since(const std::string& log, size_t from) { return from < log.size() ? log.substr(from) : std::string(); }

// The lines of a log about machine 0's group (its context or its text
// names it), without the statistics' and the scheduler's periodic lines.
std::string GroupLines(const std::string& log)
{
   std::string out;
   std::istringstream lines(log);
   for (std::string line; std::getline(lines, line);) {
      if (line.find("grp-two") != std::string::npos) {
         out += line + "\n";
      }
   }
   return out;
}

class TwoRoleOutageE2E : public ::testing::Test {
protected:
   void TearDown() override
   {
      if (_rig) {
         EXPECT_EQ(_rig->Stop(), "") << _rig->Logs();
      }
   }

   std::string SourceLog() const { return _rig->SourceTavd().Stderr(); }

   // Keeps the target away until the source logged `gaveUp` after `from`,
   // and at least `atLeast`; then a few more seconds, in which the group
   // must go on trying to activate. Returns how long the target was away.
   // The source goes on trying all along, but past the outage's first
   // minute (the interrupted work's own errors) what it logs of the group is
   // bounded by the failures it had not seen before, each written in full
   // once, not by its tries.
   std::chrono::seconds KeepAway(size_t from, const std::string& gaveUp, std::chrono::seconds atLeast)
   {
      const auto killed = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(60s);
      const size_t quietFrom = SourceLog().size();
      EXPECT_TRUE(TwoRoleRig::WaitUntil([&] { return TwoRoleRig::Count(Since(SourceLog(), from), gaveUp) > 0; }, 480s))
         << "the source never gave up a reconnect" << _rig->Logs();
      TwoRoleRig::WaitUntil([&] { return std::chrono::steady_clock::now() - killed >= atLeast; }, 600s);
      std::this_thread::sleep_for(5s);
      const std::string outage = Since(SourceLog(), quietFrom);
      const double minutes =
         std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - killed - 60s).count() /
         60.0;
      const size_t bytes = GroupLines(outage).size();
      const size_t failures = TwoRoleRig::Count(outage, "Failed to complete connection to remote site for group") +
                              TwoRoleRig::Count(outage, "Full sync for group 'grp-two' failed.") +
                              TwoRoleRig::Count(outage, "Delta sync failed for group 'grp-two'");
      std::cout << "past its first minute the outage took " << bytes << " bytes of the group's log in " << minutes
                << " minutes, with " << failures << " failures written in full\n";
      EXPECT_LE(failures, 2u) << outage;
      EXPECT_LE(static_cast<double>(bytes), 1024 * minutes + 12 * 1024 * static_cast<double>(failures)) << outage;
      EXPECT_GE(TwoRoleRig::Count(outage, "still cannot"), 1u) << "every failed try is counted" << outage;
      return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - killed);
   }

   std::unique_ptr<TwoRoleRig> _rig;
};

TEST_F(TwoRoleOutageE2E, ATargetAwayLongerThanTheRetryBudgetDuringTheFullSyncGetsItCompleteOnceBack)
{
   constexpr uint64_t kExtents = 16;
   _rig =
      std::make_unique<TwoRoleRig>(TwoRoleOptions{.diskSize = kExtents * TwoRoleRig::ExtentSize(), .rpoMinutes = 1});
   // A slow disk: the full sync takes seconds, long enough to be cut.
   _rig->SetReadDelay(300ms);
   try {
      _rig->Start();
   } catch (const std::exception& e) {
      FAIL() << e.what() << "\n" << _rig->Logs();
   }
   ASSERT_TRUE(TwoRoleRig::WaitUntil([&] { return _rig->TargetBytesHeld() > 0; }, 60s)) << _rig->Logs();
   ASSERT_EQ(_rig->SyncsEnded(0), 0u) << "the full sync ended before the kill" << _rig->Logs();
   const size_t from = SourceLog().size();
   _rig->KillTarget();

   // The full sync's reconnect gives up after its 300 s of retries.
   const std::chrono::seconds away = KeepAway(from, "Full sync for group 'grp-two' failed.", 330s);
   EXPECT_GT(away.count(), 300);
   std::cout << "the target was away for " << away.count() << " s\n";
   _rig->SetReadDelay(0ms);
   _rig->StartTarget();

   // Activated again, the group finishes the full sync by itself.
   ASSERT_TRUE(TwoRoleRig::WaitUntil([&] { return _rig->SyncsEnded(0) >= 1; }, 240s)) << _rig->Logs();
   EXPECT_GE(TwoRoleRig::Count(SourceLog(), "Group grp-two is connected to the remote site again, after "), 1u)
      << SourceLog();
   auto afterFullSync = _rig->ReadReplica();
   EXPECT_TRUE(afterFullSync.equal) << "the replica holds the image after the full sync" << _rig->Logs();

   // And the schedule's replicas follow again.
   _rig->WriteExtents({1, 3}, 51);
   const size_t done = _rig->SyncsEnded(0);
   ASSERT_TRUE(TwoRoleRig::WaitUntil([&] { return _rig->SyncsEnded(0) >= done + 2; }, 240s)) << _rig->Logs();
   auto afterDelta = _rig->ReadReplica();
   EXPECT_TRUE(afterDelta.equal) << "a scheduled replica carried the write" << _rig->Logs();
}

TEST_F(TwoRoleOutageE2E, ATargetAwayLongerThanTheRetryBudgetBetweenScheduledReplicasGetsThemAgainOnceBack)
{
   _rig = std::make_unique<TwoRoleRig>(TwoRoleOptions{.rpoMinutes = 1});
   try {
      _rig->Start();
   } catch (const std::exception& e) {
      FAIL() << e.what() << "\n" << _rig->Logs();
   }
   ASSERT_TRUE(_rig->WaitForSync(1, 0)) << _rig->Logs();
   ASSERT_TRUE(_rig->WaitForSync(2, 0)) << _rig->Logs(); // the first scheduled replica
   const size_t from = SourceLog().size();
   _rig->KillTarget();

   // The next scheduled replica finds the connection gone; its reconnect
   // gives up after 300 s of retries.
   const std::chrono::seconds away = KeepAway(from, "Delta sync failed for group 'grp-two'", 400s);
   EXPECT_GE(away.count(), 400);
   std::cout << "the target was away for " << away.count() << " s\n";
   _rig->StartTarget();

   _rig->WriteExtents({2, 3}, 52);
   const size_t done = _rig->SyncsEnded(0);
   ASSERT_TRUE(TwoRoleRig::WaitUntil([&] { return _rig->SyncsEnded(0) >= done + 2; }, 240s)) << _rig->Logs();
   EXPECT_GE(TwoRoleRig::Count(SourceLog(), "Group grp-two is connected to the remote site again, after "), 1u)
      << SourceLog();
   auto replica = _rig->ReadReplica();
   EXPECT_TRUE(replica.equal) << "a scheduled replica carried the write" << _rig->Logs();
   const std::string log = SourceLog();
   EXPECT_EQ(TwoRoleRig::Count(log, "not connected while taking snapshot"), 0u) << log;
}

// A target down before the source starts: the group tries to activate once
// a second all along, writes its first failure in full, then one line a
// minute, and one line once it is connected.
TEST_F(TwoRoleOutageE2E, ATargetDownFromTheStartCostsALineAMinuteUntilItIsBack)
{
   _rig = std::make_unique<TwoRoleRig>(TwoRoleOptions{.rpoMinutes = 1});
   try {
      _rig->StartTarget();
      _rig->CreateTargetGroup();
      _rig->KillTarget();
      _rig->StartSource();
   } catch (const std::exception& e) {
      FAIL() << e.what() << "\n" << _rig->Logs();
   }
   ASSERT_TRUE(TwoRoleRig::WaitUntil(
      [&] { return TwoRoleRig::Count(SourceLog(), "Failed to complete connection to remote site for group") > 0; },
      60s))
      << _rig->Logs();
   std::this_thread::sleep_for(5s);
   const size_t from = SourceLog().size();
   const auto began = std::chrono::steady_clock::now();
   std::this_thread::sleep_for(125s);
   const std::string quiet = GroupLines(Since(SourceLog(), from));
   const double minutes =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count() / 60.0;
   std::cout << "trying for " << minutes << " minutes took " << quiet.size() << " bytes of the group's log\n";
   EXPECT_EQ(TwoRoleRig::Count(SourceLog(), "Failed to complete connection to remote site for group"), 1u)
      << SourceLog();
   EXPECT_GE(TwoRoleRig::Count(quiet, "Group grp-two still cannot connect to the remote site: "), 2u) << quiet;
   EXPECT_LE(static_cast<double>(quiet.size()), 512 * minutes) << quiet;

   _rig->StartTarget();
   ASSERT_TRUE(_rig->WaitForSync(1, 0)) << _rig->Logs();
   EXPECT_EQ(TwoRoleRig::Count(SourceLog(), "Group grp-two is connected to the remote site again, after "), 1u)
      << SourceLog();
}

} // namespace

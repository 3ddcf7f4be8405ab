// The two roles end to end through a target outage longer than the 300 s
// that one reconnect of the source keeps trying: the target is killed
// (SIGKILL) in the middle of the first full sync, or between scheduled
// replicas, and kept away until the source has given that reconnect up. Once
// the target is back, the source finishes the full sync and takes its
// scheduled replicas again by itself, with no management call. Each case
// lasts several minutes and runs beside the rest of the suite. So does a target
// that is down before the source starts, whose group logs a line a minute
// while it tries; a target that is up but does not know the group, and
// refuses its session; and one that accepts the source's connections and
// never answers. Each of the last two lasts ten minutes, and the source's
// whole log over them stays within 10 KB for its one group.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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

// What a source may log in all over ten minutes of an outage, for its one
// group: its periodic lines beside the group's.
constexpr size_t kTenMinutesOfOutage = 10 * 1024;
constexpr auto kOutage = std::chrono::minutes(10);

// A target that takes connections on a loopback port and never reads or
// writes on them, until it is closed.
class SilentTarget {
public:
   explicit SilentTarget(int port)
   {
      _listener = ::socket(AF_INET, SOCK_STREAM, 0);
      const int on = 1;
      ::setsockopt(_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(port));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
          ::listen(_listener, 16) != 0) {
         ::close(_listener);
         throw std::runtime_error("the silent target could not listen on port " + std::to_string(port));
      }
      _accepting = std::thread([this] {
         for (;;) {
            const int fd = ::accept(_listener, nullptr, nullptr);
            if (fd < 0) {
               return; // closed
            }
            _accepted.push_back(fd);
            ++_connections;
         }
      });
   }
   ~SilentTarget()
   {
      ::shutdown(_listener, SHUT_RDWR);
      _accepting.join();
      ::close(_listener);
      for (int fd : _accepted) {
         ::close(fd);
      }
   }
   SilentTarget(const SilentTarget&) = delete;
   SilentTarget& operator=(const SilentTarget&) = delete;

   size_t Connections() const { return _connections; }

private:
   int _listener = -1;
   std::thread _accepting;
   std::vector<int> _accepted; // the accepting thread's until it ends
   std::atomic<size_t> _connections{0};
};

// The seconds a recovery line of machine 0's group names ("... after N
// failed tries in S s"), or -1 without one.
long RecoverySeconds(const std::string& log)
{
   const std::string line = "Group grp-two is connected to the remote site again, after ";
   const size_t at = log.rfind(line);
   if (at == std::string::npos) {
      return -1;
   }
   const size_t in = log.find(" failed tries in ", at);
   return in == std::string::npos ? -1 : std::stol(log.substr(in + std::strlen(" failed tries in ")));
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
      // The whole log from the kill on, the interrupted work's errors and
      // the lines that name no group with it.
      std::cout << "the whole outage took " << Since(SourceLog(), from).size() << " bytes of the source's log\n";
      return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - killed);
   }

   // Waits out the outage's ten minutes from `began`, then says what the
   // source logged in all since `from`, and checks it against the budget;
   // the failure (`failed`, its line) is written once in full.
   void MeasureTenMinutes(size_t from, std::chrono::steady_clock::time_point began, const std::string& kind,
                          const std::string& failed)
   {
      std::this_thread::sleep_until(began + kOutage);
      const std::string outage = Since(SourceLog(), from);
      std::cout << "ten minutes of " << kind << " took " << outage.size() << " bytes of the source's log, "
                << GroupLines(outage).size() << " of them naming the group\n";
      EXPECT_LE(outage.size(), kTenMinutesOfOutage) << outage;
      EXPECT_EQ(TwoRoleRig::Count(outage, failed), 1u) << outage;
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

// A target that is up but does not know the group: it answers each try's
// session with a refusal (and its broker query with "only a server"), which
// the source writes once in full and then once a minute.
TEST_F(TwoRoleOutageE2E, ATargetThatRefusesTheGroupsSessionsCostsAFewKilobytesInTenMinutes)
{
   _rig = std::make_unique<TwoRoleRig>(TwoRoleOptions{.rpoMinutes = 1});
   std::chrono::steady_clock::time_point began;
   try {
      _rig->StartTarget();
      began = std::chrono::steady_clock::now();
      _rig->StartSource();
   } catch (const std::exception& e) {
      FAIL() << e.what() << "\n" << _rig->Logs();
   }
   ASSERT_TRUE(TwoRoleRig::WaitUntil(
      [&] { return TwoRoleRig::Count(SourceLog(), "Failed to complete connection to remote site for group") > 0; },
      60s))
      << _rig->Logs();
   // From the source's start-up on: its first try is the outage's.
   const size_t from = SourceLog().find("Start-up complete.");
   ASSERT_NE(from, std::string::npos) << SourceLog();
   MeasureTenMinutes(from, began, "a target refusing the group's sessions",
                     "Failed to complete connection to remote site for group");

   // Once the target knows the group, the source connects by itself, and
   // its recovery line counts the outage from its first try.
   try {
      _rig->CreateTargetGroup();
   } catch (const std::exception& e) {
      FAIL() << e.what() << "\n" << _rig->Logs();
   }
   ASSERT_TRUE(_rig->WaitForSync(1, 0)) << _rig->Logs();
   const long seconds = RecoverySeconds(SourceLog());
   std::cout << "the recovery line names " << seconds << " s\n";
   EXPECT_GE(seconds, std::chrono::duration_cast<std::chrono::seconds>(kOutage).count() - 5) << SourceLog();
}

// A target that accepts the source's connections and never answers: each
// try waits out the stream's read time-out (300 s), so ten minutes hold two
// tries, and the recovery counts from the first one's start: the next
// replica's, within its one-minute objective of the kill (a count from the
// first failure, at the end of the first try, leaves out its 300 s).
TEST_F(TwoRoleOutageE2E, ATargetThatNeverAnswersCostsAFewKilobytesInTenMinutes)
{
   _rig = std::make_unique<TwoRoleRig>(TwoRoleOptions{.rpoMinutes = 1});
   try {
      _rig->Start();
   } catch (const std::exception& e) {
      FAIL() << e.what() << "\n" << _rig->Logs();
   }
   ASSERT_TRUE(_rig->WaitForSync(1, 0)) << _rig->Logs();
   const size_t from = SourceLog().size();
   const auto began = std::chrono::steady_clock::now();
   _rig->KillTarget();
   {
      std::unique_ptr<SilentTarget> silent;
      try {
         silent = std::make_unique<SilentTarget>(_rig->TargetPort());
      } catch (const std::exception& e) {
         FAIL() << e.what() << "\n" << _rig->Logs();
      }
      MeasureTenMinutes(from, began, "a target that never answers", "Failed to activate group 'grp-two', retrying");
      EXPECT_GE(silent->Connections(), 2u) << "the source tried more than once" << _rig->Logs();
   }
   _rig->StartTarget();
   ASSERT_TRUE(TwoRoleRig::WaitUntil([&] { return RecoverySeconds(SourceLog()) >= 0; }, 240s)) << _rig->Logs();
   const long seconds = RecoverySeconds(SourceLog());
   std::cout << "the recovery line names " << seconds << " s\n";
   EXPECT_GE(seconds, std::chrono::duration_cast<std::chrono::seconds>(kOutage - 70s).count()) << SourceLog();
}

} // namespace

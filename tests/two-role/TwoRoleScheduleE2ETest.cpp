// The two roles end to end, left to themselves: the source's scheduler
// takes the machine's replicas as its recovery point objective asks, with
// no management call; a target killed in the middle of a replica comes
// back to a source that reconnects and completes that replica; a target
// restarted between two replicas costs the next one no failed try; a paused
// policy's asked-for replica is taken as a task that fails without a
// snapshot.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/zulat/MethodFault.h"
#include "tests/two-role/TwoRoleRig.h"

using namespace TavTest;
using namespace std::chrono_literals;

namespace {

class TwoRoleScheduleE2E : public ::testing::Test {
protected:
   void Start(TwoRoleOptions options)
   {
      _rig = std::make_unique<TwoRoleRig>(options);
      try {
         _rig->Start();
      } catch (const std::exception& e) {
         FAIL() << e.what() << "\n" << _rig->Logs();
      }
   }
   void TearDown() override
   {
      if (_rig) {
         EXPECT_EQ(_rig->Stop(), "") << _rig->Logs();
      }
   }

   // Asks the source for a replica; a group still reconnecting or finishing
   // a replica refuses, so the call is repeated for a while.
   Kernix::Ref<Zulat::MoRef> CreateInstance()
   {
      auto soap = _rig->LoginSource();
      Kernix::Ref<Zulat::MoRef> task;
      TwoRoleRig::WaitUntil(
         [&] {
            try {
               soap->Stub<Tav::Replica::TavManager>("TavManager")
                  ->CreateInstance(TwoRoleRig::kVmUuid, Kernix::Optional<std::string>(), task);
               return static_cast<bool>(task);
            } catch (const Zulat::MethodFault::Exception&) {
               return false;
            }
         },
         60s);
      return task;
   }

   size_t DeltasStarted() const
   {
      return _rig->Wyd().CountCalls(std::string("sync ") + TwoRoleRig::kVmUuid + " type=1");
   }

   size_t Snapshots() const { return _rig->Wyd().CountCalls(std::string("snapshot ") + TwoRoleRig::kVmUuid); }

   // The instance label of the daemon's latest delta sync.
   std::string LastDeltaLabel() const
   {
      const std::string start = std::string("sync ") + TwoRoleRig::kVmUuid + " type=1";
      const std::string key = "tav.instance.label=";
      std::string label;
      for (const std::string& call : _rig->Wyd().Calls()) {
         size_t at = call.find(key);
         if (call.rfind(start, 0) == 0 && at != std::string::npos) {
            at += key.size();
            label = call.substr(at, call.find(';', at) - at);
         }
      }
      return label;
   }

   std::unique_ptr<TwoRoleRig> _rig;
};

TEST_F(TwoRoleScheduleE2E, TheScheduleAloneCarriesAWriteToTheTarget)
{
   // The smallest recovery point objective a policy gives: a minute. Each
   // schedule is written as a page where the source's option says.
   _rig = std::make_unique<TwoRoleRig>(TwoRoleOptions{.rpoMinutes = 1});
   const std::string page = _rig->SourceHost().Path("/schedule.html");
   _rig->SetSourceOption("replicationScheduleReportPath", page);
   try {
      _rig->Start();
   } catch (const std::exception& e) {
      FAIL() << e.what() << "\n" << _rig->Logs();
   }
   // A machine that never replicated is due at once: its first replica
   // follows the full sync.
   ASSERT_TRUE(_rig->WaitForSync(1, 0)) << _rig->Logs();
   ASSERT_TRUE(_rig->WaitForSync(2, 0)) << _rig->Logs();

   // The next one starts within the minute after the last one started.
   _rig->WriteExtents({1, 3}, 38);
   ASSERT_TRUE(_rig->WaitForSync(3, 0, 150s)) << _rig->Logs();
   const std::string log = _rig->SourceTavd().Stderr();
   EXPECT_GE(TwoRoleRig::Count(log, "ReplicationScheduler: starting replica for group grp-two"), 2u) << log;

   const std::string label = LastDeltaLabel();
   auto replica = _rig->ReadReplica();
   EXPECT_EQ(replica.latestLabel, label) << "the last scheduled replica is the target's latest instance";
   EXPECT_TRUE(replica.equal) << "the target's latest instance holds the write" << _rig->Logs();

   // The page of the latest schedule: the group's row and its RPO, once a
   // schedule is computed with no replica under way (one under way plans
   // nothing, and its page says so).
   std::string html;
   TwoRoleRig::WaitUntil(
      [&] {
         std::ifstream in(page);
         std::stringstream text;
         text << in.rdbuf();
         html = text.str();
         return html.find("Replication Group grp-two") != std::string::npos;
      },
      90s);
   EXPECT_NE(html.find("<h3> Schedule generated at "), std::string::npos) << html;
   EXPECT_NE(html.find("Replication Group grp-two. Last image started at "), std::string::npos) << html;
   EXPECT_NE(html.find("Group grp-two RPO is 1 minutes "), std::string::npos) << html;
   EXPECT_NE(html.find("</body>\n"), std::string::npos) << html;
}

TEST_F(TwoRoleScheduleE2E, ATargetKilledInTheMiddleOfAReplicaGetsItCompleteOnceBack)
{
   constexpr uint64_t kExtents = 16;
   Start({.diskSize = kExtents * TwoRoleRig::ExtentSize()});
   ASSERT_TRUE(_rig->WaitForSync(1, 0)) << _rig->Logs();
   ASSERT_TRUE(_rig->WaitForSync(2, 0)) << _rig->Logs(); // the first, scheduled replica

   // Every extent changes and the disk reads slowly: the replica takes
   // seconds.
   std::vector<uint64_t> all;
   for (uint64_t e = 0; e < kExtents; ++e) {
      all.push_back(e);
   }
   _rig->WriteExtents(all, 39);
   _rig->SetReadDelay(300ms);
   const size_t deltas = DeltasStarted();
   const uint64_t held = _rig->TargetBytesHeld();
   ASSERT_TRUE(CreateInstance()) << _rig->Logs();

   // Killed once the target holds part of the replica's data.
   ASSERT_TRUE(TwoRoleRig::WaitUntil([&] { return DeltasStarted() > deltas && _rig->TargetBytesHeld() > held; }, 60s))
      << _rig->Logs();
   ASSERT_EQ(_rig->SyncsEnded(0), 2u) << "the replica ended before the kill" << _rig->Logs();
   _rig->KillTarget();
   const std::string label = LastDeltaLabel();
   ASSERT_FALSE(label.empty()) << _rig->Logs();
   const size_t snapshots = Snapshots();

   // The sync fails while the target is away, and the group keeps trying to
   // connect again; once the target is back the replica's sync runs again
   // on the same snapshot and completes.
   ASSERT_TRUE(TwoRoleRig::WaitUntil([&] { return _rig->SyncsEnded(2) >= 1; }, 60s)) << _rig->Logs();
   std::this_thread::sleep_for(2s);
   _rig->StartTarget();
   _rig->SetReadDelay(0ms);
   ASSERT_TRUE(_rig->WaitForSync(3, 0, 180s)) << _rig->Logs();
   const std::string log = _rig->SourceTavd().Stderr();
   EXPECT_GE(TwoRoleRig::Count(log, "Failed to activate group 'grp-two', retrying"), 1u) << log;
   EXPECT_EQ(Snapshots(), snapshots) << "no other snapshot was taken" << _rig->Logs();

   auto after = _rig->ReadReplica();
   EXPECT_EQ(after.latestLabel, label) << "the interrupted replica is the target's latest instance" << _rig->Logs();
   EXPECT_TRUE(after.equal) << "the replica after the kill is complete" << _rig->Logs();
}

TEST_F(TwoRoleScheduleE2E, ATargetRestartedBetweenTwoReplicasTakesTheNextAtItsFirstTry)
{
   // The first replica is the scheduled one after the full sync; with an
   // RPO of 15 minutes the schedule's next is far off.
   Start({});
   ASSERT_TRUE(_rig->WaitForSync(1, 0)) << _rig->Logs();
   ASSERT_TRUE(_rig->WaitForSync(2, 0)) << _rig->Logs();
   size_t replicas = 2;
   for (int signo : {SIGTERM, SIGKILL}) {
      SCOPED_TRACE(signo);
      // Stopped or crashed, and back, between two replicas.
      if (signo == SIGTERM)
         _rig->StopTarget();
      else
         _rig->KillTarget();
      _rig->StartTarget();
      _rig->WriteExtents({static_cast<uint64_t>(signo % 4)}, 40 + static_cast<uint64_t>(signo));
      const size_t snapshots = Snapshots();
      ASSERT_TRUE(CreateInstance()) << _rig->Logs();
      ASSERT_TRUE(_rig->WaitForSync(++replicas, 0)) << _rig->Logs();
      EXPECT_EQ(_rig->SyncsEnded(2), 0u) << "the replica's sync ran at its first try" << _rig->Logs();
      EXPECT_EQ(Snapshots(), snapshots + 1) << _rig->Logs();
   }
   const std::string log = _rig->SourceTavd().Stderr();
   EXPECT_EQ(
      TwoRoleRig::Count(log, "Group 'grp-two' has no connection to its target; connecting it before the replica"), 2u)
      << log;
   auto replica = _rig->ReadReplica();
   EXPECT_TRUE(replica.equal) << "the target's latest instance holds the last write" << _rig->Logs();
}

TEST_F(TwoRoleScheduleE2E, APausedPolicysReplicaIsTakenAsATaskThatFailsWithoutASnapshot)
{
   Start({});
   ASSERT_TRUE(_rig->WaitForSync(1, 0)) << _rig->Logs();
   ASSERT_TRUE(_rig->WaitForSync(2, 0)) << _rig->Logs();
   _rig->SetPaused(true);
   auto soap = _rig->LoginSource();
   auto manager = soap->Stub<Tav::Replica::TavManager>("TavManager");
   ASSERT_TRUE(TwoRoleRig::WaitUntil(
      [&] {
         Kernix::Ref<Tav::Replica::TavManager::ReplicationVmInfo> info;
         manager->QueryReplicationState(TwoRoleRig::kVmUuid, info);
         return info && info->state == Tav::Replica::TavManager::ReplicationVmInfo::STATE_PAUSED;
      },
      60s))
      << _rig->Logs();
   const size_t snapshots = Snapshots();

   // The call takes the replica (once the last one has ended); its task
   // finds the group paused.
   Kernix::Ref<Zulat::MoRef> task;
   ASSERT_TRUE(TwoRoleRig::WaitUntil(
      [&] {
         try {
            manager->CreateInstance(TwoRoleRig::kVmUuid, Kernix::Optional<std::string>(), task);
            return true;
         } catch (const Tav::Replica::Fault::TaskInProgress::Exception&) {
            return false;
         }
      },
      60s))
      << _rig->Logs();
   ASSERT_TRUE(task);
   Kernix::Ref<Tav::Replica::TaskInfo> info;
   ASSERT_TRUE(soap->WaitTask(task.get(), 60, info)) << _rig->Logs();
   EXPECT_EQ(info->state, Tav::Replica::TaskInfo::State::error);
   auto* fault = dynamic_cast<Tav::Replica::Fault::ReplicationVmFault*>(info->error.get());
   ASSERT_NE(fault, nullptr) << _rig->Logs();
   EXPECT_EQ(fault->reason, Tav::Replica::Fault::ReplicationVmFault::REASONFORFAULT_INVALIDSTATE);
   EXPECT_EQ(fault->state.IsSet() ? fault->state.GetValue() : "", "paused");
   EXPECT_EQ(Snapshots(), snapshots);
}

} // namespace

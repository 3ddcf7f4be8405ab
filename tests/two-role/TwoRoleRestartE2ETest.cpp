// The two roles end to end through a server that ends in the middle of a
// replica. The source is killed (SIGKILL) at each step of a scheduled delta:
// before its snapshot, during its sync, between the sync's success and the
// snapshot's retire (the daemon then still holds the snapshot), and after
// the retire; the target ends right after it committed an instance, before
// its answer reached the source (its crash point between the last disk's
// commit and the answer). Each server is started again, and in each case
// the group replicates again by itself, with no management call, within
// its recovery point objective, and every instance on the target is the
// machine's image at its snapshot.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "tests/two-role/TwoRoleRig.h"

using namespace TavTest;
using namespace std::chrono_literals;

namespace {

// Lines of the daemon's call log that begin with text: its calls of a
// method ("RetireSnapshot ") or its own notes ("retire ", "sync ").
size_t Lines(const TwoRoleRig& rig, const std::string& text)
{
   size_t n = 0;
   for (const std::string& line : rig.Wyd().Calls()) {
      n += line.rfind(text, 0) == 0;
   }
   return n;
}

class TwoRoleRestartE2E : public ::testing::Test {
protected:
   void SetUp() override
   {
      _rig = std::make_unique<TwoRoleRig>(
         TwoRoleOptions{.diskSize = kExtents * TwoRoleRig::ExtentSize(), .rpoMinutes = 1, .keepInstances = 8});
      try {
         _rig->Start();
      } catch (const std::exception& e) {
         FAIL() << e.what() << "\n" << _rig->Logs();
      }
      // The full sync, then the schedule's first replica.
      ASSERT_TRUE(TwoRoleRig::WaitUntil([&] { return Lines(*_rig, "retire ") >= 1; }, 180s)) << _rig->Logs();
   }
   void TearDown() override { EXPECT_EQ(_rig->Stop(), "") << _rig->Logs(); }

   // After the restart the group replicates again by itself within its
   // recovery point objective (and the restart's full sync): a replica
   // retires its snapshot, and every instance is the image at its snapshot.
   void ExpectReplicatingAgain(size_t retiresBefore)
   {
      ASSERT_TRUE(TwoRoleRig::WaitUntil([&] { return Lines(*_rig, "retire ") > retiresBefore; }, 150s))
         << "no replica after the restart" << _rig->Logs();
      const TwoRoleRig::InstancesCheck check = _rig->CheckInstances();
      EXPECT_GE(check.instances, 2u);
      EXPECT_EQ(check.equal, check.instances) << check.differences << _rig->Logs();
      const std::vector<std::string> labels = _rig->DeltaLabels();
      ASSERT_FALSE(labels.empty());
      EXPECT_EQ(check.latestLabel, labels.back()) << "the newest instance is the last replica's";
   }

   // Kills the source once `at` holds, with the next replica under way
   // (scheduled within a minute of the last), then starts it again once
   // `undo` has put the daemon back as it was.
   void KillSourceWhen(const std::function<bool()>& at, const std::function<void()>& undo)
   {
      _rig->WriteExtents({1, 3}, 61);
      ASSERT_TRUE(TwoRoleRig::WaitUntil(at, 150s)) << _rig->Logs();
      const size_t retires = Lines(*_rig, "retire ");
      _rig->KillSource();
      undo();
      _rig->RestartSource();
      ExpectReplicatingAgain(retires);
   }

   static constexpr uint64_t kExtents = 8;
   std::unique_ptr<TwoRoleRig> _rig;
};

TEST_F(TwoRoleRestartE2E, ASourceKilledBeforeTheSnapshotReplicatesAgain)
{
   const size_t asked = Lines(*_rig, "Snapshot ");
   _rig->SetDaemonBusy({"Snapshot"});
   KillSourceWhen([&] { return Lines(*_rig, "Snapshot ") > asked; }, [&] { _rig->SetDaemonBusy({}); });
}

TEST_F(TwoRoleRestartE2E, ASourceKilledDuringTheSyncReplicatesAgain)
{
   // A slow disk: the sync lasts seconds.
   _rig->SetReadDelay(2s);
   const size_t syncs = Lines(*_rig, "sync ");
   KillSourceWhen(
      [&] {
         if (Lines(*_rig, "sync ") <= syncs) {
            return false;
         }
         std::this_thread::sleep_for(1s);
         return true;
      },
      [&] { _rig->SetReadDelay(0ms); });
   EXPECT_GE(_rig->Wyd().CountCalls("bridged sync TavTransport status=unanswered"), 1u) << _rig->Logs();
}

// The daemon still holds the snapshot the killed source took: the source
// started again cancels it and replicates.
TEST_F(TwoRoleRestartE2E, ASourceKilledBetweenTheSyncAndTheRetireReplicatesAgain)
{
   const size_t retireCalls = Lines(*_rig, "RetireSnapshot ");
   _rig->SetDaemonBusy({"RetireSnapshot"});
   KillSourceWhen([&] { return Lines(*_rig, "RetireSnapshot ") > retireCalls; }, [&] { _rig->SetDaemonBusy({}); });
   EXPECT_GE(Lines(*_rig, "cancel "), 1u) << "the snapshot left behind is cancelled" << _rig->Logs();
}

TEST_F(TwoRoleRestartE2E, ASourceKilledAfterTheRetireReplicatesAgain)
{
   const size_t retires = Lines(*_rig, "retire ");
   KillSourceWhen([&] { return Lines(*_rig, "retire ") > retires; }, [] {});
}

// The target ends right after it committed the replica's instance, before
// its answer came: the source asks it to start that same instance again
// once it is back, which it refuses as already complete; that replica is
// done and the next follows.
TEST_F(TwoRoleRestartE2E, ATargetEndedRightAfterItsCommitReplicatesAgain)
{
   _rig->StopTarget();
   _rig->StartTarget({"crash.lastDiskSnapshotGap"});
   _rig->WriteExtents({2, 5}, 62);
   ASSERT_TRUE(_rig->WaitTargetEnded(150s)) << "the crash point did not fire" << _rig->Logs();
   const size_t retires = Lines(*_rig, "retire ");
   _rig->StartTarget();
   ASSERT_TRUE(TwoRoleRig::WaitUntil([&] { return Lines(*_rig, "retire ") > retires; }, 150s))
      << "the committed replica was not finished" << _rig->Logs();
   EXPECT_GE(TwoRoleRig::Count(_rig->SourceTavd().Stderr(), "is already complete at the target"), 1u) << _rig->Logs();
   // And the schedule's next replica follows.
   ExpectReplicatingAgain(retires + 1);
}

} // namespace

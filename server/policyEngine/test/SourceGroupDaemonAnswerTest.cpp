// A daemon whose start answer carries no task: the replica or full sync it
// was asked for never shows as done.
#include <gtest/gtest.h>

#include "server/policyEngine/test/SourceGroupOpsFixture.h"
#include "tests/support/TavTestSupport.h"

namespace {

using namespace SourceGroupOpsTesting;

class DaemonAnswerWithoutTask : public SourceGroupOps {
public:
   // The daemon's calls, with `kind`'s start answered without its task.
   void DropTaskOf(const std::string& kind)
   {
      SourceReplicationGroup::DaemonCallsForTest calls = daemon.Calls();
      if (kind == "snap") {
         auto start = calls.snapshot;
         calls.snapshot = [start](const Service::SnapshotOp::Spec& spec) {
            Service::SnapshotOp op = start(spec);
            op.task.Reset();
            return op;
         };
      } else {
         auto start = calls.sync;
         calls.sync = [start](const Service::SyncOp::Spec& spec) {
            Service::SyncOp op = start(spec);
            op.task.Reset();
            return op;
         };
      }
      group->SetDaemonCallsForTest(calls);
   }

   // The operation's result; none when it never finished (a start taken
   // for done waits on a task no one answers).
   static TavError Result(Outcome& out)
   {
      if (out.future.wait_for(seconds(10)) != std::future_status::ready) {
         ADD_FAILURE() << "the operation did not finish";
         return TavError::NONE;
      }
      return out.future.get();
   }
};

TEST_F(DaemonAnswerWithoutTask, AReplicaWhoseSyncHasNoTaskFailsAndCancelsItsSnapshot)
{
   DropTaskOf("sync");
   Outcome out;
   Kernix::Ref<DeltaSyncLro> op = Replica(out);
   (void)op->Run();
   daemon.Succeed("snap-1");
   daemon.Succeed("cancel-1");
   EXPECT_ERR(Result(out));
   EXPECT_EQ(daemon.Attempts("retire"), 0);
   std::lock_guard<std::mutex> g(daemon.lock);
   EXPECT_EQ(daemon.cancelledSnapshots, std::vector<std::string>{"snapshot-1"});
}

TEST_F(DaemonAnswerWithoutTask, AReplicaWhoseSnapshotHasNoTaskFailsBeforeAnySync)
{
   DropTaskOf("snap");
   Outcome out;
   Kernix::Ref<DeltaSyncLro> op = Replica(out);
   (void)op->Run();
   EXPECT_ERR(Result(out));
   EXPECT_EQ(daemon.Attempts("sync"), 0);
   EXPECT_EQ(daemon.Attempts("retire"), 0);
}

TEST_F(DaemonAnswerWithoutTask, AServerFullSyncWhoseSyncHasNoTaskFails)
{
   DropTaskOf("sync");
   Outcome out;
   Kernix::Ref<FullSyncLro> op(new FullSyncLro(group.get(), true, out.Done()));
   (void)op->Run();
   EXPECT_ERR(Result(out));
   EXPECT_EQ(daemon.Attempts("sync"), 1);
   EXPECT_NE(State(), static_cast<uint32_t>(GROUP_STATE_SYNC));
}

} // namespace

// The group move's slot: a move cancelled while it still waits for its
// queue must leave the slot empty, or every later move, prune and release of
// the group would wait for a move that is over. And what a move cut short
// before it recorded its end, or before it cleared its paths, ends as when
// the group is loaded again.
#include "server/replica/GroupMoveLro.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "server/core/TavWorkQueue.h"
#include "server/db/DistDb.h"
#include "server/replica/ReplicaTaskImpl.h"
#include "server/replica/ReplicaTaskManager.h"
#include "server/replica/ReplicationGroupImpl.h"
#include "server/core/TavServerManagedObjectImpl.h"
#include "tests/support/TavTestSupport.h"
#include "tests/support/TempGroup.h"

using namespace TavServer;

namespace {

// Keeps every thread of a work queue busy until released.
class QueueHold {
public:
   explicit QueueHold(TavWorkQueue::Class queue)
   {
      // Queue more holders than the queue has threads; the count of those
      // that started stops growing once every thread holds one.
      for (int i = 0; i < 64; ++i) {
         TavWorkQueue::Queue(queue, false, [this] {
            ++_started;
            std::unique_lock<std::mutex> l(_m);
            _cv.wait(l, [this] { return _released; });
         });
      }
      int last = -1;
      while (_started.load() != last) {
         last = _started.load();
         std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
   }
   ~QueueHold() { Release(); }
   void Release()
   {
      std::lock_guard<std::mutex> g(_m);
      _released = true;
      _cv.notify_all();
   }
   int Started() const { return _started.load(); }

private:
   std::mutex _m;
   std::condition_variable _cv;
   bool _released = false;
   std::atomic<int> _started{0};
};

TEST(GroupMoveLroTest, AMoveCancelledBeforeItStartsFreesTheMoveSlot)
{
   // Tasks are tracked, so that the test cancels the move through its task.
   ReplicaTaskManager::Create();
   TavTest::TempDir root("tav-groupmove");
   const std::string suffix = std::to_string(::getpid());
   TavTest::TempGroup temp(root.Path(), "ds-" + suffix, "grp-mv-" + suffix,
                           std::vector<TavTest::TempGroup::Disk>{{"d1", 1 << 20}});
   Tav_UUID gid{};
   ASSERT_OK(StringToGroupID(temp.GroupId(), gid));
   ASSERT_OK(DistDb::LoadGroupDb(gid, temp.Datastore(), TavTest::TempGroup::kServiceId, false, true));
   Kernix::Ref<ReplicationGroupImpl> group;
   ASSERT_OK(ReplicationGroupImpl::Create(
      gid, [](const Kernix::Ref<GroupState>&, const Kernix::Ref<ReplicationGroupImpl>&) {}, 1, group));
   const Kernix::Ref<GroupState>& state = group->GetGroupState();
   Kernix::Ref<Tav::Replica::VirtualMachineSpec> spec(new Tav::Replica::VirtualMachineSpec());

   Kernix::Ref<Zulat::MoRef> first;
   {
      QueueHold hold(TavWorkQueue::ConsolidationWorkQueue);
      ASSERT_LT(hold.Started(), 64) << "the queue has a thread for every holder: nothing would wait";
      first = GroupMoveLro::StartMove(group, false, spec);
      ASSERT_TRUE(first);
      ASSERT_TRUE(state->GetMoveLro()) << "the queued move holds the slot";
      auto* task = dynamic_cast<ReplicaTaskImpl*>(LookupServerObject(first->GetId()).get());
      ASSERT_NE(task, nullptr);
      task->Cancel();
   }
   auto slotCleared = [&state] {
      for (int i = 0; i < 250; ++i) {
         {
            Kernix::System::ScopedReadLock lock(*state);
            if (!state->GetMoveLro()) {
               return true;
            }
         }
         std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      return false;
   };
   EXPECT_TRUE(slotCleared()) << "the cancelled move still holds the slot";
   // The slot is free: a new request starts a new move.
   Kernix::Ref<Zulat::MoRef> second = GroupMoveLro::StartMove(group, false, spec);
   ASSERT_TRUE(second);
   EXPECT_NE(second->GetId(), first->GetId());
   // Its empty description fails it at once; it ends before the group goes.
   EXPECT_TRUE(slotCleared());
   group->ReleaseInt(false).Ignored();
   ReplicaTaskManager::Destroy();
}

// A move that the server did not live through, as its group's database
// records it when the group is loaded again.
class ResumedMoveTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ReplicaTaskManager::Create();
      const std::string suffix = std::to_string(::getpid()) + "-" + std::to_string(++_counter);
      _temp = std::make_unique<TavTest::TempGroup>(_root.Path(), "ds-r" + suffix, "grp-rs-" + suffix,
                                                   std::vector<TavTest::TempGroup::Disk>{{"d1", 1 << 20}});
      ASSERT_OK(StringToGroupID(_temp->GroupId(), _gid));
      ASSERT_OK(StringToDiskID("d1", _disk));
      ASSERT_OK(DistDb::LoadGroupDb(_gid, _temp->Datastore(), TavTest::TempGroup::kServiceId, false, true));
   }
   void TearDown() override
   {
      if (_group) {
         _group->ReleaseInt(false).Ignored();
      }
      ReplicaTaskManager::Destroy();
   }
   // The group loaded again, which resumes what the move recorded.
   void Load()
   {
      ASSERT_OK(ReplicationGroupImpl::Create(
         _gid, [](const Kernix::Ref<GroupState>&, const Kernix::Ref<ReplicationGroupImpl>&) {}, 1, _group));
   }
   DbGroupInfo Row()
   {
      DbGroupInfo row;
      EXPECT_OK(DistDb::RouteAnd(_gid, [&](DistDb& db) { return db.GetGroupInfo(_gid, row); }));
      return row;
   }
   // The move's record once it no longer says ongoing, within 10 s.
   DbGroupInfo Ended()
   {
      DbGroupInfo row = Row();
      for (int i = 0; i < 500 && row.lastMoveTaskStatus == DistDb::MoveTaskOngoing; ++i) {
         std::this_thread::sleep_for(std::chrono::milliseconds(20));
         row = Row();
      }
      return row;
   }
   Kernix::Ref<Tav::Replica::TaskInfo> TaskInfo(const std::string& taskId)
   {
      Kernix::Ref<Tav::Replica::TaskInfo> info;
      auto* task = dynamic_cast<ReplicaTaskImpl*>(LookupServerObject(ReplicaTaskImpl::kMoIdPrefix + taskId).get());
      if (task != nullptr) {
         task->GetInfo(info);
      }
      return info;
   }

   static inline int _counter = 0;
   TavTest::TempDir _root{"tav-groupmove-resume"};
   std::unique_ptr<TavTest::TempGroup> _temp;
   Tav_UUID _gid{};
   Tav_DiskUUID _disk{};
   Kernix::Ref<ReplicationGroupImpl> _group;
};

// Cut short after its last piece committed and before it recorded its end:
// every piece is where it was asked to go, and the task says so.
TEST_F(ResumedMoveTest, AMoveWithNothingLeftToMoveEndsWithSuccess)
{
   ASSERT_OK(DistDb::RouteAnd(
      _gid, [&](DistDb& db) { return db.StartGroupMove(_gid, "move-done", DistDb::MoveTaskOngoing, false, {}, {}); }));
   Load();
   const DbGroupInfo row = Ended();
   EXPECT_EQ(row.lastMoveTaskStatus, "");
   Kernix::Ref<Tav::Replica::TaskInfo> info = TaskInfo("move-done");
   ASSERT_TRUE(info);
   for (int i = 0; i < 250 && info->state != Tav::Replica::TaskInfo::State::success; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      info = TaskInfo("move-done");
   }
   EXPECT_EQ(info->state, Tav::Replica::TaskInfo::State::success);
}

// Cut short after it recorded its failure and before it cleared the paths
// it kept: the load leaves the failure and clears them, so that no later
// move resumes them as its own. The directory's path may be the database's
// way back: the move runs again to finish that before its task ends.
TEST_F(ResumedMoveTest, AFailedMoveLeavesNoPathForTheNextMoveToResume)
{
   const Path elsewhere(_temp->Datastore(), "elsewhere");
   ASSERT_OK(DistDb::RouteAnd(_gid, [&](DistDb& db) {
      TavError err = db.StartGroupMove(_gid, "move-failed", DistDb::MoveTaskOngoing, false, elsewhere,
                                       {{_disk, elsewhere.Join("d1.zimg"), false, std::nullopt}});
      return err ? err : db.SetGroupLastMoveTaskStatus(_gid, "error the copy failed");
   }));
   Load();
   Kernix::Ref<Tav::Replica::TaskInfo> ended = TaskInfo("move-failed");
   for (int i = 0; i < 500 && (!ended || ended->state != Tav::Replica::TaskInfo::State::error); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ended = TaskInfo("move-failed");
   }
   const DbGroupInfo row = Row();
   EXPECT_EQ(row.lastMoveTaskStatus, "error the copy failed");
   EXPECT_EQ(row.moveDsPath, "");
   EXPECT_EQ(row.moveRelPath, "");
   DbDiskInfo disk;
   ASSERT_OK(DistDb::RouteAnd(_gid, [&](DistDb& db) { return db.GetDiskInfo(_disk, disk); }));
   EXPECT_EQ(disk.moveDsPath, "");
   EXPECT_EQ(disk.moveRelPath, "");
   Kernix::Ref<Tav::Replica::TaskInfo> info = TaskInfo("move-failed");
   ASSERT_TRUE(info);
   EXPECT_EQ(info->state, Tav::Replica::TaskInfo::State::error);
}

} // namespace

// The group move's slot: a move cancelled while it still waits for its
// queue must leave the slot empty, or every later move, prune and release of
// the group would wait for a move that is over.
#include "server/replica/GroupMoveLro.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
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

} // namespace

// The instance prune against a real group database and a real disk chain:
// stale instances go, and every instance the retention check keeps still
// reads back its own point in time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "server/image/InstanceMgmt.h"
#include "server/lro/LroStorageServices.h"
#include "tests/support/DiskChainFixture.h"
#include "tests/support/TavTestSupport.h"
#include "types/TavReplica.h"

using namespace TavServer;

namespace {

class InstancePruneTest : public DiskChain::DiskChainTest {
protected:
   std::string Tag() const override { return "ip"; }
   DbKey GroupInstanceFor(int i) override
   {
      DbKey key;
      const Timestamp start(1700000000 + 600 * i, 0);
      EXPECT_OK(db.StartNewInstance(g, "pit" + std::to_string(i), i + 1, 0, 1, start, "", key));
      EXPECT_OK(db.CompleteInstance(g, key, 1 << 20, start, Timestamp(start.seconds + 60, 0), 60, 0, false, false));
      groupKeys.push_back(key);
      starts.push_back(start);
      return key;
   }
   std::vector<DbKey> groupKeys;
   std::vector<Timestamp> starts;
};

TEST_F(InstancePruneTest, StaleInstancesGoAndTheKeptOnesReadBackTheirPointInTime)
{
   constexpr int kCount = 12; // 11 completed instances and the one being received
   MakeChain(kCount);
   ASSERT_EQ(groupKeys.size(), size_t(kCount - 1));
   InstanceMgmt::RetentionList all;
   for (int i = kCount - 2; i >= 0; --i) {
      all.push_back({groupKeys[i], starts[i], false});
   }
   RetentionPolicyRef policy(new Tav::Replica::RetentionPolicy());
   policy->tiers = new Zulat::DataArray<Tav::Replica::RetentionPolicy::Tier>();
   Kernix::Ref<Tav::Replica::RetentionPolicy::Tier> tier(new Tav::Replica::RetentionPolicy::Tier());
   tier->numSlots = 3;
   policy->tiers->push_back(tier);
   InstanceMgmt::RetentionList keep, stale;
   ASSERT_OK(InstanceMgmt::PruneCheck(*group, all, policy, keep, stale));
   ASSERT_EQ(keep.size(), 4u);
   ASSERT_EQ(stale.size(), size_t(kCount - 5));
   for (const auto& s : stale) {
      bool marked = false;
      ASSERT_OK(InstanceMgmt::PruneInstance(group, s.groupInstanceKey, {true, false, false}, &marked));
      EXPECT_TRUE(marked);
   }
   std::vector<DbGroupInstance> left;
   ASSERT_OK(db.GetGroupInstances(g, DbInstanceFilter(), left));
   EXPECT_EQ(left.size(), 4u);
   DbDiskInfo row = Row();
   std::vector<DbDiskInstance> chain;
   ASSERT_OK(db.GetDiskInstancesForDisk(row, chain));
   EXPECT_EQ(chain.size(), 5u); // the four kept and the one being received
   for (int i = kCount - 5; i < kCount; ++i) {
      ExpectPointInTime(i, kCount);
   }
   // Nothing is left to finish.
   ASSERT_OK(InstanceMgmt::PruneInstances(group, true));
   ASSERT_OK(db.GetGroupInstances(g, DbInstanceFilter(), left));
   EXPECT_EQ(left.size(), 4u);
}

TEST_F(InstancePruneTest, AnInterruptedPruneIsFinishedFirst)
{
   MakeChain(4);
   // As a prune cut short after marking leaves it.
   ASSERT_OK(db.MarkInstancePruned(groupKeys[1]));
   ASSERT_OK(InstanceMgmt::PruneInstances(group, true));
   DbGroupInstance gone;
   EXPECT_ERR(db.GetGroupInstance(groupKeys[1], gone));
   for (int i : {0, 2, 3}) {
      ExpectPointInTime(i, 4);
   }
}

// A prune pass that starts while another one is under way waits for it:
// the instance the first one is merging is never merged twice over.
TEST_F(InstancePruneTest, APrunePassWaitsForTheOneUnderWay)
{
   MakeChain(4);
   std::promise<void> entered, release;
   std::shared_future<void> released = release.get_future().share();
   std::atomic<int> combines{0};
   LroStorageServices::Hooks hooks;
   hooks.combine = [&entered, released, &combines](const Path& child, const Path& parent,
                                                   std::function<void(TavError)> done, FileSystemDisk::ProgressFn p) {
      if (combines++ == 0) {
         entered.set_value();
         released.wait();
      }
      FileSystemDisk::ConsolidateLinks(parent, child, std::move(done), std::move(p));
   };
   LroStorageServices::Install(hooks);
   std::thread async([&] { EXPECT_OK(InstanceMgmt::PruneInstance(group, groupKeys[1], {false, false, false})); });
   entered.get_future().wait();
   std::atomic<bool> syncDone{false};
   std::thread sync([&] {
      // It finds the instance marked pruned, and would finish it.
      EXPECT_OK(InstanceMgmt::PruneInstances(group, true));
      syncDone = true;
   });
   std::this_thread::sleep_for(std::chrono::milliseconds(300));
   EXPECT_FALSE(syncDone.load());
   EXPECT_EQ(combines.load(), 1);
   release.set_value();
   async.join();
   sync.join();
   LroStorageServices::Reset();
   EXPECT_EQ(combines.load(), 1);
   DbGroupInstance gone;
   EXPECT_ERR(db.GetGroupInstance(groupKeys[1], gone));
   for (int i : {0, 2, 3}) {
      ExpectPointInTime(i, 4);
   }
}

// An instance's record: the group row, its files and its disks in step. An
// instance replicated without configuration files still reads (a group
// loads every instance's record); a disk that cannot be read is an error
// naming the group and leaves no half-filled disk part.
TEST_F(InstancePruneTest, InstanceInfoHoldsAllItsDisksOrNone)
{
   MakeChain(3);
   GroupInstanceInfo info;
   ASSERT_OK(GetGroupInfoForInstance(g, groupKeys[0], info));
   EXPECT_TRUE(info.configFiles.empty());
   ASSERT_EQ(info.diskInstances.size(), 1u);
   ASSERT_EQ(info.disks.size(), 1u);
   EXPECT_EQ(info.disks[0].diskID, info.diskInstances[0].diskID);

   const DbKey withFiles = StartInstanceWithConfig(7, d, true);
   CompleteGroupInstance(withFiles, 7);
   ASSERT_OK(GetGroupInfoForInstance(g, withFiles, info));
   EXPECT_EQ(info.configFiles.size(), 2u);
   EXPECT_EQ(info.group.groupID, g);

   // A disk instance whose disk row is gone.
   std::vector<DbDiskInstance> disks;
   ASSERT_OK(db.GetDiskInstancesForGroupInstance(groupKeys[1], disks));
   ASSERT_FALSE(disks.empty());
   ASSERT_OK(db.AddFileWithInstance(g, groupKeys[1], 0, "vm.qcf", "vm-1.qcf", starts[1], 0, "", true, starts[1], 10));
   ASSERT_OK(GetGroupInfoForInstance(g, groupKeys[1], info));
   EXPECT_EQ(info.disks.size(), info.diskInstances.size());
   ASSERT_OK(db.RemoveDisk(d));
   TavError err = GetGroupInfoForInstance(g, groupKeys[1], info);
   ASSERT_ERR(err);
   EXPECT_EQ(err.GetGroupID(), std::optional<Tav_UUID>(g));
   EXPECT_TRUE(info.diskInstances.empty());
   EXPECT_TRUE(info.disks.empty());
   EXPECT_TRUE(info.configFiles.empty());
}

} // namespace

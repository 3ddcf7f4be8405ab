// The instance prune against a real group database and a real disk chain:
// stale instances go, and every instance the retention check keeps still
// reads back its own point in time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "server/core/StatsEvents.h"
#include "server/image/InstanceMgmt.h"
#include "server/image/InstanceMgmtOptions.h"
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
   // Newest first, as the group object hands them over.
   InstanceMgmt::RetentionList NewestFirst(const std::set<size_t>& pinned = {}) const
   {
      InstanceMgmt::RetentionList all;
      for (size_t i = groupKeys.size(); i-- > 0;) {
         all.push_back({groupKeys[i], starts[i], pinned.count(i) > 0});
      }
      return all;
   }
   std::vector<DbKey> groupKeys;
   std::vector<Timestamp> starts;
};

// Every statistics event of the group's prune (not of its disks' prunes,
// which name their disk) posted while it lives.
class EventCapture {
public:
   EventCapture()
   {
      StatsEvents::SetSink([this](const StatsEvent& e) {
         std::lock_guard<std::mutex> g(_lock);
         _events.push_back(e);
      });
   }
   ~EventCapture() { StatsEvents::SetSink(nullptr); }
   std::vector<StatsEvent> Named(const std::string& eventId) const
   {
      std::lock_guard<std::mutex> g(_lock);
      std::vector<StatsEvent> out;
      for (const StatsEvent& e : _events) {
         if (e.Text("eventID") == eventId && !e.Find("diskID")) {
            out.push_back(e);
         }
      }
      return out;
   }

private:
   mutable std::mutex _lock;
   std::vector<StatsEvent> _events;
};

std::vector<size_t> Numbers(const InstanceMgmt::RetentionList& list, const std::vector<DbKey>& keys)
{
   std::vector<size_t> out;
   for (const auto& inst : list) {
      out.push_back(static_cast<size_t>(std::find(keys.begin(), keys.end(), inst.groupInstanceKey) - keys.begin()));
   }
   return out;
}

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

// An instance with a new base disk (an extended disk) makes the older
// instances stale whatever the tiers keep, unless pinned or at or below the
// failover image's instance; the flag off keeps them. Pruned, they leave the
// newer instances readable.
TEST_F(InstancePruneTest, InstancesOlderThanANewBaseDiskAreStale)
{
   MakeChain(6, {3}); // group instances 0..4; 3 starts a new base disk
   ASSERT_EQ(groupKeys.size(), 5u);
   RetentionPolicyRef policy(new Tav::Replica::RetentionPolicy());
   policy->tiers = new Zulat::DataArray<Tav::Replica::RetentionPolicy::Tier>();
   Kernix::Ref<Tav::Replica::RetentionPolicy::Tier> tier(new Tav::Replica::RetentionPolicy::Tier());
   tier->numSlots = 10; // on its own, keeps every instance
   policy->tiers->push_back(tier);
   struct Case {
      const char* name;
      bool removeBeforeBase;
      std::set<size_t> pinned;
      int imageAt; // -1: no failover image
      std::vector<size_t> stale;
   };
   const Case cases[] = {
      {"older ones stale", true, {}, -1, {2, 1, 0}},
      {"pinned one kept", true, {1}, -1, {2, 0}},
      {"image instance and older kept", true, {}, 1, {2}},
      {"flag off keeps all", false, {}, -1, {}},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      if (c.imageAt >= 0) {
         group->SetImageKey(groupKeys[static_cast<size_t>(c.imageAt)]);
      }
      InstanceMgmt::RetentionList keep, stale;
      ASSERT_OK(InstanceMgmt::PruneCheck(*group, NewestFirst(c.pinned), policy, c.removeBeforeBase, keep, stale));
      group->ClearImageKey();
      EXPECT_EQ(Numbers(stale, groupKeys), c.stale);
      EXPECT_EQ(keep.size() + stale.size(), 5u);
   }
   InstanceMgmt::RetentionList keep, stale;
   ASSERT_OK(InstanceMgmt::PruneCheck(*group, NewestFirst(), policy, true, keep, stale));
   for (const auto& s : stale) {
      ASSERT_OK(InstanceMgmt::PruneInstance(group, s.groupInstanceKey, {true, false, false}));
   }
   std::vector<DbGroupInstance> left;
   ASSERT_OK(db.GetGroupInstances(g, DbInstanceFilter(), left));
   EXPECT_EQ(left.size(), 2u);
   for (int i : {3, 4, 5}) {
      ExpectPointInTime(i, 6);
   }
}

// A prune announces itself, reports its progress and its end, with the
// figures of the disk instances it removed; a failed disk prune is flagged.
TEST_F(InstancePruneTest, ConsolidationPostsStartProgressAndCompleteEvents)
{
   MakeChain(5); // instances 1 and 2 each have a newer instance above their child
   const uint32_t savedInterval = InstanceMgmtOptions::groupConsolidateMinStatUpdateSec;
   InstanceMgmtOptions::groupConsolidateMinStatUpdateSec = 0;
   const std::string gid = ::ToString(g);
   std::vector<DbDiskInstance> pruned;
   ASSERT_OK(db.GetDiskInstancesForGroupInstance(groupKeys[1], pruned));
   ASSERT_EQ(pruned.size(), 1u);
   {
      EventCapture events;
      ASSERT_OK(InstanceMgmt::PruneInstance(group, groupKeys[1], {true, false, false}));
      const auto start = events.Named("consolidateStart");
      ASSERT_EQ(start.size(), 1u);
      EXPECT_EQ(start[0].Text("groupID"), gid);
      EXPECT_EQ(start[0].Int("syncConsolidation", -1), 1);
      const auto progress = events.Named("consolidateProgress");
      ASSERT_FALSE(progress.empty());
      int64_t last = 0;
      for (const StatsEvent& e : progress) {
         EXPECT_EQ(e.Text("groupID"), gid);
         EXPECT_GT(e.Int("percentCompleted"), last);
         last = e.Int("percentCompleted");
         EXPECT_FALSE(e.Text("ETA").empty());
      }
      EXPECT_LE(last, 100);
      const auto complete = events.Named("consolidateComplete");
      ASSERT_EQ(complete.size(), 1u);
      EXPECT_EQ(complete[0].Text("groupID"), gid);
      EXPECT_EQ(complete[0].Int("bytesTransferred", -1), static_cast<int64_t>(pruned[0].transferBytes));
      EXPECT_GT(pruned[0].transferBytes, 0u);
      EXPECT_EQ(complete[0].Int("errorID", -1), 0);
      EXPECT_EQ(complete[0].Int("duration", -1), 0);
      EXPECT_EQ(complete[0].Int("throughput", -1), 0);
   }
   {
      LroStorageServices::Hooks hooks;
      hooks.combine = [](const Path&, const Path&, std::function<void(TavError)> done, FileSystemDisk::ProgressFn) {
         done(TavError::New().Comment("combine refused by the test"));
      };
      LroStorageServices::Install(hooks);
      EventCapture events;
      EXPECT_ERR(InstanceMgmt::PruneInstance(group, groupKeys[2], {false, false, false}));
      LroStorageServices::Reset();
      const auto start = events.Named("consolidateStart");
      ASSERT_EQ(start.size(), 1u);
      EXPECT_EQ(start[0].Int("syncConsolidation", -1), 0);
      const auto complete = events.Named("consolidateComplete");
      ASSERT_EQ(complete.size(), 1u);
      EXPECT_EQ(complete[0].Int("errorID", -1), 1);
   }
   InstanceMgmtOptions::groupConsolidateMinStatUpdateSec = savedInterval;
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

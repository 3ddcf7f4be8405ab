// Wiping a group's instances and flattening its instance hierarchy over a
// real disk chain: each leaves in the group's folder exactly the files its
// remaining rows name (every disk instance's descriptor with its data and
// map, every remaining instance's configuration files), nothing more and
// nothing less, and the instances left read back their own point in time.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "server/db/DistDb.h"
#include "server/replica/ReplicationGroupImpl.h"
#include "server/replica/test/ImageChainFixture.h"
#include "tests/support/TavTestSupport.h"
#include "tests/support/TempGroup.h"

using namespace TavServer;

namespace {

constexpr int kCount = 5; // the base, three completed instances above it, and the one being received

// A chain shape: the instances that start a base disk of their own.
class InstanceWipeFlattenTest : public ImageChain::ImageChainTest, public ::testing::WithParamInterface<std::set<int>> {
protected:
   std::string Tag() const override { return "iwf"; }
   // Each completed instance carries its configuration file and NVRAM.
   DbKey GroupInstanceFor(int i) override { return CompleteConfiguredInstance(i, true); }

   void Make()
   {
      MakeSourceChain(kCount, GetParam());
      RetentionPolicyRef policy(new Tav::Replica::RetentionPolicy());
      policy->tiers = new Zulat::DataArray<Tav::Replica::RetentionPolicy::Tier>();
      Kernix::Ref<Tav::Replica::RetentionPolicy::Tier> tier(new Tav::Replica::RetentionPolicy::Tier());
      tier->numSlots = 8;
      policy->tiers->push_back(tier);
      ASSERT_OK(db.SetGroupRetentionPolicy(g, policy));
      ASSERT_OK(db.ClearOpInProgress(g, "ADD"));
      ASSERT_OK(ReplicationGroupImpl::Create(
         g, [](const Kernix::Ref<GroupState>&, const Kernix::Ref<ReplicationGroupImpl>&) {}, 7, obj));
      ASSERT_EQ(Present(), Named()) << "the chain as made";
   }
   void TearDown() override
   {
      if (obj) {
         TavTest::DrainGroupWork();
         obj->ReleaseInt(false).Ignored();
         obj = nullptr;
         TavTest::DrainGroupWork();
      }
      ImageChainTest::TearDown();
   }

   // The files of the group's folder, its database's own left out.
   std::set<std::string> Present()
   {
      std::set<std::string> out;
      for (const auto& e : std::filesystem::directory_iterator(dir.FullPath())) {
         const std::string n = e.path().filename().string();
         if (e.is_regular_file() && n.rfind(DistDb::GroupDbFileName, 0) != 0)
            out.insert(n);
      }
      return out;
   }
   // The value of a key of the disk descriptor at p ("" when absent).
   static std::string DescriptorValue(const Path& p, const std::string& key)
   {
      std::ifstream in(p.FullPath());
      const std::string head = key + " = \"";
      for (std::string line; std::getline(in, line);) {
         if (line.rfind(head, 0) == 0 && line.size() > head.size() && line.back() == '"')
            return line.substr(head.size(), line.size() - head.size() - 1);
      }
      return std::string();
   }
   // The files the rows name: each disk instance's descriptor with the data
   // and map files it names, and each instance's configuration files.
   std::set<std::string> Named()
   {
      std::set<std::string> out;
      DbDiskInfo disk = Row();
      std::vector<DbDiskInstance> instances;
      EXPECT_OK(db.GetDiskInstancesForDisk(disk, instances));
      for (const DbDiskInstance& di : instances) {
         EXPECT_FALSE(di.basename.empty());
         out.insert(di.basename);
         for (const char* key : {"extent", "map"}) {
            const std::string named = DescriptorValue(dir.Join(di.basename), key);
            EXPECT_FALSE(named.empty()) << di.basename << " names no " << key;
            out.insert(named);
         }
      }
      std::vector<DbGroupInstance> rows;
      EXPECT_OK(db.GetGroupInstances(g, DbInstanceFilter(), rows));
      for (const DbGroupInstance& row : rows) {
         std::vector<DbFileInfo> files;
         EXPECT_OK(db.GetInstanceFiles(row.groupInstanceKey, files));
         for (const DbFileInfo& f : files)
            out.insert(f.basename);
      }
      return out;
   }
   size_t InstanceRows()
   {
      std::vector<DbGroupInstance> rows;
      EXPECT_OK(db.GetGroupInstances(g, DbInstanceFilter(), rows));
      return rows.size();
   }

   Kernix::Ref<ReplicationGroupImpl> obj;
};

TEST_P(InstanceWipeFlattenTest, AWipeLeavesTheBaseDiskAndNothingElse)
{
   Make();
   obj->NotifyWipeAllInstances();
   std::string op;
   for (int i = 0; i < 500; ++i) {
      if (InstanceRows() == 0 && db.GetOpInProgress(g, op).IsTavCode(TavErrorCode::DbObjectNotFound))
         break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
   }
   TavTest::DrainGroupWork();
   EXPECT_EQ(InstanceRows(), 0u);
   const DbDiskInfo disk = Row();
   EXPECT_EQ(DbKey::Compare(disk.currentInstanceKey, disk.baseInstanceKey), 0);
   EXPECT_EQ(Present(), (std::set<std::string>{"base.zimg", "base-sparse.zimg", "base-map.zimg"}));
   EXPECT_EQ(Present(), Named());
   ExpectPointInTime(0, kCount);
}

// Every instance is pruned, the one being received too: the running point
// alone is left, in the base disk's descriptor (with the data of the newest
// base when there were two), with the newest data of all.
TEST_P(InstanceWipeFlattenTest, AFlattenLeavesTheRunningPointInTheBaseFileAndNothingElse)
{
   Make();
   ASSERT_OK(obj->FlattenInstanceHierarchy());
   TavTest::DrainGroupWork();
   EXPECT_EQ(InstanceRows(), 0u);
   EXPECT_EQ(Present(), Named());
   if (GetParam().empty()) {
      EXPECT_EQ(Present(), (std::set<std::string>{"base.zimg", "base-sparse.zimg", "base-map.zimg"}));
   }
   const DbDiskInfo disk = Row();
   std::vector<DbDiskInstance> left;
   ASSERT_OK(db.GetDiskInstancesForDisk(disk, left));
   ASSERT_EQ(left.size(), 1u);
   EXPECT_EQ(DbKey::Compare(left[0].diskInstanceKey, keys.back()), 0);
   EXPECT_EQ(DbKey::Compare(disk.currentInstanceKey, keys.back()), 0);
   EXPECT_EQ(left[0].basename, "base.zimg");
   ExpectPointInTime(kCount - 1, kCount);
}

INSTANTIATE_TEST_SUITE_P(Chains, InstanceWipeFlattenTest, ::testing::Values(std::set<int>{}, std::set<int>{2}),
                         [](const ::testing::TestParamInfo<std::set<int>>& info) {
                            return info.param.empty() ? std::string("OneBase") : std::string("ASecondBase");
                         });

} // namespace

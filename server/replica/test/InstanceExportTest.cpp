// Instance export and the group's checks around image creation, over a real
// group database: an export leaves its files and no active image, an
// unknown instance is refused, an independent group with unclaimed
// instances gets no image, a promoted instance's failover drops a snapshot
// request, a build that fails after the locks were eased frees the image
// slot again, and a creation waiting for a busy group shows 5 percent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "server/db/DistDb.h"
#include "server/lro/PersistentCleanup.h"
#include "server/replica/InstanceExport.h"
#include "server/replica/ReplicationGroupImpl.h"
#include "server/replica/ReplicationGroupImplOptions.h"
#include "server/replica/test/GroupObjectFixture.h"
#include "shared/Path.h"
#include "tests/support/TavTestSupport.h"
#include "tests/support/TempGroup.h"

using namespace TavServer;

namespace {

class InstanceExportTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      GroupObject::MakeLoadedGroup(_root.Path(), "ds-export-", "grp-export-", {}, _datastore, _group, _gid);
   }
   void TearDown() override
   {
      ReplicationGroupImplOptions::forceCollapseForPromotedInstance = true;
      ReplicationGroupImplOptions::cfgProgressReportBkgndFrequency = 10;
      TavTest::DrainGroupWork();
      if (_obj)
         _obj->ReleaseInt(false).Ignored();
      TavTest::DrainGroupWork();
   }
   // A completed instance with its configuration file; returns its key.
   DbKey AddInstance(const std::string& label, int n)
   {
      DbKey key;
      GroupObject::AddCompletedInstance(*_group, label, n, "vm " + label, &key);
      return key;
   }
   void Load()
   {
      ASSERT_OK(ReplicationGroupImpl::Create(
         _gid, [](const Kernix::Ref<GroupState>&, const Kernix::Ref<ReplicationGroupImpl>&) {}, 7, _obj));
   }
   Kernix::Ref<Zulat::DataArray<Tav::Replica::IdentSpec>> Locations(const std::string& dir)
   {
      return GroupObject::Locations({_group->GroupId()}, _datastore, dir);
   }
   LroResult Export(const Kernix::Optional<std::string>& instance, const std::string& dir)
   {
      ExportInstanceLro::Args args;
      args.instanceId = instance;
      args.locations = Locations(dir);
      Kernix::Ref<ExportInstanceLro> lro(
         new ExportInstanceLro(GroupRoleRef<GroupImages>(_obj, _gid, _obj->Images()), std::move(args)));
      lro->Run().Ignored();
      return lro->GetResult();
   }
   bool HasActiveImage()
   {
      Kernix::Ref<Zulat::MoRef> active;
      _obj->GetActiveImage(active);
      return active || _obj->GetGroupState()->GetImageKey().Valid();
   }
   Path Dir(const std::string& dir) const { return Path(_datastore, dir); }

   TavTest::TempDir _root{"tav-export"};
   std::string _datastore;
   std::unique_ptr<TavTest::TempGroup> _group;
   Tav_UUID _gid{};
   Kernix::Ref<ReplicationGroupImpl> _obj;
};

TEST_F(InstanceExportTest, AnExportLeavesItsFilesAndTheGroupWithoutAnImage)
{
   AddInstance("i1", 1);
   AddInstance("i2", 2);
   _group->KeepInstances(4);
   Load();

   LroResult r = Export(std::string("i1"), "exp1");
   ASSERT_OK(r.error);
   auto* vms = dynamic_cast<Zulat::DataArray<Tav::Replica::VirtualMachineImage>*>(r.value.get());
   ASSERT_TRUE(vms);
   ASSERT_EQ(vms->items.size(), 1u);
   EXPECT_EQ(vms->items[0]->virtualMachineIdent->id, _group->GroupId());
   ASSERT_TRUE(vms->items[0]->configFiles);
   ASSERT_FALSE(vms->items[0]->configFiles->items.empty());
   for (const auto& file : vms->items[0]->configFiles->items) {
      const Path p = Dir("exp1").Join(file->baseFileName);
      EXPECT_TRUE(std::filesystem::exists(p.FullPath())) << p.FullPath();
   }
   std::ifstream qcf(Dir("exp1").Join("vm.qcf").FullPath());
   std::string text((std::istreambuf_iterator<char>(qcf)), std::istreambuf_iterator<char>());
   EXPECT_NE(text.find("vm i1"), std::string::npos) << text;
   EXPECT_FALSE(HasActiveImage());
   DbGroupImage row;
   EXPECT_TAV_CODE(DistDb::RouteAnd(_gid,
                                    [&](DistDb& db) {
                                       std::vector<DbGroupInstance> rows;
                                       TavError err = db.GetGroupInstances(_gid, DbInstanceFilter(), rows);
                                       return err ? err : db.GetGroupImage(rows.at(0).groupInstanceKey, row);
                                    }),
                   TavErrorClass::Tav, TavErrorCode::DbObjectNotFound);

   // The slot is free: the newest instance exports next, beside the first.
   r = Export({}, "exp2");
   ASSERT_OK(r.error);
   EXPECT_TRUE(std::filesystem::exists(Dir("exp2").Join("vm.qcf").FullPath()));
   EXPECT_TRUE(std::filesystem::exists(Dir("exp1").Join("vm.qcf").FullPath()));
   EXPECT_FALSE(HasActiveImage());
}

TEST_F(InstanceExportTest, AnUnknownInstanceOrNoneAtAllIsRefused)
{
   Load();
   LroResult r = Export({}, "exp");
   EXPECT_TAV_CODE(r.error, TavErrorClass::Tav, TavErrorCode::NoInstances);
   AddInstance("i1", 1);
   _obj->ReleaseInt(false).Ignored();
   _obj = nullptr;
   ASSERT_OK(DistDb::LoadGroupDb(_gid, _group->Datastore(), TavTest::TempGroup::kServiceId, false, true));
   Load();
   r = Export(std::string("nope"), "exp");
   EXPECT_TAV_CODE(r.error, TavErrorClass::Tav, TavErrorCode::InstanceNotFound);
   EXPECT_NE(TavTest::ErrorText(r.error).find("On creating image"), std::string::npos);
   EXPECT_FALSE(r.value);
   EXPECT_FALSE(HasActiveImage());
   EXPECT_FALSE(std::filesystem::exists(Dir("exp").Join("vm.qcf").FullPath()));
}

// An independent group images only its newest instance, and only when the
// client has released every older prepared one.
TEST_F(InstanceExportTest, AnIndependentGroupWithUnclaimedInstancesGetsNoImage)
{
   Kernix::Ref<Tav::Replica::IndependentRetentionPolicy> policy(new Tav::Replica::IndependentRetentionPolicy());
   policy->providerUuid = "provider-1";
   ASSERT_OK(DistDb::RouteAnd(
      _gid, [&](DistDb& db) { return db.SetGroupRetentionPolicy(_gid, RetentionPolicyRef(policy.get())); }));
   const DbKey older = AddInstance("i1", 1);
   AddInstance("i2", 2);
   ASSERT_OK(DistDb::RouteAnd(_gid, [&](DistDb& db) { return db.MarkInstancePrepared(_gid, older); }));
   Load();
   Kernix::Ref<Zulat::MoRef> image;
   TavError err =
      _obj->Images().DoCreateImage(true, {}, false, Locations("tb").get(), false, false, false, nullptr, {}, image);
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::HasIndependentInstances);
   EXPECT_NE(TavTest::ErrorText(err).find("Group has unclaimed instances."), std::string::npos);
   EXPECT_NE(TavTest::ErrorText(err).find("[" + older.ToSql() + "]"), std::string::npos) << TavTest::ErrorText(err);
   EXPECT_FALSE(image);
   EXPECT_FALSE(HasActiveImage());
   // Once the older one is released the newest is imaged.
   ASSERT_OK(DistDb::RouteAnd(_gid, [&](DistDb& db) { return db.MarkInstanceReleased(_gid, older); }));
   _obj->ReleaseInt(false).Ignored();
   _obj = nullptr;
   ASSERT_OK(DistDb::LoadGroupDb(_gid, _group->Datastore(), TavTest::TempGroup::kServiceId, false, true));
   Load();
   ASSERT_OK(
      _obj->Images().DoCreateImage(true, {}, false, Locations("tb").get(), false, false, false, nullptr, {}, image));
   Kernix::Ref<Tav::Replica::GroupImageInfo> info;
   _obj->GetActiveImageInfo(info);
   ASSERT_TRUE(info);
   EXPECT_EQ(info->instanceId, "i2");
   ASSERT_OK(_obj->Images().DoRevertImage(image.get(), ImageDeleteMode::DELETE_ALL, false, {}));
}

TEST_F(InstanceExportTest, AFailoverOfAPromotedInstanceDropsASnapshotRequest)
{
   const DbKey promoted = AddInstance("i1", 1);
   AddInstance("i2", 2);
   _group->KeepInstances(4);
   ASSERT_OK(DistDb::RouteAnd(_gid, [&](DistDb& db) { return db.MarkInstancePromoted(promoted, true); }));
   Load();
   for (bool force : {true, false}) {
      SCOPED_TRACE(force ? "forced collapse" : "snapshots kept");
      ReplicationGroupImplOptions::forceCollapseForPromotedInstance = force;
      std::filesystem::create_directories(Dir("fo").FullPath());
      Kernix::Ref<Zulat::MoRef> image;
      TavError err =
         _obj->Images().DoCreateImage(false, {}, true, Locations("fo").get(), false, false, false, nullptr, {}, image);
      if (force) {
         ASSERT_OK(err);
      }
      if (!err) {
         Kernix::Ref<Tav::Replica::GroupImageInfo> info;
         _obj->GetActiveImageInfo(info);
         ASSERT_TRUE(info);
         EXPECT_EQ(info->instanceId, "i1");
         EXPECT_EQ(info->snapshotPITImages, !force);
         ASSERT_OK(_obj->Images().DoRevertImage(image.get(), ImageDeleteMode::DELETE_ALL, false, {}));
      }
      EXPECT_FALSE(HasActiveImage());
   }
}

// The build runs under a read hold of the group state; one that fails takes
// the write lock back and frees the slot, and the group goes on as before.
TEST_F(InstanceExportTest, AFailedBuildFreesTheSlotAndTheLocks)
{
   AddInstance("i1", 1);
   Load();
   Kernix::Ref<Zulat::DataArray<Tav::Replica::IdentSpec>> bad = Locations("tb");
   bad->items[0]->location = new Tav::Replica::UriLocation();
   Kernix::Ref<Zulat::MoRef> image;
   TavError err = _obj->Images().DoCreateImage(true, {}, false, bad.get(), false, false, false, nullptr, {}, image);
   EXPECT_ERR(err) << "an image without a datastore directory";
   EXPECT_FALSE(HasActiveImage());
   EXPECT_TRUE(_obj->GetGroupState()->IsUnlocked());
   ASSERT_OK(
      _obj->Images().DoCreateImage(true, {}, false, Locations("tb").get(), false, false, false, nullptr, {}, image));
   EXPECT_TRUE(HasActiveImage());
   EXPECT_TRUE(_obj->GetGroupState()->IsUnlocked());
   ASSERT_OK(_obj->Images().DoRevertImage(image.get(), ImageDeleteMode::DELETE_ALL, false, {}));
}

// While another holder keeps the group busy, the task shows 5 percent
// again and again; once the locks are had the build goes on.
TEST_F(InstanceExportTest, FivePercentShowsWhileTheGroupIsBusy)
{
   AddInstance("i1", 1);
   Load();
   ReplicationGroupImplOptions::cfgProgressReportBkgndFrequency = 1;
   std::mutex m;
   std::vector<int> seen;
   auto progress = [&](int p) {
      std::lock_guard<std::mutex> g(m);
      seen.push_back(p);
      return true;
   };
   auto fives = [&] {
      std::lock_guard<std::mutex> g(m);
      return std::count(seen.begin(), seen.end(), 5);
   };
   const Kernix::Ref<GroupState> state = _obj->GetGroupState();
   state->WriteLock();
   Kernix::Ref<Zulat::MoRef> image;
   TavError err;
   std::thread create([&] {
      err = _obj->Images().DoCreateImage(true, {}, false, Locations("tb").get(), false, false, false, nullptr, progress,
                                         image);
   });
   for (int i = 0; i < 100 && fives() < 2; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
   EXPECT_GE(fives(), 2);
   EXPECT_FALSE(image);
   state->Unlock();
   create.join();
   ASSERT_OK(err);
   ASSERT_OK(_obj->Images().DoRevertImage(image.get(), ImageDeleteMode::DELETE_ALL, false, {}));
}

// A detach whose image row cannot be removed is no success, and nothing
// marks the image for a revert on the way: the next load finds the image
// whole instead of removing the directory the export was to leave.
TEST_F(InstanceExportTest, AnExportWhoseImageRowCannotGoKeepsItsFilesAcrossALoad)
{
   AddInstance("i1", 1);
   _group->KeepInstances(4);
   Load();
   ASSERT_EQ(_group->Exec("CREATE TRIGGER keepImage BEFORE DELETE ON GroupImage "
                          "BEGIN SELECT RAISE(ABORT, 'injected'); END;"),
             "");
   LroResult r = Export(std::string("i1"), "exp");
   EXPECT_ERR(r.error);
   ASSERT_EQ(_group->Exec("DROP TRIGGER keepImage"), "");
   const Path qcf = Dir("exp").Join("vm.qcf");
   ASSERT_TRUE(std::filesystem::exists(qcf.FullPath()));

   _obj->ReleaseInt(false).Ignored();
   _obj = nullptr;
   ASSERT_OK(DistDb::LoadGroupDb(_gid, _group->Datastore(), TavTest::TempGroup::kServiceId, false, true));
   Load();
   PersistentCleanup::CheckPending(Dir("exp")).Ignored();
   EXPECT_TRUE(std::filesystem::exists(qcf.FullPath()));
}

} // namespace

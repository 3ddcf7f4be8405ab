// The prepare half of a commit to image over a real group database: the
// failover image becomes prepared with its row, a second prepare changes
// nothing, a prepare cut short is finished (and the image repaired) by the
// next one, and what may not be committed is refused before anything is
// written.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "server/db/DistDb.h"
#include "server/replica/ReplicaGroupImageImpl.h"
#include "server/replica/ReplicationGroupImpl.h"
#include "server/replica/test/GroupObjectFixture.h"
#include "server/core/TavServerManagedObjectImpl.h"
#include "shared/Path.h"
#include "shared/TavErrorCode.h"
#include "tests/support/TavTestSupport.h"
#include "tests/support/TempGroup.h"

using namespace TavServer;

namespace {

class CommitToImagePrepareTest : public ::testing::Test {
protected:
   struct Group {
      std::string datastore;
      std::unique_ptr<TavTest::TempGroup> temp;
      Tav_UUID gid{};
      Kernix::Ref<ReplicationGroupImpl> obj;
   };

   void SetUp() override { MakeGroup(_a); }
   void TearDown() override
   {
      TavTest::DrainGroupWork();
      for (Group* g : {&_a, &_b}) {
         if (!g->obj)
            continue;
         Kernix::Ref<Zulat::MoRef> active;
         g->obj->GetActiveImage(active);
         if (Kernix::Ref<ReplicaGroupImageImpl> image = Image(active.get()))
            UnregisterServerObject(image.get());
         g->obj->ReleaseInt(false).Ignored();
      }
      TavTest::DrainGroupWork();
   }

   void MakeGroup(Group& g)
   {
      GroupObject::MakeLoadedGroup(_root.Path(), "ds-cti-", "grp-cti-", {}, g.datastore, g.temp, g.gid);
   }
   // A completed instance with its configuration file.
   void AddInstance(Group& g, const std::string& label, int n)
   {
      GroupObject::AddCompletedInstance(*g.temp, label, n, "vm-" + label);
   }
   void Load(Group& g)
   {
      ASSERT_OK(ReplicationGroupImpl::Create(
         g.gid, [](const Kernix::Ref<GroupState>&, const Kernix::Ref<ReplicationGroupImpl>&) {}, 7, g.obj));
   }
   // An image of the group's machine in the directory dir of its datastore.
   Kernix::Ref<Zulat::MoRef> MakeImage(Group& g, bool testBubble, const std::string& dir)
   {
      Kernix::Ref<Zulat::DataArray<Tav::Replica::IdentSpec>> locations =
         GroupObject::Locations({g.temp->GroupId()}, g.datastore, dir);
      if (!testBubble)
         std::filesystem::create_directories(Path(g.datastore, dir).FullPath());
      Kernix::Ref<Zulat::MoRef> out;
      EXPECT_OK(
         g.obj->Images().DoCreateImage(testBubble, {}, false, locations.get(), false, false, false, nullptr, {}, out));
      return out;
   }
   static Kernix::Ref<ReplicaGroupImageImpl> Image(Zulat::MoRef* ref)
   {
      if (!ref)
         return nullptr;
      Kernix::Ref<Zulat::ManagedObject> found = LookupServerObject(ref->GetId());
      return Kernix::Ref<ReplicaGroupImageImpl>(dynamic_cast<ReplicaGroupImageImpl*>(found.get()));
   }
   std::string OpRow(Group& g)
   {
      std::string op;
      TavError err = DistDb::RouteAnd(g.gid, [&](DistDb& db) { return db.GetOpInProgress(g.gid, op); });
      if (err.IsTavCode(TavErrorCode::DbObjectNotFound))
         return "none";
      return err ? std::string("<").append(err.Summarize()).append(">") : op;
   }
   TavError Prepare(Group& g, Zulat::MoRef* image, GroupImageCommit::VmImages& vms, bool consolidate = false)
   {
      return g.obj->ImageCommit().PrepareCommitToImageInt(image, consolidate, {}, vms);
   }

   TavTest::TempDir _root{"tav-ctiprep"};
   Group _a, _b;
};

TEST_F(CommitToImagePrepareTest, AFailoverImageBecomesPreparedAndASecondPrepareChangesNothing)
{
   AddInstance(_a, "i1", 1);
   Load(_a);
   Kernix::Ref<Zulat::MoRef> ref = MakeImage(_a, false, "fo");
   ASSERT_TRUE(ref);
   GroupImageCommit::VmImages vms;
   ASSERT_OK(Prepare(_a, ref.get(), vms));
   Kernix::Ref<ReplicaGroupImageImpl> image = Image(ref.get());
   ASSERT_TRUE(image);
   EXPECT_EQ(image->GetState(), ReplicaGroupImageImpl::kPrepared);
   EXPECT_EQ(OpRow(_a), "PreparedCTI");
   EXPECT_EQ(_a.obj->GetDestroyOp(), "CommitToImage");
   ASSERT_TRUE(vms);
   ASSERT_EQ(vms->items.size(), 1u);
   ASSERT_TRUE(vms->items[0]->configFiles);
   ASSERT_EQ(vms->items[0]->configFiles->items.size(), 1u);
   EXPECT_EQ(vms->items[0]->configFiles->items[0]->baseFileName, "vm.qcf");

   GroupImageCommit::VmImages again;
   ASSERT_OK(Prepare(_a, ref.get(), again));
   ASSERT_TRUE(again);
   ASSERT_EQ(again->items.size(), 1u);
   EXPECT_EQ(again->items[0].get(), vms->items[0].get());
   EXPECT_EQ(OpRow(_a), "PreparedCTI");

   // Other destroy operations are refused from now on; the image stays.
   EXPECT_TAV_CODE(_a.obj->SetDestroyOp("Remove"), TavErrorClass::Tav, TavErrorCode::GroupBeingDestroyed);
   EXPECT_TAV_CODE(image->RevertOrDetach(ImageDeleteMode::DELETE_ALL, {}), TavErrorClass::Tav,
                   TavErrorCode::ImageCommitInProgress);
}

// Each refusal comes before the group database is written, with its fault
// code and the operation's comment.
TEST_F(CommitToImagePrepareTest, WhatMayNotBeCommittedIsRefusedFirst)
{
   AddInstance(_a, "i1", 1);
   Load(_a);
   MakeGroup(_b);
   AddInstance(_b, "j1", 1);
   Load(_b);
   struct Case {
      const char* what;
      TavErrorCode::ErrNum code;
      const char* comment;
   };
   auto expect = [&](Zulat::MoRef* ref, const Case& c) {
      SCOPED_TRACE(c.what);
      GroupImageCommit::VmImages vms;
      TavError err = Prepare(_a, ref, vms);
      EXPECT_TAV_CODE(err, TavErrorClass::Tav, c.code);
      const std::string text = TavTest::ErrorText(err);
      EXPECT_NE(text.find(c.comment), std::string::npos) << text;
      EXPECT_NE(text.find("Prepare commit to image"), std::string::npos) << text;
      EXPECT_FALSE(vms);
      EXPECT_EQ(OpRow(_a), "none");
      EXPECT_EQ(_a.obj->GetDestroyOp(), "NONE");
   };
   // Held as the runtime holds the argument of a call.
   Kernix::Ref<Zulat::MoRef> none(new Zulat::MoRef("GroupImage", "Tav.Replica.GroupImage.none"));
   expect(none.get(), {"no such image", TavErrorCode::ManagedObjectNotFound, "Prepare commit to image"});

   Kernix::Ref<Zulat::MoRef> bubble = MakeImage(_a, true, "tb");
   expect(bubble.get(), {"a test bubble", TavErrorCode::ImageTypeMismatch, "Commit to a test-bubble image"});
   ASSERT_OK(_a.obj->Images().DoRevertImage(bubble.get(), ImageDeleteMode::DELETE_ALL, false, {}));

   Kernix::Ref<Zulat::MoRef> theirs = MakeImage(_b, false, "fo");
   expect(theirs.get(), {"another group's image", TavErrorCode::ImageOwnerMismatch, "not group"});
   EXPECT_EQ(OpRow(_b), "none");
   // Also once its own group has prepared it.
   GroupImageCommit::VmImages theirVms;
   ASSERT_OK(Prepare(_b, theirs.get(), theirVms));
   expect(theirs.get(), {"another group's prepared image", TavErrorCode::ImageOwnerMismatch, "not group"});
}

// The image object's own commit steps refuse out of order, each naming what
// it found, and write nothing.
TEST_F(CommitToImagePrepareTest, TheImagesStepsRefuseOutOfOrder)
{
   AddInstance(_a, "i1", 1);
   Load(_a);
   MakeGroup(_b);
   AddInstance(_b, "j1", 1);
   Load(_b);
   Kernix::Ref<ReplicaGroupImageImpl> image = Image(MakeImage(_a, false, "fo").get());
   ASSERT_TRUE(image);
   Kernix::Ref<GroupInstanceDataImpl> instance;
   TavError err = image->PrepareForCommit(_b.obj->GetGroupState(), instance);
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::ImageOwnerMismatch);
   EXPECT_NE(
      TavTest::ErrorText(err).find("Image associated with " + _a.temp->GroupId() + ", not group " + _b.temp->GroupId()),
      std::string::npos)
      << TavTest::ErrorText(err);
   err = image->SetPrepared();
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::UnexpectedTransition);
   EXPECT_NE(TavTest::ErrorText(err).find("Transition from created to prepared"), std::string::npos)
      << TavTest::ErrorText(err);
   EXPECT_EQ(image->GetState(), ReplicaGroupImageImpl::kCreated);
   EXPECT_EQ(OpRow(_a), "none");

   Kernix::Ref<ReplicaGroupImageImpl> bubble = Image(MakeImage(_b, true, "tb").get());
   ASSERT_TRUE(bubble);
   err = bubble->PrepareForCommit(_b.obj->GetGroupState(), instance);
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::ImageTypeMismatch);
   EXPECT_NE(TavTest::ErrorText(err).find("Cannot commit to a test-bubble image."), std::string::npos);
   EXPECT_EQ(bubble->GetState(), ReplicaGroupImageImpl::kCreated);
   EXPECT_EQ(OpRow(_b), "none");

   // Reverted, it cannot be prepared at all.
   ASSERT_OK(_a.obj->Images().DoRevertImage(image->_GetRef().get(), ImageDeleteMode::DELETE_ALL, false, {}));
   err = image->PrepareForCommit(_a.obj->GetGroupState(), instance);
   EXPECT_NE(TavTest::ErrorText(err).find("Image already reverted, cannot be commited."), std::string::npos)
      << TavTest::ErrorText(err);
   EXPECT_EQ(OpRow(_a), "none");
}

// An image whose configuration file went missing is refused and keeps its
// state; once the file is back the prepare goes through.
TEST_F(CommitToImagePrepareTest, AMissingImageFileIsRefused)
{
   AddInstance(_a, "i1", 1);
   Load(_a);
   Kernix::Ref<Zulat::MoRef> ref = MakeImage(_a, false, "fo");
   const Path qcf = Path(_a.datastore, "fo").Join("vm.qcf");
   const Path kept = Path(_a.datastore, "fo").Join("vm.qcf.kept");
   std::filesystem::rename(qcf.FullPath(), kept.FullPath());
   GroupImageCommit::VmImages vms;
   TavError err = Prepare(_a, ref.get(), vms);
   ASSERT_ERR(err);
   const std::string text = TavTest::ErrorText(err);
   EXPECT_NE(text.find("Invalid cfg/image paths."), std::string::npos) << text;
   EXPECT_NE(text.find("is considered invalid."), std::string::npos) << text;
   EXPECT_EQ(Image(ref.get())->GetState(), ReplicaGroupImageImpl::kCreated);
   EXPECT_EQ(OpRow(_a), "none");

   std::filesystem::rename(kept.FullPath(), qcf.FullPath());
   ASSERT_OK(Prepare(_a, ref.get(), vms));
   EXPECT_EQ(OpRow(_a), "PreparedCTI");
}

// A prepare that stopped after "PreparingCTI" (the server went down) is
// finished by the next one after the group is loaded again, and the image
// is repaired on the way even though nothing is pruned.
TEST_F(CommitToImagePrepareTest, APrepareCutShortIsFinishedAndTheImageRepaired)
{
   AddInstance(_a, "i1", 1);
   Load(_a);
   Kernix::Ref<Zulat::MoRef> ref = MakeImage(_a, false, "fo");
   Kernix::Ref<ReplicaGroupImageImpl> image = Image(ref.get());
   ASSERT_TRUE(image);
   ASSERT_OK(DistDb::RouteAnd(
      _a.gid, [&](DistDb& db) { return db.SetPreparingCommitToImage(_a.gid, image->GetInstanceKey()); }));
   // The server goes down: the group and its image objects go, the files
   // and rows stay.
   UnregisterServerObject(image.get());
   image = nullptr;
   ASSERT_OK(_a.obj->ReleaseInt(false));
   _a.obj = nullptr;
   ASSERT_OK(DistDb::LoadGroupDb(_a.gid, _a.temp->Datastore(), TavTest::TempGroup::kServiceId, false, true));
   Load(_a);
   ASSERT_TRUE(_a.obj);
   EXPECT_EQ(_a.obj->GetDestroyOp(), "CommitToImage");
   Kernix::Ref<Zulat::MoRef> active;
   _a.obj->GetActiveImage(active);
   image = Image(active.get());
   ASSERT_TRUE(image);
   EXPECT_EQ(image->GetState(), ReplicaGroupImageImpl::kPrepareInProgress);

   // The repair rewrites the image's configuration file over what the
   // image's machine made of it.
   const Path qcf = Path(_a.datastore, "fo").Join("vm.qcf");
   std::ofstream(qcf.FullPath(), std::ios::trunc) << "displayName = \"vm-i1-renamed\"\nvm.genid = \"7\"\n";
   GroupImageCommit::VmImages vms;
   ASSERT_OK(Prepare(_a, active.get(), vms));
   EXPECT_EQ(image->GetState(), ReplicaGroupImageImpl::kPrepared);
   EXPECT_EQ(OpRow(_a), "PreparedCTI");
   std::ifstream in(qcf.FullPath());
   const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
   EXPECT_NE(text.find("displayName = \"vm-i1-renamed\""), std::string::npos) << text;
   EXPECT_EQ(text.find("vm.genid"), std::string::npos) << text;
}

// With consolidation asked for, every instance older than the image's is
// pruned and the image is repaired; the newer one stays.
TEST_F(CommitToImagePrepareTest, ConsolidationPrunesTheOlderInstances)
{
   AddInstance(_a, "i1", 1);
   AddInstance(_a, "i2", 2);
   AddInstance(_a, "i3", 3);
   _a.temp->KeepInstances(5);
   Load(_a);
   Kernix::Ref<Zulat::DataArray<Tav::Replica::IdentSpec>> locations(new Zulat::DataArray<Tav::Replica::IdentSpec>());
   Kernix::Ref<Tav::Replica::IdentSpec> spec(new Tav::Replica::IdentSpec());
   spec->id = _a.temp->GroupId();
   spec->location = Path(_a.datastore, "fo").ToLocation();
   locations->items.emplace_back(spec);
   std::filesystem::create_directories(Path(_a.datastore, "fo").FullPath());
   Kernix::Ref<Zulat::MoRef> ref;
   ASSERT_OK(_a.obj->Images().DoCreateImage(false, std::string("i2"), false, locations.get(), false, false, false,
                                            nullptr, {}, ref));
   GroupImageCommit::VmImages vms;
   ASSERT_OK(Prepare(_a, ref.get(), vms, true));
   std::vector<std::string> left;
   for (const DbGroupInstance& row : _a.temp->Instances())
      if (!row.isPruned)
         left.push_back(row.instanceLabel);
   EXPECT_EQ(left, (std::vector<std::string>{"i2", "i3"}));
   EXPECT_EQ(OpRow(_a), "PreparedCTI");
}

} // namespace

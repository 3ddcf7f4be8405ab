// The finalize half of a commit to image over a real group database: a
// prepared failover image ends the group and keeps its files; an image that
// is not prepared, or not known, changes nothing; a finalize whose removal
// already ran only cleans the objects up; and a finalize the database
// records as started is finished when the group is loaded.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "server/db/DistDb.h"
#include "server/replica/ReplicationGroupImpl.h"
#include "server/replica/test/GroupObjectFixture.h"
#include "server/core/TavServerManagedObjectImpl.h"
#include "shared/Path.h"
#include "tests/support/TavTestSupport.h"
#include "tests/support/TempGroup.h"

using namespace TavServer;

namespace {

std::string ReadText(const std::string& path)
{
   std::ifstream in(path);
   return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class CommitToImageFinalizeTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      GroupObject::MakeLoadedGroup(_root.Path(), "ds-cti-", "grp-cti-", {}, _datastore, _group, _gid);
      AddInstance(*_group, "i1", 1);
   }
   void TearDown() override
   {
      TavTest::DrainGroupWork();
      if (_obj && ReplicationGroupImpl::Lookup(_gid) == _obj)
         _obj->ReleaseFailedLoad();
      TavTest::DrainGroupWork();
   }
   // A completed instance of group with its configuration file.
   static void AddInstance(const TavTest::TempGroup& group, const std::string& label, int n)
   {
      GroupObject::AddCompletedInstance(group, label, n, "vm " + label);
   }
   TavError Load()
   {
      return ReplicationGroupImpl::Create(
         _gid, [this](const Kernix::Ref<GroupState>&, const Kernix::Ref<ReplicationGroupImpl>&) { ++_removedCalls; }, 7,
         _obj);
   }
   // Takes the group and its image off this server as a restart does,
   // keeping the database and the files.
   void Unload()
   {
      _obj->ReleaseFailedLoad();
      _obj = nullptr;
      if (_imageRef) {
         if (Kernix::Ref<ReplicaGroupImageImpl> image = ImageObject())
            UnregisterServerObject(image.get());
      }
   }
   void Reload()
   {
      Unload();
      ASSERT_OK(Load());
   }
   // A failover image of the group's newest instance in folder dir.
   void MakeFailoverImage(ReplicationGroupImpl& group, const std::string& groupId, const std::string& dir,
                          Kernix::Ref<Zulat::MoRef>& out)
   {
      Kernix::Ref<Zulat::DataArray<Tav::Replica::IdentSpec>> locations =
         GroupObject::Locations({groupId}, _datastore, dir);
      std::filesystem::create_directories(Path(_datastore, dir).FullPath());
      ASSERT_OK(group.Images().DoCreateImage(false, {}, false, locations.get(), false, false, false, nullptr, {}, out));
      ASSERT_TRUE(out);
   }
   void MakeFailoverImage() { MakeFailoverImage(*_obj, _group->GroupId(), "fo", _imageRef); }
   // Records the commit steps up to op in the group's database, as the
   // prepare half (and a finalize that stopped) leave them.
   void RecordCommitSteps(const std::string& op)
   {
      ASSERT_OK(DistDb::RouteAnd(_gid, [&](DistDb& db) {
         DbGroupInstance row;
         TavError err = db.GetGroupInstanceWithImage(_gid, row);
         if (!err)
            err = db.SetPreparingCommitToImage(_gid, row.groupInstanceKey);
         if (!err && op != DistDb::OpPreparingCTI)
            err = db.SetPreparedCommitToImage(_gid);
         if (!err && op == DistDb::OpFinalizingCTI)
            err = db.SetFinalizingCommitToImage(_gid);
         return err;
      }));
   }
   Kernix::Ref<ReplicaGroupImageImpl> ImageObject()
   {
      Kernix::Ref<Zulat::ManagedObject> mo = LookupServerObject(_imageRef->GetId());
      return Kernix::Ref<ReplicaGroupImageImpl>(dynamic_cast<ReplicaGroupImageImpl*>(mo.get()));
   }
   std::string StoredOp()
   {
      std::string op;
      TavError err = DistDb::RouteAnd(_gid, [&](DistDb& db) { return db.GetOpInProgress(_gid, op); });
      return err.IsTavCode(TavErrorCode::DbObjectNotFound) ? "none" : op;
   }
   void ExpectGroupGone()
   {
      EXPECT_FALSE(ReplicationGroupImpl::Lookup(_gid));
      DistDb db;
      EXPECT_TAV_CODE(DistDb::Route(db, _gid), TavErrorClass::Tav, TavErrorCode::DbObjectNotFound);
      EXPECT_FALSE(std::filesystem::exists(_group->GroupDbPath()));
   }
   std::string ImageConfigPath() const { return Path(_datastore, "fo").Join("vm.qcf").FullPath(); }

   TavTest::TempDir _root{"tav-ctifin"};
   std::string _datastore;
   std::unique_ptr<TavTest::TempGroup> _group;
   Tav_UUID _gid{};
   Kernix::Ref<ReplicationGroupImpl> _obj;
   Kernix::Ref<Zulat::MoRef> _imageRef;
   int _removedCalls = 0;
};

TEST_F(CommitToImageFinalizeTest, APreparedFailoverImageEndsTheGroupAndKeepsItsFiles)
{
   ASSERT_OK(Load());
   MakeFailoverImage();
   const std::string config = ReadText(ImageConfigPath());
   ASSERT_NE(config.find("vm i1"), std::string::npos);
   RecordCommitSteps(DistDb::OpPreparedCTI);
   // A group loaded in the middle of a commit holds it, and its image starts
   // where the database says.
   Reload();
   ASSERT_TRUE(_obj);
   EXPECT_EQ(_obj->GetDestroyOp(), DistDb::OpCommitToImage);
   Kernix::Ref<ReplicaGroupImageImpl> image = ImageObject();
   ASSERT_TRUE(image);
   EXPECT_EQ(image->GetState(), ReplicaGroupImageImpl::kPrepared);

   ASSERT_OK(_obj->ImageCommit().FinalizeCommitToImageInt(_imageRef.get()));
   EXPECT_EQ(image->GetState(), ReplicaGroupImageImpl::kCommited);
   EXPECT_FALSE(ImageObject());
   EXPECT_EQ(_removedCalls, 1);
   ExpectGroupGone();
   EXPECT_EQ(ReadText(ImageConfigPath()), config);

   // Once committed there is nothing left to finalize.
   TavError again = _obj->ImageCommit().FinalizeCommitToImageInt(_imageRef.get());
   EXPECT_TAV_CODE(again, TavErrorClass::Tav, TavErrorCode::ManagedObjectNotFound);
   EXPECT_TAV_CODE(_obj->ImageCommit().DoFinalizeCommitToImage(image), TavErrorClass::Tav,
                   TavErrorCode::UnexpectedTransition);
}

TEST_F(CommitToImageFinalizeTest, AnImageNotPreparedOrNotKnownChangesNothing)
{
   ASSERT_OK(Load());
   MakeFailoverImage();
   Kernix::Ref<ReplicaGroupImageImpl> image = ImageObject();
   ASSERT_TRUE(image);
   const Kernix::Ref<Zulat::MoRef> unknown(new Zulat::MoRef(_imageRef->GetTypeName(), _imageRef->GetId() + "x"));
   struct Case {
      const char* what;
      const Zulat::MoRef* ref;
      TavErrorCode::ErrNum code;
      const char* comment;
   };
   const Case cases[] = {
      {"created image", _imageRef.get(), TavErrorCode::UnexpectedTransition, "Trying to finalize"},
      {"unknown image", unknown.get(), TavErrorCode::ManagedObjectNotFound, nullptr},
      {"no image", nullptr, TavErrorCode::ManagedObjectNotFound, nullptr},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      TavError err = _obj->ImageCommit().FinalizeCommitToImageInt(const_cast<Zulat::MoRef*>(c.ref));
      EXPECT_TAV_CODE(err, TavErrorClass::Tav, c.code);
      if (c.comment) {
         EXPECT_NE(TavTest::ErrorText(err).find(c.comment), std::string::npos) << TavTest::ErrorText(err);
      }
      EXPECT_EQ(image->GetState(), ReplicaGroupImageImpl::kCreated);
      EXPECT_EQ(ReplicationGroupImpl::Lookup(_gid), _obj);
      EXPECT_EQ(StoredOp(), "none");
   }
   // The finalize step itself refuses an image that is only being prepared,
   // naming both states.
   RecordCommitSteps(DistDb::OpPreparingCTI);
   Reload();
   image = ImageObject();
   ASSERT_TRUE(image);
   ASSERT_EQ(image->GetState(), ReplicaGroupImageImpl::kPrepareInProgress);
   TavError err = image->SetFinalizing();
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::UnexpectedTransition);
   EXPECT_NE(TavTest::ErrorText(err).find("Transition from prepare_in_progress to finalize_inprogress"),
             std::string::npos)
      << TavTest::ErrorText(err);
   EXPECT_EQ(StoredOp(), DistDb::OpPreparingCTI);
   EXPECT_EQ(_removedCalls, 0);
}

TEST_F(CommitToImageFinalizeTest, AFinalizeAfterTheRemovalRanOnlyCleansUpTheObjects)
{
   ASSERT_OK(Load());
   MakeFailoverImage();
   RecordCommitSteps(DistDb::OpPreparedCTI);
   Reload();
   Kernix::Ref<ReplicaGroupImageImpl> image = ImageObject();
   ASSERT_TRUE(image);
   // A finalize that stopped once the group's database was gone.
   ASSERT_OK(image->SetFinalizing());
   EXPECT_EQ(StoredOp(), DistDb::OpFinalizingCTI);
   GroupRemoval::RemoveOptions options;
   options.destroy = true;
   options.commitToImage = true;
   ASSERT_OK(_obj->Removal().RemoveGroupInt(options));
   ASSERT_EQ(ReplicationGroupImpl::Lookup(_gid), _obj);

   ASSERT_OK(_obj->ImageCommit().FinalizeCommitToImageInt(_imageRef.get()));
   EXPECT_EQ(image->GetState(), ReplicaGroupImageImpl::kCommited);
   EXPECT_EQ(_removedCalls, 1);
   ExpectGroupGone();
   EXPECT_TRUE(std::filesystem::exists(ImageConfigPath()));
}

TEST_F(CommitToImageFinalizeTest, AFinalizeRecordedAsStartedIsFinishedAtLoad)
{
   ASSERT_OK(Load());
   MakeFailoverImage();
   const std::string config = ReadText(ImageConfigPath());
   RecordCommitSteps(DistDb::OpFinalizingCTI);
   Unload();

   ASSERT_OK(Load());
   EXPECT_FALSE(_obj);
   EXPECT_EQ(_removedCalls, 1);
   EXPECT_FALSE(ImageObject());
   ExpectGroupGone();
   EXPECT_EQ(ReadText(ImageConfigPath()), config);
}

// A server that died in the finalize's removal after the image's rows went
// (its disks' rows go before them) leaves no image to load: the load
// finishes the removal, and the image's files stay the machine's.
TEST_F(CommitToImageFinalizeTest, AFinalizeCutShortAfterTheImageRowsWentIsFinishedAtLoad)
{
   ASSERT_OK(Load());
   MakeFailoverImage();
   const std::string config = ReadText(ImageConfigPath());
   RecordCommitSteps(DistDb::OpFinalizingCTI);
   Unload();
   ASSERT_OK(DistDb::RouteAnd(_gid, [&](DistDb& db) {
      std::vector<DbGroupInstance> rows;
      TavError err = db.GetGroupInstances(_gid, DbInstanceFilter(), rows);
      for (const DbGroupInstance& row : rows) {
         if (!err)
            err = db.RemoveGroupInstance(row.groupInstanceKey);
      }
      return err ? err : db.RemoveGroupImages(_gid);
   }));

   ASSERT_OK(Load());
   EXPECT_FALSE(_obj);
   EXPECT_EQ(_removedCalls, 1);
   ExpectGroupGone();
   EXPECT_EQ(ReadText(ImageConfigPath()), config);
}

// A commit that had not reached its finalize is held at load, not carried
// on: the group serves on, refusing other destroy operations.
TEST_F(CommitToImageFinalizeTest, ACommitNotYetFinalizingIsHeldAtLoad)
{
   ASSERT_OK(Load());
   MakeFailoverImage();
   for (const char* op : {DistDb::OpPreparingCTI, DistDb::OpCommitToImage}) {
      SCOPED_TRACE(op);
      ASSERT_OK(DistDb::RouteAnd(_gid, [&](DistDb& db) {
         std::string stored;
         if (!db.GetOpInProgress(_gid, stored))
            db.ClearOpInProgress(_gid, stored).Ignored();
         if (std::string(op) == DistDb::OpPreparingCTI) {
            DbGroupInstance row;
            TavError err = db.GetGroupInstanceWithImage(_gid, row);
            return err ? err : db.SetPreparingCommitToImage(_gid, row.groupInstanceKey);
         }
         return db.AddOpInProgress(_gid, op);
      }));
      Reload();
      ASSERT_TRUE(_obj);
      EXPECT_EQ(ReplicationGroupImpl::Lookup(_gid), _obj);
      EXPECT_EQ(_obj->GetDestroyOp(), DistDb::OpCommitToImage);
      EXPECT_EQ(StoredOp(), op);
      Kernix::Ref<ReplicaGroupImageImpl> image = ImageObject();
      ASSERT_TRUE(image);
      EXPECT_EQ(image->GetState(), ReplicaGroupImageImpl::kPrepareInProgress);
   }
   EXPECT_EQ(_removedCalls, 0);
}

// Another group's image, prepared or not, never ends this group.
TEST_F(CommitToImageFinalizeTest, AnotherGroupsImageIsRefused)
{
   ASSERT_OK(Load());
   TavTest::TempGroup other(_root.Path(), _datastore, _group->GroupId() + "-b",
                            std::vector<TavTest::TempGroup::Disk>{});
   Tav_UUID otherId;
   ASSERT_OK(StringToGroupID(other.GroupId(), otherId));
   ASSERT_OK(DistDb::LoadGroupDb(otherId, other.Datastore(), TavTest::TempGroup::kServiceId, false, true));
   AddInstance(other, "b1", 1);
   Kernix::Ref<ReplicationGroupImpl> otherObj;
   ASSERT_OK(ReplicationGroupImpl::Create(
      otherId, [](const Kernix::Ref<GroupState>&, const Kernix::Ref<ReplicationGroupImpl>&) {}, 8, otherObj));
   Kernix::Ref<Zulat::MoRef> otherImage;
   MakeFailoverImage(*otherObj, other.GroupId(), "fo-b", otherImage);
   GroupImageCommit::VmImages vms;
   ASSERT_OK(otherObj->ImageCommit().PrepareCommitToImageInt(otherImage.get(), false, {}, vms));

   TavError err = _obj->ImageCommit().FinalizeCommitToImageInt(otherImage.get());
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::ImageOwnerMismatch);
   EXPECT_EQ(ReplicationGroupImpl::Lookup(_gid), _obj);
   EXPECT_EQ(StoredOp(), "none");
   EXPECT_EQ(_removedCalls, 0);
   EXPECT_TRUE(std::filesystem::exists(_group->GroupDbPath()));
   otherObj->ReleaseFailedLoad();
}

} // namespace

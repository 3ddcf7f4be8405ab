// Group images over a real disk chain and group database: failover and
// test-bubble images made from an instance read back that instance's data,
// leave the replica untouched, and go again without a trace on revert; a
// creation that fails leaves nothing behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/kernix/Stress.h"
#include "server/image/ImageMgmt.h"
#include "server/image/ImageMgmtOptions.h"
#include "server/image/ImageStorageServices.h"
#include "server/replica/ReplicaGroupImageImpl.h"
#include "server/replica/test/ImageChainFixture.h"
#include "tests/support/TavTestSupport.h"

using namespace TavServer;

namespace {

// Builds a fresh chain of instances, has ImageMgmt make an image or prepare instance directories
// from it, then compares the files, the disk contents and the group database with what should be
// there. MakeGroupChain comes first in each fixture test, because Params and the independent-image
// helpers pick instances by their index in groupKeys. The image tests follow one path: parameters,
// CreateImageInt, checks on the image and its row, then RevertOrDetach and a check that the
// replica still reads as before. The independent-image tests reuse the chain but call
// PrepareIndependentInstanceImage, which reports through a list of labels and each instance's
// prepared flag.
constexpr int kCount = 4; // three completed instances and the one being received

class GroupImageTest : public ImageChain::ImageChainTest {
protected:
   // Goes into the image directory's name, and differs from the snapshot tests' "gis" so that the
   // two fixtures do not share a directory.
   std::string Tag() const override { return "gim"; }
   // Each instance carries its configuration file and NVRAM.
   DbKey GroupInstanceFor(int i) override { return CompleteConfiguredInstance(i, true); }
   void MakeGroupChain() { MakeSourceChain(kCount); }
   void ExpectContent(const Path& path, int i) { ImageChainTest::ExpectContent(path.FullPath(), i, kCount); }

   // The instance is a zero-based index, so 1 is the one labelled pit1. An index past the end of
   // groupKeys throws std::out_of_range.
   ImageMgmt::CreateImageParams Params(int instance, bool testBubble)
   {
      ImageMgmt::CreateImageParams p;
      p.instanceKey = groupKeys.at(instance);
      p.isTestBubble = testBubble;
      p.imageDir = Path("ds1", Tag() + seq + "-image");
      // Only a failover image gets its directory in advance. A test bubble starts without one, and
      // its revert is expected to take the whole directory away, not just the files.
      if (!testBubble)
         std::filesystem::create_directories(p.imageDir.FullPath());
      // Collects into the fixture, so a test that makes several images must clear the vector
      // before it can compare the steps of one of them.
      p.progress = [this](int percent) { progress.push_back(percent); };
      return p;
   }

   // The database call returns an error object that is true on failure, hence the negation: true
   // means the row was read, and any error counts as no row.
   bool ImageRow(int instance, DbGroupImage& row) { return !db.GetGroupImage(groupKeys.at(instance), row); }

   std::vector<int> progress;
};

TEST_F(GroupImageTest, AFailoverImageRunsOnTheInstanceDiskAndRevertLeavesTheReplica)
{
   MakeGroupChain();
   ImageMgmt::CreateImageParams p = Params(1, false);
   Kernix::Ref<ReplicaGroupImageImpl> image;
   ASSERT_OK(ImageMgmt::CreateImageInt(group, p, image));
   ASSERT_TRUE(image);
   // Compares the whole sequence, so a progress step added, dropped or reordered in the creation
   // has to be matched here.
   EXPECT_EQ(progress, (std::vector<int>{5, 25, 75, 95}));
   EXPECT_EQ(image->GetMoId(), "Tav.Replica.GroupImage." + ::ToString(g) + "FO");
   EXPECT_EQ(image->GetInstanceId(), "pit1");
   DbGroupImage row;
   ASSERT_TRUE(ImageRow(1, row));
   EXPECT_FALSE(row.isReapable);
   EXPECT_FALSE(row.isTestBubble);

   // The machine boots from the instance's own disk, named in its rewritten
   // configuration; its NVRAM is the instance's.
   const Path disk = DiskOf(*image);
   EXPECT_EQ(disk.FullPath(), dir.Join(Instance(1).basename).FullPath());
   ExpectContent(disk, 1);
   const std::string qcf = Get(p.imageDir.Join("vm.qcf"));
   EXPECT_NE(qcf.find(disk.FullPath()), std::string::npos) << qcf;
   // The protected machine's disk path must have been replaced, not merely joined by the replica's
   // path.
   EXPECT_EQ(qcf.find("/protected/disk.kdisk"), std::string::npos) << qcf;
   EXPECT_EQ(Get(p.imageDir.Join("vm.nvram")), "nvram 1");
   // The configuration and the NVRAM. A failover image without snapshots has no snapshot
   // dictionary, while a test bubble has one as its third file.
   ASSERT_EQ(image->GetVmImage()->configFiles->items.size(), 2u);

   ASSERT_OK(image->RevertOrDetach(ImageDeleteMode::DELETE_ALL, {}));
   EXPECT_EQ(image->GetState(), ReplicaGroupImageImpl::kReverted);
   EXPECT_FALSE(ImageRow(1, row));
   EXPECT_FALSE(Exists(p.imageDir.Join("vm.qcf")));
   EXPECT_FALSE(Exists(p.imageDir.Join("vm.nvram")));
   // The image ran directly on instance 1's disk file, so the revert must leave that file in
   // place, whereas it deletes a test bubble's disk.
   for (int i = 0; i < kCount; ++i)
      ExpectPointInTime(i, kCount);
   // A second revert has nothing left to do.
   EXPECT_OK(image->RevertOrDetach(ImageDeleteMode::DELETE_ALL, {}));
}

TEST_F(GroupImageTest, ATestBubbleWritesItsOwnDisksAndRevertRemovesThemWithItsDirectory)
{
   for (bool fullClone : {false, true}) {
      SCOPED_TRACE(fullClone ? "full clone" : "redo log");
      MakeGroupChain();
      ImageMgmt::CreateImageParams p = Params(2, true);
      p.fullClone = fullClone;
      Kernix::Ref<ReplicaGroupImageImpl> image;
      ASSERT_OK(ImageMgmt::CreateImageInt(group, p, image));
      DbGroupImage row;
      ASSERT_TRUE(ImageRow(2, row));
      EXPECT_TRUE(row.isTestBubble);
      EXPECT_FALSE(row.isReapable);
      const Path disk = DiskOf(*image);
      EXPECT_EQ(disk.FullPath(), p.imageDir.Join("tavimagedisk." + ::ToString(d) + ".zimg").FullPath());
      ExpectContent(disk, 2);
      // The test run writes; the replica does not see it.
      WriteInstance(0, disk);
      // The write went to the image's disk, whether redo log or full clone. Instance 2 still
      // reading its own data shows that nothing passed through to the replica.
      ExpectPointInTime(2, kCount);
      const std::string qcf = Get(p.imageDir.Join("vm.qcf"));
      EXPECT_NE(qcf.find("snapshot.redoNotWithParent = \"TRUE\""), std::string::npos) << qcf;
      const std::string zsnd = Get(p.imageDir.Join("vm.zsnd"));
      EXPECT_NE(zsnd.find("sentinel0 = \"tavimagedisk." + ::ToString(d) + ".zimg\""), std::string::npos) << zsnd;
      EXPECT_NE(zsnd.find("numSentinels = \"1\""), std::string::npos) << zsnd;
      EXPECT_EQ(image->GetVmImage()->configFiles->items.size(), 3u);

      ASSERT_OK(image->RevertOrDetach(ImageDeleteMode::DELETE_ALL, {}));
      EXPECT_FALSE(ImageRow(2, row));
      EXPECT_FALSE(Exists(disk));
      EXPECT_FALSE(Exists(p.imageDir));
      for (int i = 0; i < kCount; ++i)
         ExpectPointInTime(i, kCount);
      // The second round needs a new chain, so the fixture is cycled by hand. The image is let go
      // first, so that this reference does not outlast the group it was made from.
      image = nullptr;
      TearDown();
      SetUp();
      // New keys would be appended after the old ones, and groupKeys.at(2) would still give the
      // first round's instance.
      keys.clear();
      groupKeys.clear();
      progress.clear();
   }
}

TEST_F(GroupImageTest, DetachingKeepsTheFilesAndDropsTheRow)
{
   MakeGroupChain();
   ImageMgmt::CreateImageParams p = Params(1, true);
   Kernix::Ref<ReplicaGroupImageImpl> image;
   ASSERT_OK(ImageMgmt::CreateImageInt(group, p, image));
   // Keeping the files changes only what happens on disk and the final state: the database row
   // goes just as it does with DELETE_ALL.
   ASSERT_OK(image->RevertOrDetach(ImageDeleteMode::KEEP_FILES, {}));
   EXPECT_EQ(image->GetState(), ReplicaGroupImageImpl::kDetached);
   DbGroupImage row;
   EXPECT_FALSE(ImageRow(1, row));
   ExpectContent(DiskOf(*image), 1);
   EXPECT_TRUE(Exists(p.imageDir.Join("vm.qcf")));
}

TEST_F(GroupImageTest, RefusalsWriteNothing)
{
   MakeGroupChain();
   struct Case {
      const char* what;
      // Applied to parameters that are otherwise those of a valid failover image of instance 1, so
      // the refusal comes from this change alone.
      std::function<void(ImageMgmt::CreateImageParams&)> change;
      const char* text;
   };
   const Case cases[] = {
      {"test bubble with optimised reprotect",
       [](ImageMgmt::CreateImageParams& p) {
          p.isTestBubble = true;
          p.dormant = new Tav::Replica::DormantRepSpec();
       },
       "Creating testbubble image with optimized reprotect"},
      {"full clone with snapshots",
       [](ImageMgmt::CreateImageParams& p) {
          p.fullClone = true;
          p.snapshotPITImages = true;
       },
       "Snapshots are not supported"},
      {"instance without files", [this](ImageMgmt::CreateImageParams& p) { p.instanceKey = keys.back(); },
       "Creating fail-over image of"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      ImageMgmt::CreateImageParams p = Params(1, false);
      c.change(p);
      Kernix::Ref<ReplicaGroupImageImpl> image;
      TavError err = ImageMgmt::CreateImageInt(group, p, image);
      ASSERT_ERR(err);
      EXPECT_NE(TavTest::ErrorText(err).find(c.text), std::string::npos) << TavTest::ErrorText(err);
      EXPECT_FALSE(image);
      DbGroupImage row;
      EXPECT_FALSE(ImageRow(1, row));
      EXPECT_FALSE(Exists(p.imageDir.Join("vm.qcf")));
   }
}

// A failover image whose completion mark fails would come back reapable,
// and the next load would delete it: creation fails and removes it now.
TEST_F(GroupImageTest, AFailedCreationLeavesNoImageBehind)
{
   MakeGroupChain();
   struct Case {
      const char* what;
      bool testBubble;
      std::function<void()> arm;
      const char* text;
   };
   // The first case fails while the image's disk is being made, the second when the image is
   // marked complete, so the cleanup is tried with different amounts of work done.
   const Case cases[] = {
      {"failed redo log", true,
       [] {
          ImageStorageServices::Hooks h;
          h.createChildDisk = [](const Tav_UUID&, const Path&, const Path&, int32_t, bool) {
             return TavError::NewTav(TavErrorCode::InsufficientSpace);
          };
          ImageStorageServices::Install(h);
       },
       "Creating redo log"},
      {"failed completion mark of a failover image", false, [] { ImageMgmtOptions::errorsImageCompletion->level = 1; },
       "Stress induced by stress.imageCompletion"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      c.arm();
      ImageMgmt::CreateImageParams p = Params(1, c.testBubble);
      Kernix::Ref<ReplicaGroupImageImpl> image;
      TavError err = ImageMgmt::CreateImageInt(group, p, image);
      // Both faults are switched off before the first assertion. They are set through static
      // members, and ASSERT_ERR leaves the test when it fails, which would carry them into later
      // tests.
      ImageMgmtOptions::errorsImageCompletion->level = 0;
      ImageStorageServices::Reset();
      ASSERT_ERR(err);
      EXPECT_NE(TavTest::ErrorText(err).find(c.text), std::string::npos) << TavTest::ErrorText(err);
      EXPECT_FALSE(image);
      DbGroupImage row;
      EXPECT_FALSE(ImageRow(1, row));
      EXPECT_FALSE(Exists(p.imageDir.Join("vm.qcf")));
      ExpectPointInTime(1, kCount);
   }
}

TEST(IndependentImageDir, PolicyProviderAndBiosUuid)
{
   DbGroupInfo group;
   group.configDirDsPath = "ds9";
   // The separators are uneven on purpose: the 32 digits are regrouped as 8-4-4-4-12, so
   // "c39f441e" becomes "c39f-441e" in the path below.
   group.biosUuid = "421d5a8b c39f441e-a87b6c2d 310e9a55";
   // No retention policy is set yet. The provider part of the path comes from an independent one,
   // so its absence throws instead of giving a partial path.
   EXPECT_THROW(ImageMgmt::GetIndependentImageDir(group, "l1"), Kernix::TypeMismatchException);
   Kernix::Ref<Tav::Replica::IndependentRetentionPolicy> policy(new Tav::Replica::IndependentRetentionPolicy());
   policy->providerUuid = "prov";
   group.retentionPolicy = policy;
   const Path p = ImageMgmt::GetIndependentImageDir(group, "l1");
   EXPECT_EQ(p.Datastore(), "ds9");
   EXPECT_EQ(p.RelPath(), "PG-prov/421d5a8b-c39f-441e-a87b-6c2d310e9a55/l1");
}

class IndependentImageTest : public GroupImageTest {
protected:
   void SetUp() override
   {
      GroupImageTest::SetUp();
      Kernix::Ref<Tav::Replica::IndependentRetentionPolicy> policy(new Tav::Replica::IndependentRetentionPolicy());
      // Carries seq so that each test gets its own provider directory on the datastore. DirOf has
      // to build the same name.
      policy->providerUuid = "prov-" + seq;
      ASSERT_OK(db.SetGroupRetentionPolicy(g, policy));
      ASSERT_OK(db.SetGroupBiosUuid(g, "421d5a8bc39f441ea87b6c2d310e9a55"));
   }
   // Reads the rows anew on each call, so the objects carry the prepared flags as the database
   // holds them at that moment.
   std::vector<Kernix::Ref<GroupInstanceDataImpl>> Objects()
   {
      std::vector<Kernix::Ref<GroupInstanceDataImpl>> out;
      for (const DbKey& k : groupKeys) {
         DbGroupInstance row;
         EXPECT_OK(db.GetGroupInstance(k, row));
         out.emplace_back(new GroupInstanceDataImpl(row, group));
      }
      return out;
   }
   // Spells out the expected path instead of asking GetIndependentImageDir for it. The UUID has
   // dashes here although SetUp stores it without them.
   Path DirOf(const std::string& label)
   {
      return Path("ds1", "PG-prov-" + seq).Join("421d5a8b-c39f-441e-a87b-6c2d310e9a55").Join(label);
   }
   bool Prepared(int i)
   {
      DbGroupInstance row;
      EXPECT_OK(db.GetGroupInstance(groupKeys.at(i), row));
      return row.isPrepared;
   }
};

TEST_F(IndependentImageTest, InstancesAboveTheBaseArePreparedInTheirOwnDirectory)
{
   MakeGroupChain();
   std::vector<std::string> labels;
   ImageMgmt::PrepareIndependentInstanceImage(g, Objects(), &groupKeys[2], labels);
   // pit0 is the base itself, pit2 is excluded.
   EXPECT_EQ(labels, std::vector<std::string>{"pit1"});
   EXPECT_FALSE(Prepared(0));
   EXPECT_TRUE(Prepared(1));
   EXPECT_FALSE(Prepared(2));
   const Path dir1 = DirOf("pit1");
   EXPECT_TRUE(Exists(dir1.Join("base.zimg")));
   EXPECT_EQ(Get(dir1.Join("vm.nvram")), "nvram 1");
   const std::string qcf = Get(dir1.Join("vm.qcf"));
   // The disk is named relative to the configuration beside it, unlike a failover image's
   // configuration, which holds the full path.
   EXPECT_NE(qcf.find("\"base.zimg\""), std::string::npos) << qcf;
   EXPECT_FALSE(Exists(DirOf("pit2")));

   labels.clear();
   // With no instance excluded pit2 is prepared too, and pit1 is listed again although the first
   // call already prepared it.
   ImageMgmt::PrepareIndependentInstanceImage(g, Objects(), nullptr, labels);
   EXPECT_EQ(labels, (std::vector<std::string>{"pit1", "pit2"}));
}

// A failure takes away what the call made: the directory it created, or
// only its own files in one that was there before.
TEST_F(IndependentImageTest, AFailureRemovesOnlyWhatTheCallMade)
{
   MakeGroupChain();
   // Taking away the NVRAM files makes both instances above the base fail: pit1 in a directory the
   // call has to create, pit2 in one that already exists.
   std::filesystem::remove(dir.Join("vm-1.nvram").FullPath());
   std::filesystem::remove(dir.Join("vm-2.nvram").FullPath());
   const Path existing = DirOf("pit2");
   std::filesystem::create_directories(existing.FullPath());
   Put(existing.Join("keep.txt"), "theirs");
   std::vector<std::string> labels;
   // The failures do not come back as an error here. They show in the empty label list and in the
   // flags that stay false.
   ImageMgmt::PrepareIndependentInstanceImage(g, Objects(), nullptr, labels);
   EXPECT_TRUE(labels.empty());
   EXPECT_FALSE(Exists(DirOf("pit1")));
   EXPECT_TRUE(Exists(existing.Join("keep.txt")));
   EXPECT_FALSE(Exists(existing.Join("base.zimg")));
   EXPECT_FALSE(Exists(existing.Join("vm.qcf")));
   // A flag set here would mark an instance as prepared whose files have just been removed.
   EXPECT_FALSE(Prepared(1));
   EXPECT_FALSE(Prepared(2));
}

} // namespace

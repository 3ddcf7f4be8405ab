// Images that surface a group's instances as snapshots, over a real disk
// chain and group database: every surfaced instance gets a snapshot state
// file holding its own rewritten configuration and NVRAM, whose disk reads
// back that instance's point in time; the snapshot dictionary lists them,
// the image's instance being the current one; the image's own disk reads
// the image instance; a revert leaves none of it behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "server/image/ImageMgmt.h"
#include "server/image/ImageStorageServices.h"
#include "server/image/TavDict.h"
#include "server/replica/ImageReattach.h"
#include "server/replica/ReplicaGroupImageImpl.h"
#include "server/replica/test/ImageChainFixture.h"
#include "tests/support/TavTestSupport.h"

using namespace TavServer;

namespace {

constexpr int kCount = 4; // three completed instances and the one being received

class GroupImageSnapshotTest : public ImageChain::ImageChainTest {
protected:
   std::string Tag() const override { return "gis"; }
   DbKey GroupInstanceFor(int i) override
   {
      const DbKey key = StartInstanceWithConfig(i, source, true);
      if (withDataset) {
         // Stored under a name of the replica's own, as received files are.
         const Timestamp start = InstanceStart(i);
         const std::string dsd = "tavcfg.gis." + std::to_string(i) + ".opaque." + std::to_string(i + 10);
         Put(dir.Join(dsd), "dataset " + std::to_string(i));
         EXPECT_OK(db.AddFileWithInstance(g, key, 3, "vm.dsd", dsd, start, 0, "", true, start, 10));
      }
      CompleteGroupInstance(key, i);
      groupKeys.push_back(key);
      return key;
   }
   void MakeGroupChain(const std::set<int>& newBases = {}) { MakeSourceChain(kCount, newBases); }
   void ExpectContent(const std::string& path, int i) { ImageChainTest::ExpectContent(path, i, kCount); }

   ImageMgmt::CreateImageParams Params(int instance, bool testBubble)
   {
      ImageMgmt::CreateImageParams p;
      p.instanceKey = groupKeys.at(instance);
      p.isTestBubble = testBubble;
      p.snapshotPITImages = true;
      p.imageDir = Path("ds1", Tag() + seq + "-image");
      if (!testBubble)
         std::filesystem::create_directories(p.imageDir.FullPath());
      return p;
   }

   Kernix::Ref<TavDict> Dictionary(const Path& imageDir)
   {
      Kernix::Ref<TavDict> dict;
      EXPECT_OK(TavDict::Create(Get(imageDir.Join("vm.zsnd")).c_str(), dict));
      return dict;
   }
   static std::string Text(TavDict& dict, const std::string& key)
   {
      std::string v;
      return dict.GetString(key, v) ? "<none>" : v;
   }

   static std::vector<std::string> Listed(const ReplicaGroupImageImpl& image)
   {
      std::vector<std::string> out;
      for (const auto& f : image.GetVmImage()->configFiles->items)
         out.push_back(f->type + ":" + f->baseFileName);
      return out;
   }

   // No rewritten configuration is left in the group's directory.
   void ExpectNoIntermediateFiles()
   {
      for (const auto& e : std::filesystem::directory_iterator(dir.FullPath()))
         EXPECT_NE(e.path().extension(), ".tmp") << e.path();
   }

   // Snapshot k (1-based) of the image holds instance `instance`: its state
   // file embeds that instance's configuration rewritten onto its own disk
   // and its NVRAM, the dictionary names the file, its time and the disk,
   // and the disk reads that instance's data.
   void ExpectSnapshot(const Path& imageDir, TavDict& dict, int k, int instance)
   {
      SCOPED_TRACE("snapshot " + std::to_string(k));
      const std::string name = "vm-Snapshot" + std::to_string(k) + ".zsnp";
      const std::string file = Get(imageDir.Join(name));
      const std::string disk = dir.Join(Instance(instance).basename).FullPath();
      EXPECT_EQ(file.rfind("#zsnp 1\nconfig ", 0), 0u) << file;
      EXPECT_NE(file.find("\"" + disk + "\""), std::string::npos) << file;
      EXPECT_EQ(file.find("/protected/disk.kdisk"), std::string::npos) << file;
      EXPECT_NE(file.find("nvram " + std::to_string(instance) + "\n"), std::string::npos) << file;

      const std::string p = "snapshot" + std::to_string(k - 1) + ".";
      EXPECT_EQ(Text(dict, p + "uid"), std::to_string(k));
      EXPECT_EQ(Text(dict, p + "filename"), name);
      EXPECT_EQ(Text(dict, p + "parent"), k >= 2 ? std::to_string(k - 1) : "<none>");
      const Timestamp start(1700000000 + 600 * instance, 0);
      const std::string shown = Timestamp::ToCorrectedString(start, nullptr);
      EXPECT_EQ(Text(dict, p + "displayName"), shown);
      EXPECT_EQ(Text(dict, p + "description"), "Vantor Replication instance created on " + shown);
      const uint64_t micros = static_cast<uint64_t>(start.seconds) * 1000000u;
      EXPECT_EQ(Text(dict, p + "createTimeHigh"), std::to_string(micros >> 32));
      EXPECT_EQ(Text(dict, p + "createTimeLow"), std::to_string(micros & 0xffffffffu));
      EXPECT_EQ(Text(dict, p + "numDisks"), "1");
      EXPECT_EQ(Text(dict, p + "disk0.fileName"), disk);
      EXPECT_NE(Text(dict, p + "disk0.node"), "<none>");
      ExpectContent(Text(dict, p + "disk0.fileName"), instance);
   }

   Kernix::Ref<GroupInstanceDataImpl> InstanceData(int i)
   {
      DbGroupInstance row;
      EXPECT_OK(db.GetGroupInstance(groupKeys.at(i), row));
      return Kernix::Ref<GroupInstanceDataImpl>(new GroupInstanceDataImpl(row, group));
   }

   bool withDataset = false;
};

TEST_F(GroupImageSnapshotTest, AFailoverImageSurfacesEveryInstanceAsASnapshot)
{
   MakeGroupChain();
   ImageMgmt::CreateImageParams p = Params(2, false);
   Kernix::Ref<ReplicaGroupImageImpl> image;
   ASSERT_OK(ImageMgmt::CreateImageInt(group, p, image));
   ASSERT_TRUE(image);
   EXPECT_TRUE(image->IsSnapshotPITImages());
   Kernix::Ref<Tav::Replica::GroupImageInfo> info = image->GetGroupImageInfo();
   EXPECT_TRUE(info->snapshotPITImages);
   DbGroupImage row;
   ASSERT_OK(db.GetGroupImage(groupKeys[2], row));
   EXPECT_TRUE(row.snapshotPITImages);

   // The machine runs on its own disk beside the replica disk, over the
   // image instance; the replica's instances stay as they were.
   const Path disk = DiskOf(*image);
   EXPECT_EQ(disk.FullPath(), dir.Join("tavimagedisk." + ::ToString(d) + ".zimg").FullPath());
   ExpectContent(disk.FullPath(), 2);
   EXPECT_NE(Get(p.imageDir.Join("vm.qcf")).find("\"" + disk.FullPath() + "\""), std::string::npos);

   EXPECT_EQ(Listed(*image),
             (std::vector<std::string>{"config:vm.qcf", "nvram:vm.nvram", "zsnp:vm-Snapshot3.zsnp",
                                       "zsnp:vm-Snapshot2.zsnp", "zsnp:vm-Snapshot1.zsnp", "zsnd:vm.zsnd"}));
   Kernix::Ref<TavDict> dict = Dictionary(p.imageDir);
   EXPECT_EQ(Text(*dict, ".encoding"), "UTF-8");
   EXPECT_EQ(Text(*dict, "numSentinels"), "<none>");
   for (const char* key : {"snapshot.lastUID", "snapshot.current", "snapshot.numSnapshots"})
      EXPECT_EQ(Text(*dict, key), "3") << key;
   for (int k = 1; k <= 3; ++k)
      ExpectSnapshot(p.imageDir, *dict, k, k - 1);
   ExpectNoIntermediateFiles();

   ASSERT_OK(image->RevertOrDetach(ImageDeleteMode::DELETE_ALL, {}));
   EXPECT_FALSE(Exists(disk));
   for (const char* name :
        {"vm.qcf", "vm.nvram", "vm.zsnd", "vm-Snapshot1.zsnp", "vm-Snapshot2.zsnp", "vm-Snapshot3.zsnp"})
      EXPECT_FALSE(Exists(p.imageDir.Join(name))) << name;
   for (int i = 0; i < kCount; ++i)
      ExpectPointInTime(i, kCount);
}

TEST_F(GroupImageSnapshotTest, ATestBubbleSurfacesTheInstancesUpToItsOwn)
{
   MakeGroupChain();
   ImageMgmt::CreateImageParams p = Params(1, true);
   Kernix::Ref<ReplicaGroupImageImpl> image;
   ASSERT_OK(ImageMgmt::CreateImageInt(group, p, image));
   ASSERT_TRUE(image);
   EXPECT_TRUE(image->IsSnapshotPITImages());
   const Path disk = DiskOf(*image);
   EXPECT_EQ(disk.FullPath(), p.imageDir.Join("tavimagedisk." + ::ToString(d) + ".zimg").FullPath());
   ExpectContent(disk.FullPath(), 1);

   EXPECT_EQ(Listed(*image), (std::vector<std::string>{"config:vm.qcf", "nvram:vm.nvram", "zsnp:vm-Snapshot2.zsnp",
                                                       "zsnp:vm-Snapshot1.zsnp", "zsnd:vm.zsnd"}));
   Kernix::Ref<TavDict> dict = Dictionary(p.imageDir);
   EXPECT_EQ(Text(*dict, "sentinel0"), "tavimagedisk." + ::ToString(d) + ".zimg");
   EXPECT_EQ(Text(*dict, "numSentinels"), "1");
   EXPECT_EQ(Text(*dict, "snapshot.numSnapshots"), "2");
   ExpectSnapshot(p.imageDir, *dict, 1, 0);
   ExpectSnapshot(p.imageDir, *dict, 2, 1);
   // The snapshots' configurations are a test bubble's too.
   EXPECT_NE(Get(p.imageDir.Join("vm-Snapshot2.zsnp")).find("snapshot.redoNotWithParent = \"TRUE\""),
             std::string::npos);
   ExpectNoIntermediateFiles();

   ASSERT_OK(image->RevertOrDetach(ImageDeleteMode::DELETE_ALL, {}));
   EXPECT_FALSE(Exists(p.imageDir));
   for (int i = 0; i < kCount; ++i)
      ExpectPointInTime(i, kCount);
}

// Instances older than the newest one holding a base disk cannot be reached
// from the image's disks and are not surfaced.
TEST_F(GroupImageSnapshotTest, OnlyInstancesFromTheNewestBaseDiskOnAreSurfaced)
{
   MakeGroupChain({1});
   ImageMgmt::CreateImageParams p = Params(2, false);
   Kernix::Ref<ReplicaGroupImageImpl> image;
   ASSERT_OK(ImageMgmt::CreateImageInt(group, p, image));
   ASSERT_TRUE(image);
   EXPECT_EQ(Listed(*image), (std::vector<std::string>{"config:vm.qcf", "nvram:vm.nvram", "zsnp:vm-Snapshot2.zsnp",
                                                       "zsnp:vm-Snapshot1.zsnp", "zsnd:vm.zsnd"}));
   Kernix::Ref<TavDict> dict = Dictionary(p.imageDir);
   EXPECT_EQ(Text(*dict, "snapshot.numSnapshots"), "2");
   EXPECT_EQ(Text(*dict, "snapshot1.parent"), "1");
   EXPECT_EQ(Text(*dict, "snapshot0.parent"), "<none>");
   EXPECT_NE(Get(p.imageDir.Join("vm-Snapshot1.zsnp")).find("nvram 1\n"), std::string::npos);
   EXPECT_FALSE(Exists(p.imageDir.Join("vm-Snapshot3.zsnp")));
   ASSERT_OK(image->RevertOrDetach(ImageDeleteMode::DELETE_ALL, {}));
}

// While an earlier instance's snapshot is made its dataset file stands under
// the machine's name beside the configuration; afterwards that name holds
// the image instance's dataset again, and no copy is left over.
TEST_F(GroupImageSnapshotTest, DatasetFilesEndWithTheImageInstancesContent)
{
   withDataset = true;
   MakeGroupChain();
   ImageMgmt::CreateImageParams p = Params(2, false);
   Kernix::Ref<ReplicaGroupImageImpl> image;
   ASSERT_OK(ImageMgmt::CreateImageInt(group, p, image));
   ASSERT_TRUE(image);
   EXPECT_EQ(Get(dir.Join("vm.dsd")), "dataset 2");
   EXPECT_EQ(Get(p.imageDir.Join("vm.dsd")), "dataset 2");
   EXPECT_EQ(Listed(*image).size(), 7u);
   ExpectNoIntermediateFiles();
   ASSERT_OK(image->RevertOrDetach(ImageDeleteMode::DELETE_ALL, {}));
}

// A test bubble cannot surface the instances of a copy-on-write disk: it is
// made without them and says so.
TEST_F(GroupImageSnapshotTest, ATestBubbleOfACopyOnWriteDiskIsMadeWithoutSnapshots)
{
   MakeGroupChain();
   ASSERT_OK(db.SetDiskType(d, 4));
   ImageMgmt::CreateImageParams p = Params(2, true);
   Kernix::Ref<ReplicaGroupImageImpl> image;
   ASSERT_OK(ImageMgmt::CreateImageInt(group, p, image));
   ASSERT_TRUE(image);
   EXPECT_FALSE(image->IsSnapshotPITImages());
   DbGroupImage row;
   ASSERT_OK(db.GetGroupImage(groupKeys[2], row));
   EXPECT_FALSE(row.snapshotPITImages);
   EXPECT_EQ(Listed(*image), (std::vector<std::string>{"config:vm.qcf", "nvram:vm.nvram", "zsnd:vm.zsnd"}));
   Kernix::Ref<TavDict> dict = Dictionary(p.imageDir);
   EXPECT_EQ(Text(*dict, "numSentinels"), "1");
   EXPECT_EQ(Text(*dict, "snapshot.numSnapshots"), "<none>");
   ExpectContent(DiskOf(*image).FullPath(), 2);
   ASSERT_OK(image->RevertOrDetach(ImageDeleteMode::DELETE_ALL, {}));
}

// Re-attaching at load names the same files without writing any of them.
TEST_F(GroupImageSnapshotTest, ReattachingListsTheSnapshotFilesWithoutWritingThem)
{
   MakeGroupChain();
   ImageMgmt::CreateImageParams p = Params(2, false);
   Kernix::Ref<ReplicaGroupImageImpl> made;
   ASSERT_OK(ImageMgmt::CreateImageInt(group, p, made));
   ASSERT_TRUE(made);
   group->ClearImageKey();
   Put(p.imageDir.Join("vm.zsnd"), "kept");
   Put(p.imageDir.Join("vm-Snapshot1.zsnp"), "kept");

   Kernix::Ref<ReplicaGroupImageImpl> image;
   ASSERT_OK(ImageMgmt::GetImageInfo(group, InstanceData(2), groupKeys[2], image));
   ASSERT_TRUE(image);
   EXPECT_EQ(Listed(*image), Listed(*made));
   EXPECT_EQ(DiskOf(*image), DiskOf(*made));
   EXPECT_EQ(Get(p.imageDir.Join("vm.zsnd")), "kept");
   EXPECT_EQ(Get(p.imageDir.Join("vm-Snapshot1.zsnp")), "kept");
   ASSERT_OK(image->RevertOrDetach(ImageDeleteMode::DELETE_ALL, {}));
   EXPECT_FALSE(Exists(p.imageDir.Join("vm-Snapshot1.zsnp")));
}

// The snapshot library cannot write the oldest snapshot: the creation fails
// with the library's word, and neither the image nor an intermediate file is
// left.
TEST_F(GroupImageSnapshotTest, ASnapshotLibraryFailureLeavesNothingBehind)
{
   MakeGroupChain();
   ImageMgmt::CreateImageParams p = Params(2, false);
   std::filesystem::create_directories(p.imageDir.Join("vm-Snapshot1.zsnp").FullPath());
   Kernix::Ref<ReplicaGroupImageImpl> image;
   TavError err = ImageMgmt::CreateImageInt(group, p, image);
   ASSERT_ERR(err);
   const std::string text = TavTest::ErrorText(err);
   EXPECT_NE(text.find("CreateZsnpFile failed for"), std::string::npos) << text;
   EXPECT_NE(text.find("Cannot write snapshot state file"), std::string::npos) << text;
   EXPECT_NE(text.find("Creating snapshot files for instance"), std::string::npos) << text;
   EXPECT_FALSE(image);
   DbGroupImage row;
   EXPECT_ERR(db.GetGroupImage(groupKeys[2], row));
   ExpectNoIntermediateFiles();
   for (const char* name : {"vm.qcf", "vm.nvram", "vm.zsnd", "vm-Snapshot2.zsnp", "vm-Snapshot3.zsnp"})
      EXPECT_FALSE(Exists(p.imageDir.Join(name))) << name;
   EXPECT_FALSE(Exists(dir.Join("tavimagedisk." + ::ToString(d) + ".zimg")));
   for (int i = 0; i < kCount; ++i)
      ExpectPointInTime(i, kCount);
}

} // namespace

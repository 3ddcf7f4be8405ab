// Re-attaching a group's image at load over a real disk chain and group
// database: a complete image comes back with the same disks and
// configuration files and takes the group's image slot; an image whose row
// is still reapable is reverted and leaves nothing; an instance without an
// image gives none.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>

#include "server/image/ImageStorageServices.h"
#include "server/replica/ImageReattach.h"
#include "server/replica/ReplicationGroupImpl.h"
#include "server/replica/test/ImageChainFixture.h"
#include "tests/support/TavTestSupport.h"

using namespace TavServer;

namespace {

constexpr int kCount = 3; // two completed instances and the one being received

class ImageReattachTest : public ImageChain::ImageChainTest {
protected:
   std::string Tag() const override { return "gra"; }
   DbKey GroupInstanceFor(int i) override
   {
      const DbKey key = StartInstanceWithConfig(i, source, false);
      CompleteGroupInstance(key, i);
      keys.push_back(key);
      return key;
   }

   Kernix::Ref<ReplicaGroupImageImpl> MakeImage(int i)
   {
      MakeSourceChain(kCount);
      ImageMgmt::CreateImageParams p;
      p.instanceKey = keys.at(i);
      p.imageDir = Path("ds1", Tag() + seq + "-image");
      std::filesystem::create_directories(p.imageDir.FullPath());
      Kernix::Ref<ReplicaGroupImageImpl> image;
      EXPECT_OK(ImageMgmt::CreateImageInt(group, p, image));
      // What a restart forgets: the slot the creation took.
      group->ClearImageKey();
      return image;
   }

   Kernix::Ref<GroupInstanceDataImpl> InstanceData(int i)
   {
      DbGroupInstance row;
      EXPECT_OK(db.GetGroupInstance(keys.at(i), row));
      return Kernix::Ref<GroupInstanceDataImpl>(new GroupInstanceDataImpl(row, group));
   }

   std::vector<DbKey> keys;
};

} // namespace

TEST_F(ImageReattachTest, ACompleteImageComesBackAsItWas)
{
   Kernix::Ref<ReplicaGroupImageImpl> made = MakeImage(1);
   ASSERT_TRUE(made);
   Kernix::Ref<ReplicaGroupImageImpl> image;
   ASSERT_OK(ImageMgmt::GetImageInfo(group, InstanceData(1), keys[1], image));
   ASSERT_TRUE(image);
   EXPECT_EQ(image->GetMoId(), made->GetMoId());
   EXPECT_EQ(image->GetImageDir(), made->GetImageDir());
   EXPECT_EQ(group->GetImageKey(), keys[1]);
   const auto disks = image->GetVmImage()->disks, madeDisks = made->GetVmImage()->disks;
   ASSERT_EQ(disks->items.size(), madeDisks->items.size());
   for (size_t i = 0; i < disks->items.size(); ++i) {
      EXPECT_EQ(Path::FromLocation(disks->items[i]->diskIdent->location.get()),
                Path::FromLocation(madeDisks->items[i]->diskIdent->location.get()));
   }
   EXPECT_EQ(image->GetVmImage()->configFiles->items.size(), made->GetVmImage()->configFiles->items.size());

   // The slot is taken: a second image of the group is an inconsistency.
   Kernix::Ref<ReplicaGroupImageImpl> again;
   TavError err = ImageMgmt::GetImageInfo(group, InstanceData(1), keys[1], again);
   EXPECT_NE(TavTest::ErrorText(err).find("Inconsistency detected"), std::string::npos) << TavTest::ErrorText(err);
   EXPECT_FALSE(again);

   // An instance without an image has none to attach.
   group->ClearImageKey();
   ASSERT_OK(ImageMgmt::GetImageInfo(group, InstanceData(0), keys[0], again));
   EXPECT_FALSE(again);
   ASSERT_OK(image->RevertOrDetach(ImageDeleteMode::DELETE_ALL, {}));
}

TEST_F(ImageReattachTest, AnIncompleteImageIsRevertedAtLoad)
{
   Kernix::Ref<ReplicaGroupImageImpl> made = MakeImage(1);
   ASSERT_TRUE(made);
   const Path qcf = made->GetImageDir().Join("vm.qcf");
   ASSERT_TRUE(std::filesystem::exists(qcf.FullPath()));
   ASSERT_OK(db.SetImageReapable(keys[1], true));
   Kernix::Ref<ReplicaGroupImageImpl> image;
   ASSERT_OK(ImageMgmt::GetImageInfo(group, InstanceData(1), keys[1], image));
   EXPECT_FALSE(image);
   EXPECT_FALSE(group->GetImageKey().Valid());
   DbGroupImage row;
   EXPECT_ERR(db.GetGroupImage(keys[1], row));
   EXPECT_FALSE(std::filesystem::exists(qcf.FullPath()));
   for (int i = 0; i < kCount; ++i)
      ExpectPointInTime(i, kCount);
}

TEST_F(ImageReattachTest, AnImageWhoseStateCannotBeReadKeepsItsFiles)
{
   // A failover machine may be running on the image: a database that fails
   // to answer at load must not cost it its files.
   Kernix::Ref<ReplicaGroupImageImpl> made = MakeImage(1);
   ASSERT_TRUE(made);
   const Path qcf = made->GetImageDir().Join("vm.qcf");
   ASSERT_TRUE(std::filesystem::exists(qcf.FullPath()));
   sqlite3* raw = nullptr;
   ASSERT_EQ(sqlite3_open(db.GetPath().FullPath().c_str(), &raw), SQLITE_OK);
   const std::string drop = std::string("DROP TABLE ") + DistDb::OpInProgressTable() + ";";
   ASSERT_EQ(sqlite3_exec(raw, drop.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
   sqlite3_close(raw);

   Kernix::Ref<ReplicaGroupImageImpl> image;
   TavError err = ImageMgmt::GetImageInfo(group, InstanceData(1), keys[1], image);
   EXPECT_ERR(err);
   EXPECT_FALSE(image);
   EXPECT_FALSE(group->GetImageKey().Valid());
   EXPECT_TRUE(std::filesystem::exists(qcf.FullPath()));
   DbGroupImage row;
   EXPECT_OK(db.GetGroupImage(keys[1], row));
}

// The group's load walks its instances, newest first, and makes the first
// image it finds the active one.
TEST_F(ImageReattachTest, TheLoadedGroupShowsItsImageAgain)
{
   Kernix::Ref<ReplicaGroupImageImpl> made = MakeImage(0);
   ASSERT_TRUE(made);
   made = nullptr;
   Kernix::Ref<ReplicationGroupImpl> loaded;
   ASSERT_OK(ReplicationGroupImpl::Create(
      g, [](const Kernix::Ref<GroupState>&, const Kernix::Ref<ReplicationGroupImpl>&) {}, 1, loaded));
   ASSERT_TRUE(loaded);
   Kernix::Ref<Zulat::MoRef> active;
   loaded->GetActiveImage(active);
   ASSERT_TRUE(active);
   EXPECT_EQ(active->GetId(), "Tav.Replica.GroupImage." + ::ToString(g) + "FO");
   EXPECT_EQ(ObjectRegistry<GroupState>::Get(g, true)->GetImageKey(), keys[0]);
   ASSERT_OK(loaded->ReleaseInt(false));
}

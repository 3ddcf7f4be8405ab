// Image disks of a group instance over a real disk chain: where each image
// disk lies, what it reads back, that writes to it leave the replica alone,
// and the events and errors of each disk.
#include <gtest/gtest.h>

#include <filesystem>

#include "server/core/StatsEvents.h"
#include "server/image/ImageMgmt.h"
#include "server/image/ImageStorageServices.h"
#include "tests/support/DiskChainFixture.h"
#include "tests/support/TavTestSupport.h"

using namespace TavServer;

namespace {

constexpr int kCount = 4; // three completed instances and the one being received

class ImageDiskImagesTest : public DiskChain::DiskChainTest {
protected:
   std::string Tag() const override { return "idi"; }
   void SetUp() override
   {
      DiskChainTest::SetUp();
      StatsEvents::SetSink([this](const StatsEvent& ev) {
         std::lock_guard<std::mutex> hold(eventsLock);
         events.push_back(ev.Text("eventID") + ":" + ev.Text("diskID"));
      });
      imageDir = dir.Join("image");
      std::filesystem::create_directories(imageDir.FullPath());
   }
   void TearDown() override
   {
      StatsEvents::SetSink(nullptr);
      ImageStorageServices::Reset();
      DiskChainTest::TearDown();
   }
   DbKey GroupInstanceFor(int i) override
   {
      DbKey key;
      const Timestamp start(1700000000 + 600 * i, 0);
      EXPECT_OK(db.StartNewInstance(g, "pit" + std::to_string(i), i + 1, 0, 1, start, "", key));
      EXPECT_OK(db.CompleteInstance(g, key, 1 << 20, start, Timestamp(start.seconds + 60, 0), 60, 0, false, false));
      return key;
   }

   // The image disks of disk instance i.
   void Make(int i, const ImageMgmt::DiskImageRequest& request, Zulat::DataArray<Tav::Replica::DiskImage>& images,
             TavErrorSet& errors)
   {
      ImageMgmt::CreateDiskImages(g, {Instance(i)}, {Row()}, imageDir, request, images, errors);
   }

   // The disk at path reads back instance i's point in time.
   void ExpectContent(const Path& path, int i)
   {
      SCOPED_TRACE(path.FullPath());
      ParvLibHandle h = nullptr;
      ASSERT_EQ(ParvLib_Open(path.FullPath().c_str(), 1, &h), PARVLIB_SUCCESS);
      const uint64_t n = DiskChain::kRun * (kCount + 2);
      DiskChain::Aligned buf(n * PARVLIB_SECTOR_SIZE);
      ASSERT_EQ(DiskChain::Io(false, h, 0, n, buf.data), PARVLIB_SUCCESS);
      ParvLib_Close(h);
      EXPECT_EQ(buf.data[0], 0x40 + i);
      for (int j = 0; j < kCount; ++j) {
         const uint8_t want = j <= i ? 0x80 + j : 0;
         const uint8_t* run = buf.data + DiskChain::kRun * (j + 1) * PARVLIB_SECTOR_SIZE;
         ASSERT_EQ(run[0], want) << "run of instance " << j;
         ASSERT_EQ(run[DiskChain::kRun * PARVLIB_SECTOR_SIZE - 1], want) << "run of instance " << j;
      }
   }

   static Path ImagePath(const Zulat::DataArray<Tav::Replica::DiskImage>& images, size_t i)
   {
      return Path::FromLocation(images.items.at(i)->diskIdent->location.get());
   }

   Path imageDir;
   std::mutex eventsLock;
   std::vector<std::string> events;
};

TEST_F(ImageDiskImagesTest, AFailoverImageOfAPlainDiskIsTheInstanceDiskItself)
{
   MakeChain(kCount);
   const auto before = Files();
   Zulat::DataArray<Tav::Replica::DiskImage> images;
   TavErrorSet errors;
   Make(2, {}, images, errors);
   ASSERT_TRUE(errors.Empty()) << errors.SummaryError().Summarize();
   ASSERT_EQ(images.items.size(), 1u);
   EXPECT_EQ(images.items[0]->diskIdent->id, ::ToString(d));
   EXPECT_EQ(ImagePath(images, 0).FullPath(), dir.Join(Instance(2).basename).FullPath());
   EXPECT_EQ(Files(), before);
   const std::string id = ::ToString(d);
   EXPECT_EQ(events, (std::vector<std::string>{"failoverStart:" + id, "failoverComplete:" + id}));
}

TEST_F(ImageDiskImagesTest, AMissingInstanceDiskFailsOnlyThatDisk)
{
   MakeChain(kCount);
   std::filesystem::remove(dir.Join(Instance(1).basename).FullPath());
   Zulat::DataArray<Tav::Replica::DiskImage> images;
   TavErrorSet errors;
   // Disk instances 1 (gone) and 2 of the same disk stand for two disks.
   ImageMgmt::CreateDiskImages(g, {Instance(1), Instance(2)}, {Row(), Row()}, imageDir, {}, images, errors);
   ASSERT_FALSE(errors.Empty());
   EXPECT_NE(errors.SummaryError().Summarize().find("is considered invalid."), std::string::npos);
   EXPECT_EQ(images.items.size(), 1u);
   EXPECT_EQ(events.size(), 4u);
}

TEST_F(ImageDiskImagesTest, TestBubbleDisksReadTheInstanceAndKeepTheReplicaUntouched)
{
   for (bool fullClone : {false, true}) {
      SCOPED_TRACE(fullClone ? "full clone" : "redo log");
      MakeChain(kCount);
      ImageMgmt::DiskImageRequest request;
      request.isTestBubble = true;
      request.fullClone = fullClone;
      Zulat::DataArray<Tav::Replica::DiskImage> images;
      TavErrorSet errors;
      Make(1, request, images, errors);
      ASSERT_TRUE(errors.Empty()) << errors.SummaryError().Summarize();
      ASSERT_EQ(images.items.size(), 1u);
      const Path image = ImagePath(images, 0);
      EXPECT_EQ(image.FullPath(), imageDir.Join("tavimagedisk." + ::ToString(d) + ".zimg").FullPath());
      ExpectContent(image, 1);
      // The test run writes to its disk; the replica's instance stays as it was.
      WriteInstance(3, image);
      ExpectContent(dir.Join(Instance(1).basename), 1);
      ExpectPointInTime(1, kCount);
      EXPECT_EQ(events.front().rfind("testFailoverStart:", 0), 0u);
      // Again with a fresh group for the next kind.
      TearDown();
      SetUp();
      keys.clear();
   }
}

// Reverting onto a sibling is the native-snapshot datastore's own
// operation, so the host calls are what is checked here.
TEST_F(ImageDiskImagesTest, AFailoverImageOfACopyOnWriteDiskIsARevertedRedoLogBesideTheReplica)
{
   MakeChain(kCount);
   ASSERT_OK(db.SetDiskType(d, 4));
   std::vector<std::string> calls;
   ImageStorageServices::Hooks h;
   h.createChildDisk = [&](const Tav_UUID&, const Path& child, const Path& parent, int32_t type, bool cow) {
      calls.push_back("child " + child.Basename() + " of " + parent.Basename() + " type " + std::to_string(type) +
                      (cow ? " cow" : ""));
      return TavError::NONE;
   };
   h.revertChildDisk = [&](const Path& child, const Path& parent, const ImageStorageServices::ProgressFn&) {
      calls.push_back("revert " + child.Basename() + " to " + parent.Basename());
      return calls.size() > 3 ? TavError::NewTav(TavErrorCode::FileNotFound) : TavError::NONE;
   };
   ImageStorageServices::Install(h);
   Zulat::DataArray<Tav::Replica::DiskImage> images;
   TavErrorSet errors;
   Make(2, {}, images, errors);
   ASSERT_TRUE(errors.Empty()) << errors.SummaryError().Summarize();
   const std::string image = "tavimagedisk." + ::ToString(d) + ".zimg";
   EXPECT_EQ(ImagePath(images, 0).FullPath(), dir.Join(image).FullPath());
   EXPECT_EQ(calls, (std::vector<std::string>{"child " + image + " of " + Instance(1).basename + " type 4 cow",
                                              "revert " + image + " to " + Instance(2).basename}));
   // A promoted instance is reverted to its promoted disk; a failed revert
   // still yields the disk image, with the error for the caller.
   ASSERT_OK(db.SetDiskInstancePromotedName(keys[2], "promoted"));
   Zulat::DataArray<Tav::Replica::DiskImage> again;
   Make(2, {}, again, errors);
   EXPECT_EQ(calls.back(), "revert " + image + " to " + ::ToString(d) + "-" + keys[2].ToSql() + "-promoted.zimg");
   EXPECT_EQ(again.items.size(), 1u);
   ASSERT_FALSE(errors.Empty());
   EXPECT_NE(errors.SummaryError().Summarize().find("Reverting child"), std::string::npos);
}

TEST_F(ImageDiskImagesTest, ReattachmentCreatesNothingAndGivesTheSameImageDisks)
{
   MakeChain(kCount);
   ImageMgmt::DiskImageRequest request;
   request.isTestBubble = true;
   Zulat::DataArray<Tav::Replica::DiskImage> made, again;
   TavErrorSet errors;
   Make(1, request, made, errors);
   ASSERT_TRUE(errors.Empty());
   const auto files = Files();
   request.reattach = true;
   Make(1, request, again, errors);
   ASSERT_TRUE(errors.Empty());
   ASSERT_EQ(again.items.size(), 1u);
   EXPECT_EQ(ImagePath(again, 0).FullPath(), ImagePath(made, 0).FullPath());
   EXPECT_EQ(Files(), files);
}

TEST_F(ImageDiskImagesTest, AFailedRedoLogIsReportedWithItsPaths)
{
   MakeChain(kCount);
   ImageStorageServices::Hooks h;
   h.createChildDisk = [](const Tav_UUID&, const Path&, const Path&, int32_t, bool) {
      return TavError::NewTav(TavErrorCode::InsufficientSpace);
   };
   ImageStorageServices::Install(h);
   ImageMgmt::DiskImageRequest request;
   request.isTestBubble = true;
   Zulat::DataArray<Tav::Replica::DiskImage> images;
   TavErrorSet errors;
   Make(1, request, images, errors);
   EXPECT_TRUE(images.items.empty());
   const std::string text = errors.SummaryError().Summarize();
   EXPECT_NE(text.find("Creating redo log"), std::string::npos) << text;
   EXPECT_EQ(events.size(), 2u);
}

TEST_F(ImageDiskImagesTest, BaseDiskGeometryIsStampedAndAMissingBaseStopsTheRun)
{
   MakeChain(2);
   DbDiskInstance row = Instance(1);
   row.toolsVersion = 12345;
   row.cylinders = 1024;
   row.biosSectors = 63;
   ASSERT_OK(ImageMgmt::SetBaseDiskGeometry(db, {row}));
   std::string value;
   ASSERT_OK(FileSystemDisk::GetDdbKey(dir.Join("base.zimg"), "toolsVersion", "", value));
   EXPECT_EQ(value, "12345");
   ASSERT_OK(FileSystemDisk::GetDdbKey(dir.Join("base.zimg"), "geometry.biosSectors", "", value));
   EXPECT_EQ(value, "63");

   row.diskID = {};
   std::memcpy(row.diskID.id, "nosuchdisk", 10);
   TavError err = ImageMgmt::SetBaseDiskGeometry(db, {row});
   ASSERT_ERR(err);
   EXPECT_NE(err.GetBody()->Summarize().find("Failed to get disk info (diskID="), std::string::npos);
}

// Without its persistent-state file the reprotect falls back to a full
// sync; the image itself is made.
TEST_F(ImageDiskImagesTest, APersistentStateFileThatCannotBeMadeLeavesAGoodImageAndNoFile)
{
   MakeChain(kCount);
   Kernix::Ref<Tav::Replica::DormantRepSpec> dormant(new Tav::Replica::DormantRepSpec());
   dormant->diskMappings = new Zulat::DataArray<Tav::Replica::IdentMapping>();
   for (const char* destination : {"dest-disk-1", ""}) {
      Kernix::Ref<Tav::Replica::IdentMapping> m(new Tav::Replica::IdentMapping());
      m->sourceId = ::ToString(d);
      m->destinationId = destination;
      dormant->diskMappings->items.emplace_back(m);
   }
   ImageMgmt::DiskImageRequest request;
   request.dormant = dormant.get();
   Zulat::DataArray<Tav::Replica::DiskImage> images;
   TavErrorSet errors;
   Make(2, request, images, errors);
   ASSERT_TRUE(errors.Empty()) << errors.SummaryError().Summarize();
   EXPECT_EQ(images.items.size(), 1u);
   EXPECT_TRUE(std::filesystem::is_empty(imageDir.FullPath()));
   ExpectPointInTime(2, kCount);
}

TEST(ImageMgmtHelpers, IdsNamesProgressAndText)
{
   EXPECT_EQ(ImageMgmt::MakeImageId("g1", DbKey(0x1f)), "000000000000001f/g1:1");
   EXPECT_EQ(ImageMgmt::PsfCleanupBatch(DbKey()), "psfCleanup_NULL");
   EXPECT_EQ(ImageMgmt::PsfCleanupBatch(DbKey(7)), "psfCleanup_7");

   int seen = -1;
   auto scaled = ImageMgmt::ScaleProgress([&](int p) { return seen = p, true; }, 2, 4);
   EXPECT_TRUE(scaled(50));
   EXPECT_EQ(seen, 62);
   EXPECT_TRUE(ImageMgmt::ScaleProgress({}, 1, 2)(10));

   ImageMgmt::DescriptorKeys keys{{"toolsVersion", std::string("9")}};
   DbDiskInstance row;
   row.toolsVersion = 3;
   row.heads = 255;
   ImageMgmt::AddDiskGeometryKeys(row, keys);
   EXPECT_EQ(keys.size(), 7u);
   EXPECT_EQ(*keys["toolsVersion"], "9");
   EXPECT_EQ(*keys["geometry.heads"], "255");

   row.basename = "a.zimg";
   row.quiescedType = 2;
   const std::string text = ImageMgmt::InstanceDiskToString(row);
   EXPECT_NE(text.find("parent: 18446744073709551615"), std::string::npos) << text;
   EXPECT_NE(text.find("qType: application"), std::string::npos) << text;
   EXPECT_NE(text.find("backing uri: none, cookie: no]"), std::string::npos) << text;
}

} // namespace

// Image promotion over a real disk chain, a test image made from one of its
// instances and the mirror driver: the disks promoted hold what the test run
// wrote; a promotion cancelled during its copies, or failed before its test
// image was touched, leaves no promoted disk and no promotion behind; one
// that failed once the test image's revert began keeps its promoted disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "server/image/ImageMgmt.h"
#include "server/image/ImageStorageServices.h"
#include "server/lro/DiskPrune.h"
#include "server/replica/PromoteImageLro.h"
#include "server/replica/ReplicaGroupImageImpl.h"
#include "server/replica/test/ImageChainFixture.h"
#include "server/storage/AsyncCombineRegistry.h"
#include "server/storage/FileSystemDisk.h"
#include "shared/TavErrorCode.h"
#include "tests/support/TavTestSupport.h"

using namespace TavServer;

namespace {

[[maybe_unused]] const std::string& kPromoteImageHostRoot = TavTest::UseTempHostRoot();

using DiskChain::kRun;
constexpr int kCount = 3;       // base, instance 1 (the test image's), instance 2 (the tip)
constexpr uint64_t kOwn = 64;   // sectors only the test run writes
constexpr uint8_t kByte = 0xe7; // what it writes

class PromoteImageTest : public ImageChain::ImageChainTest {
protected:
   std::string Tag() const override { return "pim"; }
   void SetUp() override
   {
      DiskChainTest::SetUp();
      ASSERT_NO_FATAL_FAILURE(DiskChain::UseMirrorDriver());
      // The group is loaded as far as the cancellation of an earlier
      // promotion asks: its state is listed.
      loaded = ObjectRegistry<GroupState>::Get(g, false);
      MakeSourceChain(kCount);
      ImageMgmt::CreateImageParams p;
      p.instanceKey = groupKeys.at(1);
      p.isTestBubble = true;
      p.imageDir = Path("ds1", Tag() + seq + "-image");
      ASSERT_OK(ImageMgmt::CreateImageInt(group, p, image));
      imageDisk = DiskOf(*image);
      // The test run overwrites instance 1's own run and writes one of its own.
      Fill(imageDisk, kRun * 2, kRun);
      Fill(imageDisk, kOwn, kRun);
   }
   void TearDown() override
   {
      if (image)
         image->RevertOrDetach(ImageDeleteMode::DELETE_ALL, {}).Ignored();
      image = nullptr;
      ImageChainTest::TearDown();
   }
   // Each instance carries its configuration file, naming the disk.
   DbKey GroupInstanceFor(int i) override { return CompleteConfiguredInstance(i, false); }

   static void Fill(const Path& p, uint64_t start, uint64_t n) { ImageChainTest::Fill(p, start, n, kByte); }
   static std::vector<uint8_t> Read(const Path& p) { return ReadSectors(p, kOwn + kRun); }

   // The disk promotions are released with the image promotion.
   TavError Promote(const std::function<void()>& whileRunning = {})
   {
      return DiskChain::RunReleased<PromoteImageLro>(
         running,
         [&](TavAsyncLro::DoneCallback done) {
            return Kernix::Ref<PromoteImageLro>(new PromoteImageLro(image.get(), done));
         },
         [&](PromoteImageLro*) {
            if (whileRunning)
               whileRunning();
         },
         "image promotion");
   }
   Path Promoted() { return DiskPrune::PromotedDiskName(Row(), Instance(1)); }
   bool InstancePromoted()
   {
      DbGroupInstance promoted;
      return !db.GetPromotedInstance(g, promoted);
   }

   Kernix::Ref<GroupState> loaded;
   Kernix::Ref<ReplicaGroupImageImpl> image;
   Path imageDisk;
   std::atomic<PromoteImageLro*> running{nullptr};
};

// The disks are promoted with the test run's writes. With no group object
// to revert the test image through, the promotion then fails: the instance
// is not marked promoted and the disk promotions are undone.
TEST_F(PromoteImageTest, ThePromotedDiskHoldsTheTestRunsWrites)
{
   const std::vector<uint8_t> written = Read(imageDisk);
   ASSERT_EQ(written[kOwn * PARVLIB_SECTOR_SIZE], kByte);
   const std::vector<uint8_t> tip = Read(dir.Join(Instance(2).basename));
   const auto before = Files();
   std::vector<uint8_t> promoted;
   ImageStorageServices::Hooks hooks;
   const std::string tipPath = dir.Join(Instance(2).basename).FullPath();
   hooks.revertChildDisk = [&](const Path& child, const Path& parent, const ImageStorageServices::ProgressFn&) {
      // The clean-up moves the complete promoted disk back onto the tip.
      if (child.FullPath() == Promoted().FullPath() && parent.FullPath() == tipPath) {
         promoted = Read(Promoted());
      }
      return FileSystemDisk::RevertChild(child, parent, nullptr);
   };
   ImageStorageServices::Install(hooks);
   TavError err = Promote();
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::NoSuchGroup);
   EXPECT_NE(TavTest::ErrorText(err).find("While removing test image during promote"), std::string::npos);
   EXPECT_TRUE(promoted == written);
   EXPECT_FALSE(std::filesystem::exists(Promoted().FullPath()));
   EXPECT_FALSE(Instance(1).promotedName.has_value());
   EXPECT_EQ(Files(), before);
   EXPECT_TRUE(Read(dir.Join(Instance(2).basename)) == tip);
   EXPECT_FALSE(InstancePromoted());
}

// A promotion whose cancellation of the earlier promoted instance fails
// (the database refuses its demotion) stops before any disk is promoted:
// the test image keeps the test run's writes and the earlier instance stays
// promoted.
TEST_F(PromoteImageTest, AFailedCancellationOfTheEarlierPromotionPromotesNothing)
{
   const std::vector<uint8_t> written = Read(imageDisk);
   const DbKey earlier = groupKeys.at(0);
   ASSERT_FALSE(earlier == groupKeys.at(1));
   ASSERT_OK(db.MarkInstancePromoted(earlier, true));
   Scalar(db.GetDbFilePath(), "CREATE TRIGGER refuse BEFORE UPDATE OF isPromoted ON GroupInstance WHEN "
                              "NEW.isPromoted = 0 BEGIN SELECT RAISE(ABORT, 'injected'); END;");
   const auto before = Files();
   TavError err = Promote();
   ASSERT_ERR(err);
   EXPECT_NE(TavTest::ErrorText(err).find("On marking group instance as no longer promoted"), std::string::npos)
      << TavTest::ErrorText(err);
   EXPECT_FALSE(std::filesystem::exists(Promoted().FullPath()));
   EXPECT_FALSE(Instance(1).promotedName.has_value());
   EXPECT_EQ(Files(), before);
   EXPECT_TRUE(Read(imageDisk) == written);
   DbGroupInstance promoted;
   ASSERT_OK(db.GetPromotedInstance(g, promoted));
   EXPECT_TRUE(promoted.groupInstanceKey == earlier);
}

// A revert of the test image that failed after it marked the image's row
// for removal (the next load reverts the image) leaves the promoted disk as
// the one copy of the test run's writes: it is kept and the instance is
// marked promoted, and the task says that the image goes at the next load.
TEST_F(PromoteImageTest, AFailedRevertThatMarkedTheImageKeepsThePromotedDisk)
{
   const std::vector<uint8_t> written = Read(imageDisk);
   ASSERT_OK(db.SetImageReapable(groupKeys.at(1), true));
   TavError err = Promote();
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::NoSuchGroup);
   EXPECT_NE(TavTest::ErrorText(err).find("its test image is removed when the group is next loaded"), std::string::npos)
      << TavTest::ErrorText(err);
   ASSERT_TRUE(std::filesystem::exists(Promoted().FullPath()));
   EXPECT_TRUE(Instance(1).promotedName.has_value());
   EXPECT_TRUE(InstancePromoted());
   // The promoted disk is the instance with the test run's writes.
   EXPECT_TRUE(Read(Promoted()) == written);
}

// A promotion of a group that is no longer loaded fails at its start with
// "No such group" and makes no state for the group: nothing is promoted.
TEST_F(PromoteImageTest, APromotionOfAGroupNoLongerLoadedFailsAtItsStart)
{
   loaded = nullptr;
   const auto before = Files();
   TavError err = Promote();
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::NoSuchGroup);
   EXPECT_NE(TavTest::ErrorText(err).find("While pausing replication for promote"), std::string::npos)
      << TavTest::ErrorText(err);
   EXPECT_FALSE(ObjectRegistry<GroupState>::Get(g, true));
   EXPECT_FALSE(Instance(1).promotedName.has_value());
   EXPECT_EQ(Files(), before);
   EXPECT_FALSE(InstancePromoted());
}

// A cancel while the disk copies run stops them: the promotion reports the
// copy's error and leaves nothing of itself.
TEST_F(PromoteImageTest, ACancelDuringTheCopiesUndoesThePromotion)
{
   ImageStorageServices::Hooks hooks;
   hooks.revertChildDisk = [this](const Path& child, const Path& parent, const ImageStorageServices::ProgressFn&) {
      TavError e = FileSystemDisk::RevertChild(child, parent, nullptr);
      if (running.load() != nullptr) {
         running.load()->Cancel(); // just before the copy starts
      }
      return e;
   };
   ImageStorageServices::Install(hooks);
   const auto before = Files();
   const std::vector<uint8_t> tip = Read(dir.Join(Instance(2).basename));
   TavError err = Promote();
   ASSERT_ERR(err);
   EXPECT_NE(TavTest::ErrorText(err).find("On promote data copy result"), std::string::npos) << TavTest::ErrorText(err);
   EXPECT_FALSE(std::filesystem::exists(Promoted().FullPath()));
   EXPECT_FALSE(Instance(1).promotedName.has_value());
   EXPECT_EQ(Files(), before);
   EXPECT_TRUE(Read(dir.Join(Instance(2).basename)) == tip);
   EXPECT_FALSE(InstancePromoted());
}

// A cancel that comes before the disks are promoted, while an earlier
// promotion is being cancelled, still stops the promotion.
TEST_F(PromoteImageTest, ACancelBeforeTheDisksArePromotedStopsThem)
{
   Kernix::Ref<GroupState> state = ObjectRegistry<GroupState>::Get(g, false);
   ASSERT_TRUE(state);
   const auto before = Files();
   // Taken before the promotion starts, so that it cannot get past the
   // cancellation of an earlier promotion before the lock is held.
   state->WriteLock();
   TavError err = Promote([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      running.load()->Cancel();
      state->Unlock();
   });
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::TaskCanceled);
   EXPECT_FALSE(std::filesystem::exists(Promoted().FullPath()));
   EXPECT_FALSE(Instance(1).promotedName.has_value());
   EXPECT_EQ(Files(), before);
   EXPECT_FALSE(InstancePromoted());
}

} // namespace

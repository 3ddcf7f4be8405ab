// Disk promotion over a real disk chain and the mirror driver: the promoted
// disk reads the instance with the test image's changes, the replica's tip
// is left as it was, and a cancelled or failed promotion leaves no promoted
// disk and no promoted name behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "platform/zulat/Primitive.h"
#include "server/image/CancelPromoteImageLro.h"
#include "server/image/ImageStorageServices.h"
#include "server/image/PromoteDiskLro.h"
#include "server/lro/DiskPrune.h"
#include "tests/support/DiskChainFixture.h"
#include "tests/support/TavTestSupport.h"

using namespace TavServer;

namespace {

[[maybe_unused]] const std::string& kPromoteHostRoot = TavTest::UseTempHostRoot();

using DiskChain::kRun;
constexpr int kCount = 3;          // base, instance 1 (tested), instance 2 (the tip)
constexpr uint64_t kImageRun = 64; // sectors the test run writes, past every instance's own

class PromoteDiskTest : public DiskChain::DiskChainTest {
protected:
   std::string Tag() const override { return "pd"; }
   void SetUp() override
   {
      DiskChainTest::SetUp();
      ASSERT_NO_FATAL_FAILURE(DiskChain::UseMirrorDriver());
      // The group is loaded as far as a cancellation asks: its state is listed.
      loaded = ObjectRegistry<GroupState>::Get(g, false);
      MakeChain(kCount);
      image = dir.Join("image").Join("test-disk.zimg");
      std::filesystem::create_directories(image.Dirname().FullPath());
      ASSERT_OK(ImageStorageServices::CreateChildDisk(g, image, dir.Join(Instance(1).basename), 0, false));
      // The test run overwrites instance 1's own run and writes a run of its own.
      Fill(image, kRun * 2, kRun, 0xe1);
      Fill(image, kImageRun, kRun, 0xe2);
   }
   void TearDown() override
   {
      ImageStorageServices::Reset();
      DiskChainTest::TearDown();
   }

   DbKey GroupInstanceFor(int i) override
   {
      DbKey key;
      const Timestamp start(1700000000 + 600 * i, 0);
      EXPECT_OK(db.StartNewInstance(g, "pit" + std::to_string(i), i + 1, 0, 1, start, "", key));
      EXPECT_OK(db.CompleteInstance(g, key, 1 << 20, start, Timestamp(start.seconds + 60, 0), 60, 0, false, false));
      groupInstances.push_back(key);
      return key;
   }

   LroResult CancelPromote()
   {
      std::promise<LroResult> done;
      Kernix::Ref<CancelPromoteImageLro> lro(
         new CancelPromoteImageLro(g, false, [&](TavLro* l) { done.set_value(l->GetResult()); }));
      EXPECT_OK(lro->RunInt());
      return done.get_future().get();
   }

   static void Fill(const Path& p, uint64_t start, uint64_t n, uint8_t b) { DiskChain::FillSectors(p, start, n, b); }
   // The first byte of each run of kRun sectors up to kImageRun + kRun.
   static std::string Runs(const Path& p)
   {
      const uint64_t n = kImageRun + kRun;
      const std::vector<uint8_t> data = DiskChain::ReadSectors(p, n);
      std::string out;
      char hex[4];
      for (uint64_t s = 0; s < n; s += kRun) {
         std::snprintf(hex, sizeof hex, "%02x ", data[s * PARVLIB_SECTOR_SIZE]);
         out += hex;
      }
      return out;
   }

   TavError Promote(std::function<void(PromoteDiskLro*)> whileRunning = {})
   {
      const PromoteDiskParams params{Row(), Instance(1).diskInstanceKey, image};
      return DiskChain::RunReleased<PromoteDiskLro>(
         running,
         [&](TavAsyncLro::DoneCallback done) { return Kernix::Ref<PromoteDiskLro>(new PromoteDiskLro(params, done)); },
         whileRunning, "disk promotion");
   }

   Path Promoted() { return DiskPrune::PromotedDiskName(Row(), Instance(1)); }

   Path image;
   Kernix::Ref<GroupState> loaded;
   std::vector<DbKey> groupInstances; // of instances 0, 1, ...
   std::atomic<PromoteDiskLro*> running{nullptr};
};

// Base runs: sector 0 (the last writer's number), then each instance's own run.
const std::string kInstance1 = "41 80 81 00 00 00 00 00 00 ";
const std::string kTip = "42 80 81 82 00 00 00 00 00 ";
const std::string kPromoted = "41 80 e1 00 00 00 00 00 e2 ";

TEST_F(PromoteDiskTest, ThePromotedDiskHoldsTheInstanceWithTheImageChanges)
{
   ASSERT_EQ(Runs(dir.Join(Instance(1).basename)), kInstance1);
   ASSERT_EQ(Runs(image), kPromoted);
   ASSERT_OK(Promote());
   EXPECT_EQ(Runs(Promoted()), kPromoted);
   EXPECT_EQ(Instance(1).promotedName, std::optional<std::string>(Promoted().Basename()));
   // A child of the instance disk, not of the tip.
   ParvLibHandle h = nullptr;
   ParvLibInfo* info = nullptr;
   ParvLibOpenParams params{};
   const std::string full = Promoted().FullPath();
   params.path = full.c_str();
   params.flags = PARVLIB_OPEN_DESCRIPTOR_ONLY | PARVLIB_OPEN_READ_ONLY;
   ASSERT_EQ(ParvLib_OpenExWithInfo(&params, &h, &info), PARVLIB_SUCCESS);
   EXPECT_STREQ(info->parentFileNameHint, Instance(1).basename.c_str());
   ParvLib_FreeInfo(info);
   ParvLib_Close(h);
   // The replica and the image are untouched.
   EXPECT_EQ(Runs(dir.Join(Instance(2).basename)), kTip);
   EXPECT_EQ(Runs(dir.Join(Instance(1).basename)), kInstance1);
   EXPECT_EQ(Runs(image), kPromoted);
}

// A cancel during the copy, and a failure after it, undo the promotion.
TEST_F(PromoteDiskTest, ACancelledOrFailedPromotionLeavesNothing)
{
   struct Case {
      const char* name;
      bool cancel;
      const char* failingChild; // a child disk whose creation fails
      const char* message;
   };
   for (const Case& c : {Case{"cancel", true, nullptr, "On promote data copy result"},
                         Case{"post-copy running point", false, "-temp-rp.zimg", "On creating post copy running point"},
                         Case{"promoted disk", false, "-promoted.zimg", "On creating promoted disk"}}) {
      SCOPED_TRACE(c.name);
      ImageStorageServices::Reset();
      ImageStorageServices::Hooks hooks;
      hooks.revertChildDisk = [this, c](const Path& child, const Path& parent,
                                        const ImageStorageServices::ProgressFn&) {
         TavError e = FileSystemDisk::RevertChild(child, parent, nullptr);
         if (c.cancel && running.load() != nullptr) {
            running.load()->Cancel(); // before the copy starts
         }
         return e;
      };
      const std::string failing = c.failingChild ? c.failingChild : "";
      hooks.createChildDisk = [failing](const Tav_UUID&, const Path& child, const Path& parent, int32_t, bool) {
         if (!failing.empty() && child.Basename().find(failing) != std::string::npos) {
            return TavError::New().Comment("no room");
         }
         std::optional<std::string> uri;
         return FileSystemDisk::CreateChildDisk(parent, child, {}, uri);
      };
      ImageStorageServices::Install(hooks);
      const auto before = Files();
      TavError err = Promote();
      ASSERT_ERR(err);
      EXPECT_NE(err.Summarize().find(c.message), std::string::npos) << err.Summarize();
      EXPECT_FALSE(std::filesystem::exists(Promoted().FullPath()));
      EXPECT_FALSE(Instance(1).promotedName.has_value());
      EXPECT_EQ(Files(), before);
      EXPECT_EQ(Runs(dir.Join(Instance(2).basename)), kTip);
      EXPECT_EQ(Runs(dir.Join(Instance(1).basename)), kInstance1);
   }
}

TEST_F(PromoteDiskTest, AnImageDiskThatCannotBeOpenedFailsTheCopy)
{
   std::filesystem::remove(image.FullPath());
   TavError err = Promote();
   ASSERT_ERR(err);
   EXPECT_NE(err.Summarize().find("Failed to open image disk"), std::string::npos) << err.Summarize();
   EXPECT_FALSE(std::filesystem::exists(Promoted().FullPath()));
   EXPECT_FALSE(Instance(1).promotedName.has_value());
}

} // namespace

namespace {

// Cancelling the promotion of the promoted instance deletes its promoted
// disks and clears its promotion; a group without one has nothing to cancel.
TEST_F(PromoteDiskTest, CancelPromoteDemotesThePromotedInstance)
{
   ASSERT_OK(Promote());
   ASSERT_GE(groupInstances.size(), 2u);
   ASSERT_OK(db.MarkInstancePromoted(groupInstances[1], true));
   LroResult r = CancelPromote();
   ASSERT_OK(r.error);
   EXPECT_EQ(CancelPromoteImageLro::DemotedLabel(r), "pit1");
   EXPECT_FALSE(std::filesystem::exists(Promoted().FullPath()));
   EXPECT_FALSE(Instance(1).promotedName.has_value());
   DbGroupInstance promoted;
   EXPECT_ERR(db.GetPromotedInstance(g, promoted));
   EXPECT_EQ(Runs(dir.Join(Instance(2).basename)), kTip);

   r = CancelPromote();
   ASSERT_OK(r.error);
   EXPECT_EQ(CancelPromoteImageLro::DemotedLabel(r), "");
}

// A cancellation that comes once the group was unloaded (its state taken
// off the list, as the unload does) changes nothing, says why, and makes no
// state for the group.
TEST_F(PromoteDiskTest, CancelPromoteOfAnUnloadedGroupFailsAndChangesNothing)
{
   ASSERT_OK(Promote());
   ASSERT_GE(groupInstances.size(), 2u);
   ASSERT_OK(db.MarkInstancePromoted(groupInstances[1], true));
   ObjectRegistry<GroupState>::Forget(g, loaded.get());
   const LroResult r = CancelPromote();
   EXPECT_TAV_CODE(r.error, TavErrorClass::Tav, TavErrorCode::NoSuchGroup);
   EXPECT_NE(TavTest::ErrorText(r.error).find("is not loaded"), std::string::npos) << TavTest::ErrorText(r.error);
   EXPECT_EQ(CancelPromoteImageLro::DemotedLabel(r), "");
   EXPECT_TRUE(std::filesystem::exists(Promoted().FullPath()));
   EXPECT_TRUE(Instance(1).promotedName.has_value());
   DbGroupInstance promoted;
   EXPECT_OK(db.GetPromotedInstance(g, promoted));
   EXPECT_FALSE(ObjectRegistry<GroupState>::Get(g, true));
}

} // namespace

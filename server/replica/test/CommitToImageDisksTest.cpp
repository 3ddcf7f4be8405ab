// The prepare half of a commit to image over a real disk chain with
// copy-on-write disks: the failover image runs on a child disk of its own;
// the prepare folds what the machine wrote into the instance's disk and
// cuts every disk instance above it, so the instance disk is the machine's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "platform/kernix/Stress.h"
#include "server/image/ImageStorageServices.h"
#include "server/lro/DiskPrune.h"
#include "server/lro/PersistentCleanup.h"
#include "server/replica/ReplicaGroupImageImpl.h"
#include "server/replica/ReplicationGroupImpl.h"
#include "server/replica/ReplicationGroupImplOptions.h"
#include "server/replica/test/ImageChainFixture.h"
#include "server/storage/FileSystemDisk.h"
#include "server/core/TavServerManagedObjectImpl.h"
#include "shared/TavErrorCode.h"
#include "tests/support/TavTestSupport.h"
#include "tests/support/TempGroup.h"

using namespace TavServer;

namespace {

using DiskChain::kRun;
constexpr int kCount = 4;       // base, instances 1 (the image's) and 2, and the one being received
constexpr uint64_t kOwn = 64;   // sectors only the machine writes
constexpr uint8_t kByte = 0xd5; // what it writes

class CommitToImageDisksTest : public ImageChain::ImageChainTest {
protected:
   std::string Tag() const override { return "cti"; }
   // The chain of kCount instances (newBases start a base disk of their
   // own) and the group object over it; cow marks the disk copy-on-write.
   void Make(bool cow, const std::set<int>& newBases = {}, bool independent = false)
   {
      MakeSourceChain(kCount, newBases);
      if (cow) {
         ASSERT_OK(db.SetDiskType(d, 4));
      }
      RetentionPolicyRef policy(new Tav::Replica::RetentionPolicy());
      policy->tiers = new Zulat::DataArray<Tav::Replica::RetentionPolicy::Tier>();
      Kernix::Ref<Tav::Replica::RetentionPolicy::Tier> tier(new Tav::Replica::RetentionPolicy::Tier());
      tier->numSlots = 8;
      policy->tiers->push_back(tier);
      if (independent) {
         Kernix::Ref<Tav::Replica::IndependentRetentionPolicy> own(new Tav::Replica::IndependentRetentionPolicy());
         own->providerUuid = "prov-" + seq;
         policy = own;
         ASSERT_OK(db.SetGroupBiosUuid(g, "421d5a8bc39f441ea87b6c2d310e9a55"));
      }
      ASSERT_OK(db.SetGroupRetentionPolicy(g, policy));
      // A group whose creation finished.
      ASSERT_OK(db.ClearOpInProgress(g, "ADD"));
      ASSERT_OK(ReplicationGroupImpl::Create(
         g, [](const Kernix::Ref<GroupState>&, const Kernix::Ref<ReplicationGroupImpl>&) {}, 7, obj));
   }
   std::vector<std::string> Labels()
   {
      std::vector<DbGroupInstance> rows;
      EXPECT_OK(db.GetGroupInstances(g, DbInstanceFilter(), rows));
      std::vector<std::string> out;
      for (const DbGroupInstance& row : rows)
         out.push_back(row.instanceLabel);
      std::sort(out.begin(), out.end());
      return out;
   }
   void TearDown() override
   {
      if (obj) {
         Kernix::Ref<Zulat::MoRef> active;
         obj->GetActiveImage(active);
         if (Kernix::Ref<ReplicaGroupImageImpl> image = Image(active.get()))
            UnregisterServerObject(image.get());
         TavTest::DrainGroupWork();
         obj->ReleaseInt(false).Ignored();
         obj = nullptr;
         TavTest::DrainGroupWork();
      }
      ImageChainTest::TearDown();
   }
   // Each instance's configuration names the protected machine's disk.
   DbKey GroupInstanceFor(int i) override { return CompleteConfiguredInstance(i, false); }
   static Kernix::Ref<ReplicaGroupImageImpl> Image(Zulat::MoRef* ref)
   {
      Kernix::Ref<Zulat::ManagedObject> found = ref ? LookupServerObject(ref->GetId()) : nullptr;
      return Kernix::Ref<ReplicaGroupImageImpl>(dynamic_cast<ReplicaGroupImageImpl*>(found.get()));
   }
   Kernix::Ref<Zulat::MoRef> MakeImage(const std::string& instance, bool snapshotPITImages = false)
   {
      Kernix::Ref<Zulat::DataArray<Tav::Replica::IdentSpec>> locations(new Zulat::DataArray<Tav::Replica::IdentSpec>());
      Kernix::Ref<Tav::Replica::IdentSpec> spec(new Tav::Replica::IdentSpec());
      spec->id = ::ToString(g);
      const Path imageDir("ds1", Tag() + seq + "-image");
      std::filesystem::create_directories(imageDir.FullPath());
      spec->location = imageDir.ToLocation();
      locations->items.emplace_back(spec);
      Kernix::Ref<Zulat::MoRef> out;
      EXPECT_OK(obj->Images().DoCreateImage(false, instance, snapshotPITImages, locations.get(), false, false, false,
                                            nullptr, {}, out));
      return out;
   }
   static void Fill(const Path& p, uint64_t start, uint64_t n, uint8_t byte = kByte)
   {
      ImageChainTest::Fill(p, start, n, byte);
   }
   // The first sector of each run of the disk at path, and sector 0.
   static std::vector<uint8_t> Runs(const Path& p)
   {
      const uint64_t n = kOwn + kRun;
      const std::vector<uint8_t> sectors = ReadSectors(p, n);
      std::vector<uint8_t> out;
      for (uint64_t s = 0; s < n; s += kRun)
         out.push_back(sectors[s * PARVLIB_SECTOR_SIZE]);
      return out;
   }

   // A prepare that fails at its last step (the row cannot become
   // "PreparedCTI"), then one that finishes it and so repairs the image.
   void PrepareCutShortThenAgain(Zulat::MoRef* ref, bool consolidate)
   {
      const std::string dbFile = dir.Join("groupdb.db").FullPath();
      Scalar(dbFile, "CREATE TRIGGER refuse BEFORE UPDATE ON OpInProgress WHEN NEW.op = 'PreparedCTI' "
                     "BEGIN SELECT RAISE(ABORT, 'injected'); END;");
      GroupImageCommit::VmImages vms;
      EXPECT_ERR(obj->ImageCommit().PrepareCommitToImageInt(ref, consolidate, {}, vms));
      Scalar(dbFile, "DROP TRIGGER refuse");
      ASSERT_OK(obj->ImageCommit().PrepareCommitToImageInt(ref, consolidate, {}, vms));
   }

   Kernix::Ref<ReplicationGroupImpl> obj;
};

// With consolidation the machine's writes end in the instance's own disk,
// the older instance is folded in, everything above is cut, and the image
// is repaired to run on the instance disk.
TEST_F(CommitToImageDisksTest, TheInstanceDiskTakesTheMachinesWritesAndNothingAboveItStays)
{
   Make(true);
   Kernix::Ref<Zulat::MoRef> ref = MakeImage("pit1");
   ASSERT_TRUE(ref);
   Kernix::Ref<ReplicaGroupImageImpl> image = Image(ref.get());
   ASSERT_TRUE(image);
   const Path child = DiskOf(*image);
   // The machine overwrites instance 2's run and writes one of its own.
   Fill(child, kRun * 3, kRun);
   Fill(child, kOwn, kRun);
   const std::vector<uint8_t> before = Runs(child);
   ASSERT_EQ(before[0], 0x41);
   ASSERT_EQ(before[3], kByte);
   ASSERT_EQ(before[kOwn / kRun], kByte);
   const DbKey above[] = {keys[2], keys[3]};
   std::vector<std::string> aboveFiles;
   for (int i : {2, 3})
      aboveFiles.push_back(Instance(i).basename);

   GroupImageCommit::VmImages vms;
   ASSERT_OK(obj->ImageCommit().PrepareCommitToImageInt(ref.get(), true, {}, vms));
   EXPECT_EQ(image->GetState(), ReplicaGroupImageImpl::kPrepared);
   ASSERT_TRUE(vms);
   const Path disk = Path::FromLocation(vms->items.at(0)->disks->items.at(0)->diskIdent->location.get());
   EXPECT_NE(disk.FullPath(), child.FullPath());
   EXPECT_EQ(DiskOf(*image).FullPath(), disk.FullPath());
   EXPECT_EQ(Runs(disk), before);
   for (size_t i = 0; i < 2; ++i) {
      SCOPED_TRACE(aboveFiles[i]);
      DbDiskInstance row;
      ASSERT_OK(db.GetDiskInstance(above[i], row));
      EXPECT_EQ(row.prunePhase, 3);
      EXPECT_FALSE(std::filesystem::exists(dir.Join(aboveFiles[i]).FullPath()));
   }
   EXPECT_EQ(Labels(), (std::vector<std::string>{"pit1", "pit2"}));

   // A second prepare finds the image prepared and touches no disk.
   GroupImageCommit::VmImages again;
   ASSERT_OK(obj->ImageCommit().PrepareCommitToImageInt(ref.get(), true, {}, again));
   EXPECT_EQ(Runs(disk), before);
}

// An instance promoted from a test run: its failover image runs on a
// child of the promoted disk. The prepare folds the machine's writes into
// the promoted disk and the promoted disk into the instance's own, so the
// instance disk ends with the promotion and the writes, and neither the
// child nor the promoted disk stays.
TEST_F(CommitToImageDisksTest, APromotedInstanceEndsInItsOwnDiskWithThePromotionAndTheWrites)
{
   Make(true);
   // The disks as a promotion leaves them: a promoted disk made over the
   // tip and reverted onto the instance disk, holding what the test run
   // wrote over the instance's own run.
   const Path own = dir.Join(Instance(1).basename);
   const Path promoted = DiskPrune::PromotedDiskName(Row(), Instance(1));
   ASSERT_OK(ImageStorageServices::CreateChildDisk(g, promoted, dir.Join(Instance(kCount - 1).basename), 4, false));
   ASSERT_OK(ImageStorageServices::RevertChildDisk(promoted, own, {}));
   Fill(promoted, kRun * 2, kRun, 0xe1);
   ASSERT_OK(db.SetDiskInstancePromotedName(keys[1], promoted.Basename()));

   Kernix::Ref<Zulat::MoRef> ref = MakeImage("pit1");
   Kernix::Ref<ReplicaGroupImageImpl> image = Image(ref.get());
   ASSERT_TRUE(image);
   const Path child = DiskOf(*image);
   Fill(child, kOwn, kRun);
   const std::vector<uint8_t> before = Runs(child);
   ASSERT_EQ(before[0], 0x41);
   ASSERT_EQ(before[2], 0xe1);
   ASSERT_EQ(before[3], 0);
   ASSERT_EQ(before[kOwn / kRun], kByte);

   GroupImageCommit::VmImages vms;
   ASSERT_OK(obj->ImageCommit().PrepareCommitToImageInt(ref.get(), true, {}, vms));
   EXPECT_EQ(image->GetState(), ReplicaGroupImageImpl::kPrepared);
   // The older instance was folded in: the instance disk has a new name.
   const Path now = dir.Join(Instance(1).basename);
   EXPECT_EQ(DiskOf(*image).FullPath(), now.FullPath());
   EXPECT_EQ(Runs(now), before);
   EXPECT_FALSE(std::filesystem::exists(child.FullPath()));
   EXPECT_FALSE(std::filesystem::exists(promoted.FullPath()));
   EXPECT_EQ(Labels(), (std::vector<std::string>{"pit1", "pit2"}));
}

// In an independent-instance group the folded child is deleted at once,
// not left to a cleanup. The stress point fails the prepare after the fold;
// the next prepare finishes it with nothing of the machine's writes lost.
TEST_F(CommitToImageDisksTest, AnIndependentGroupDeletesTheFoldedChildAtOnce)
{
   Make(true, {}, true);
   // An independent group's image is of its newest instance.
   Kernix::Ref<Zulat::MoRef> ref = MakeImage("pit2");
   Kernix::Ref<ReplicaGroupImageImpl> image = Image(ref.get());
   ASSERT_TRUE(image);
   const Path child = DiskOf(*image);
   Fill(child, kOwn, kRun);
   const std::vector<uint8_t> before = Runs(child);
   ASSERT_EQ(before[kOwn / kRun], kByte);
   const Path own = dir.Join(Instance(2).basename);
   // A host whose combine leaves the child's descriptor behind, so that
   // only the group's own deletion takes it away.
   ImageStorageServices::Hooks hooks;
   hooks.combineDisks = [this, child](const Path& from, const Path& into, std::function<void(TavError)> done,
                                      const ImageStorageServices::ProgressFn& progress) {
      FileSystemDisk::ConsolidateLinks(
         into, from,
         [this, child, from, into, done](const TavError& err) {
            TavError result = err;
            if (!result && from.FullPath() == child.FullPath())
               result = ImageStorageServices::CreateChildDisk(g, from, into, 4, false);
            done(result);
         },
         progress);
   };
   ImageStorageServices::Install(hooks);

   ReplicationGroupImplOptions::errorsFailToUnlinkDescriptor->level = 1;
   GroupImageCommit::VmImages vms;
   TavError err = obj->ImageCommit().PrepareCommitToImageInt(ref.get(), true, {}, vms);
   ReplicationGroupImplOptions::errorsFailToUnlinkDescriptor->level = 0;
   EXPECT_NE(TavTest::ErrorText(err).find("STRESS: Failed to unlink zimg descriptor"), std::string::npos)
      << TavTest::ErrorText(err);
   EXPECT_EQ(image->GetState(), ReplicaGroupImageImpl::kPrepareInProgress);
   EXPECT_EQ(DiskOf(*image).FullPath(), child.FullPath());
   EXPECT_TRUE(std::filesystem::exists(child.FullPath()));
   EXPECT_EQ(Runs(own), before);

   ASSERT_OK(obj->ImageCommit().PrepareCommitToImageInt(ref.get(), true, {}, vms));
   EXPECT_EQ(image->GetState(), ReplicaGroupImageImpl::kPrepared);
   EXPECT_FALSE(std::filesystem::exists(child.FullPath()));
   const Path now = dir.Join(Instance(2).basename);
   EXPECT_EQ(DiskOf(*image).FullPath(), now.FullPath());
   EXPECT_EQ(Runs(now), before);
}

// The repair puts the image's main configuration file onto the instance
// disk and keeps what the machine's run changed in it.
TEST_F(CommitToImageDisksTest, TheRepairKeepsWhatTheRunChangedInTheImagesConfiguration)
{
   Make(true);
   Kernix::Ref<Zulat::MoRef> ref = MakeImage("pit1");
   Kernix::Ref<ReplicaGroupImageImpl> image = Image(ref.get());
   ASSERT_TRUE(image);
   const Path qcf = Path("ds1", Tag() + seq + "-image").Join("vm.qcf");
   {
      std::ifstream in(qcf.FullPath(), std::ios::binary);
      const std::string made{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      ASSERT_NE(made.find(DiskOf(*image).FullPath()), std::string::npos) << made;
   }
   std::ofstream(qcf.FullPath(), std::ios::binary | std::ios::app) << "testRun.note = \"added\"\n";

   GroupImageCommit::VmImages vms;
   ASSERT_OK(obj->ImageCommit().PrepareCommitToImageInt(ref.get(), true, {}, vms));
   std::ifstream in(qcf.FullPath(), std::ios::binary);
   const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
   EXPECT_NE(text.find("testRun.note = \"added\""), std::string::npos) << text;
   EXPECT_NE(text.find("scsi0:0.fileName = \"" + dir.Join(Instance(1).basename).FullPath() + "\""), std::string::npos)
      << text;
   EXPECT_EQ(DiskOf(*image).FullPath(), dir.Join(Instance(1).basename).FullPath());
}

// Without consolidation asked for, an image whose instance starts a base
// disk of its own still has every older instance pruned (nothing needs
// them); the image runs on its instance disk and keeps the machine's writes.
TEST_F(CommitToImageDisksTest, InstancesBelowTheImagesBaseDiskArePrunedEvenWithoutConsolidation)
{
   Make(false, {1});
   Kernix::Ref<Zulat::MoRef> ref = MakeImage("pit1");
   ASSERT_TRUE(ref);
   Kernix::Ref<ReplicaGroupImageImpl> image = Image(ref.get());
   ASSERT_TRUE(image);
   const Path disk = DiskOf(*image);
   EXPECT_EQ(disk.FullPath(), dir.Join(Instance(1).basename).FullPath());
   Fill(disk, kOwn, kRun);
   const std::vector<uint8_t> before = Runs(disk);

   GroupImageCommit::VmImages vms;
   ASSERT_OK(obj->ImageCommit().PrepareCommitToImageInt(ref.get(), false, {}, vms));
   EXPECT_EQ(image->GetState(), ReplicaGroupImageImpl::kPrepared);
   EXPECT_EQ(Labels(), (std::vector<std::string>{"pit1", "pit2"}));
   EXPECT_EQ(Runs(DiskOf(*image)), before);
   EXPECT_EQ(before[kOwn / kRun], kByte);
   // A disk that is not copy-on-write keeps what lies above the image.
   EXPECT_EQ(Instance(2).prunePhase, 0);
}

// A prepare that fails at its last step, after the image was repaired onto
// the instance disk, is finished by the next call without folding or
// cleaning up that disk again.
TEST_F(CommitToImageDisksTest, APrepareRepeatedAfterTheRepairKeepsTheInstanceDisk)
{
   Make(true);
   Kernix::Ref<Zulat::MoRef> ref = MakeImage("pit1");
   Kernix::Ref<ReplicaGroupImageImpl> image = Image(ref.get());
   ASSERT_TRUE(image);
   Fill(DiskOf(*image), kOwn, kRun);
   const std::vector<uint8_t> before = Runs(DiskOf(*image));
   const std::string dbFile = dir.Join("groupdb.db").FullPath();
   Scalar(dbFile, "CREATE TRIGGER refuse BEFORE UPDATE ON OpInProgress WHEN NEW.op = 'PreparedCTI' "
                  "BEGIN SELECT RAISE(ABORT, 'injected'); END;");
   GroupImageCommit::VmImages vms;
   EXPECT_ERR(obj->ImageCommit().PrepareCommitToImageInt(ref.get(), true, {}, vms));
   EXPECT_EQ(image->GetState(), ReplicaGroupImageImpl::kPrepareInProgress);
   const Path disk = DiskOf(*image);
   EXPECT_EQ(disk.FullPath(), dir.Join(Instance(1).basename).FullPath());
   Scalar(dbFile, "DROP TRIGGER refuse");

   ASSERT_OK(obj->ImageCommit().PrepareCommitToImageInt(ref.get(), true, {}, vms));
   EXPECT_EQ(image->GetState(), ReplicaGroupImageImpl::kPrepared);
   EXPECT_EQ(DiskOf(*image).FullPath(), disk.FullPath());
   ASSERT_TRUE(std::filesystem::exists(disk.FullPath()));
   EXPECT_EQ(Runs(disk), before);
}

// A prepare that folded the child in but failed before the repair leaves
// the image naming its child, which a cleanup takes away. The next prepare
// finds the child gone (the host says so in words only) and goes on.
TEST_F(CommitToImageDisksTest, AChildAlreadyFoldedInIsSkippedByTheNextPrepare)
{
   Make(true);
   ImageStorageServices::Hooks hooks;
   hooks.checkFileExists = [](const Path& path) {
      if (!std::filesystem::exists(path.FullPath()))
         return TavError::New().Comment("File %1 does not exist", path.FullPath());
      return TavError::NONE;
   };
   ImageStorageServices::Install(hooks);
   Kernix::Ref<Zulat::MoRef> ref = MakeImage("pit1");
   Kernix::Ref<ReplicaGroupImageImpl> image = Image(ref.get());
   ASSERT_TRUE(image);
   const Path child = DiskOf(*image);
   Fill(child, kOwn, kRun);
   const std::vector<uint8_t> before = Runs(child);
   const std::string dbFile = dir.Join("groupdb.db").FullPath();
   Scalar(dbFile, "CREATE TRIGGER refuse BEFORE UPDATE OF isPruned ON GroupInstance "
                  "BEGIN SELECT RAISE(ABORT, 'injected'); END;");
   GroupImageCommit::VmImages vms;
   TavError err = obj->ImageCommit().PrepareCommitToImageInt(ref.get(), true, {}, vms);
   EXPECT_NE(TavTest::ErrorText(err).find("Consolidating disk."), std::string::npos) << TavTest::ErrorText(err);
   Scalar(dbFile, "DROP TRIGGER refuse");
   EXPECT_EQ(DiskOf(*image).FullPath(), child.FullPath());
   EXPECT_EQ(Runs(dir.Join(Instance(1).basename)), before);
   // The cleanup the first prepare recorded removes the child.
   ASSERT_OK(PersistentCleanup::CheckPending(child));
   ASSERT_FALSE(std::filesystem::exists(child.FullPath()));

   ASSERT_OK(obj->ImageCommit().PrepareCommitToImageInt(ref.get(), true, {}, vms));
   EXPECT_EQ(image->GetState(), ReplicaGroupImageImpl::kPrepared);
   EXPECT_EQ(Runs(DiskOf(*image)), before);
   EXPECT_EQ(Labels(), (std::vector<std::string>{"pit1", "pit2"}));
}

// A repair that cannot find the instance's disk fails the prepare with the
// disk named; the image keeps its disks and stays in the middle of the
// commit.
TEST_F(CommitToImageDisksTest, ARepairMissingTheInstanceDiskFailsAndKeepsTheImage)
{
   Make(false);
   Kernix::Ref<Zulat::MoRef> ref = MakeImage("pit1");
   Kernix::Ref<ReplicaGroupImageImpl> image = Image(ref.get());
   ASSERT_TRUE(image);
   const Path disk = DiskOf(*image);
   const std::string dbFile = dir.Join("groupdb.db").FullPath();
   Scalar(dbFile, "CREATE TRIGGER refuse BEFORE UPDATE ON OpInProgress WHEN NEW.op = 'PreparedCTI' "
                  "BEGIN SELECT RAISE(ABORT, 'injected'); END;");
   GroupImageCommit::VmImages vms;
   EXPECT_ERR(obj->ImageCommit().PrepareCommitToImageInt(ref.get(), false, {}, vms));
   Scalar(dbFile, "DROP TRIGGER refuse");
   const Path aside(disk.Datastore(), disk.RelPath() + ".aside");
   std::filesystem::rename(disk.FullPath(), aside.FullPath());

   TavError err = obj->ImageCommit().PrepareCommitToImageInt(ref.get(), false, {}, vms);
   const std::string text = TavTest::ErrorText(err);
   EXPECT_NE(text.find("Image disk path"), std::string::npos) << text;
   EXPECT_NE(text.find("is considered invalid."), std::string::npos) << text;
   EXPECT_NE(text.find("Fixing image."), std::string::npos) << text;
   EXPECT_FALSE(vms);
   EXPECT_EQ(image->GetState(), ReplicaGroupImageImpl::kPrepareInProgress);
   EXPECT_EQ(DiskOf(*image).FullPath(), disk.FullPath());

   std::filesystem::rename(aside.FullPath(), disk.FullPath());
   ASSERT_OK(obj->ImageCommit().PrepareCommitToImageInt(ref.get(), false, {}, vms));
   EXPECT_EQ(image->GetState(), ReplicaGroupImageImpl::kPrepared);
}

// The repair of an image that surfaces the instances as snapshots keeps
// its disks: reparented onto the instance's disk when the instance is the
// oldest one left, as they are otherwise.
class SnapshotImageRepairTest : public CommitToImageDisksTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(SnapshotImageRepairTest, TheImageKeepsItsDisks)
{
   Make(false);
   Kernix::Ref<Zulat::MoRef> ref = MakeImage(GetParam(), true);
   Kernix::Ref<ReplicaGroupImageImpl> image = Image(ref.get());
   ASSERT_TRUE(image);
   ASSERT_TRUE(image->IsSnapshotPITImages());
   const Path disk = DiskOf(*image);
   Fill(disk, kOwn, kRun);
   const std::vector<uint8_t> before = Runs(disk);
   PrepareCutShortThenAgain(ref.get(), false);
   EXPECT_EQ(image->GetState(), ReplicaGroupImageImpl::kPrepared);
   ASSERT_EQ(image->GetVmImage()->disks->items.size(), 1u);
   EXPECT_EQ(DiskOf(*image).FullPath(), disk.FullPath());
   EXPECT_EQ(Runs(disk), before);
}

INSTANTIATE_TEST_SUITE_P(OldestOrNot, SnapshotImageRepairTest, ::testing::Values("pit0", "pit1"));

} // namespace

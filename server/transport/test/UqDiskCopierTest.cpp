// The delta copy of one disk against local images: the batch updates that
// would reach the target (regions merged up to 128 KiB, the last one cut at
// the disk's size), retirement only after an acknowledgement, a failed
// acknowledgement, a refused buffer or a short read, and the coordinator's
// buffer limit.
#include "server/transport/UqDiskCopier.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "server/transport/TavProgressManager.h"
#include "server/transport/TransportKeys.h"
#include "server/transport/test/SnapshotSyncSupport.h"
#include "tests/support/TavTestSupport.h"

namespace {

using namespace TavTransport;
using namespace TavTransportTest;
using namespace std::chrono_literals;
using Kernix::Ref;

constexpr uint64_t kExtent = 65536;

class UqDiskCopierTest : public SnapshotSyncTest {
protected:
   // An image of `size` random bytes whose `changed` extents are the delta.
   void Prepare(uint64_t size, std::vector<uint64_t> changed)
   {
      std::mt19937_64 rng(3);
      _image.resize(size);
      for (auto& c : _image) {
         c = static_cast<char>(rng());
      }
      _changed = std::move(changed);
      _path = WriteImage("disk.img", _image);
      UqTransportDriverDisk disk{};
      disk.diskKey = Key(0x2a);
      disk.diskId = "disk-a";
      disk.imagePath = _path.c_str();
      disk.extentSize = kExtent;
      static const uint64_t kNone[1] = {0};
      disk.changed = _changed.empty() ? kNone : _changed.data();
      disk.changedCount = _changed.size();
      disk.shortReadBytes = _shortRead;
      _sync = Start({disk});
      _target = Ref<RecordingSyncInterface>(new RecordingSyncInterface("disk-a", size));
   }

   Ref<SyncWorkflow> Copier(Ref<TestIoMemory> memory, uint32_t readBufferSize = 1048576)
   {
      UqDiskCopierParams p;
      p.sync = _sync;
      p.groupId = TavWireType::GroupId::FromString("group-1");
      p.diskId = TavWireType::DiskId::FromString("disk-a");
      p.diskKey = Key(0x2a);
      p.syncInterface = _target;
      p.coordinator = Ref<UqDiskCopyCoordinator>(new UqDiskCopyCoordinator(memory));
      p.readBufferSize = readBufferSize;
      p.reporter = _progress->GetProgressReporter("disk-a", 0);
      return CreateUqDiskCopier(p);
   }

   bool Retired(uint64_t e)
   {
      UqUuid key = Key(0x2a);
      return UqTransportDriver_IsRetired(_sync, &key, e, e) != 0;
   }

   uint64_t _shortRead = 0; // set before Prepare
   std::string _image;
   std::vector<uint64_t> _changed;
   std::string _path;
   UqSyncData* _sync = nullptr;
   Ref<RecordingSyncInterface> _target;
   Ref<TavProgressManager> _progress{new TavProgressManager()};
};

TEST_F(UqDiskCopierTest, MergesAdjacentExtentsUpTo128KiBAndRetiresAfterTheAcknowledgement)
{
   Prepare(32 * kExtent, {10, 11, 13});
   Ref<TestIoMemory> memory(new TestIoMemory());
   Outcome out;
   Copier(memory)->Run(out.Fn());
   auto [err, results] = out.Get();
   ASSERT_OK(err);
   ASSERT_EQ(_target->updates.size(), 2u);
   EXPECT_EQ(_target->updates[0].region.offset, 655360u);
   EXPECT_EQ(_target->updates[0].region.length, 131072u);
   EXPECT_EQ(_target->updates[1].region.offset, 851968u);
   EXPECT_EQ(_target->updates[1].region.length, 65536u);
   for (const auto& u : _target->updates) {
      EXPECT_EQ(u.data, _image.substr(u.region.offset, u.region.length));
   }
   for (uint64_t e : _changed) {
      EXPECT_TRUE(Retired(e)) << e;
   }
   EXPECT_EQ(results["disk-a-tav.bytesTransferred"], std::to_string(3 * kExtent));
   EXPECT_EQ(results.count("disk-a-tav.durationUsecs"), 1u);
   const std::string& stats = results["disk-a-tav.readStats"];
   EXPECT_EQ(std::count(stats.begin(), stats.end(), '|'), 6) << stats;
   EXPECT_EQ(stats.rfind("ReaderStats[IO(1)]: ", 0), 0u) << stats;
   // Buffers go back on work items of their own.
   for (int i = 0; i < 200 && memory->outstanding.load() != 0; ++i) {
      std::this_thread::sleep_for(10ms);
   }
   EXPECT_EQ(memory->outstanding.load(), 0);
}

TEST_F(UqDiskCopierTest, AThirdAdjacentExtentStartsANewRegionAndTheLastIsCutAtTheDiskSize)
{
   Prepare(20 * kExtent + 1000, {10, 11, 12, 20});
   Ref<TestIoMemory> memory(new TestIoMemory());
   Outcome out;
   Copier(memory)->Run(out.Fn());
   ASSERT_OK(out.Get().first);
   ASSERT_EQ(_target->updates.size(), 3u);
   EXPECT_EQ(_target->updates[0].region.length, 131072u);
   EXPECT_EQ(_target->updates[1].region.offset, 12 * kExtent);
   EXPECT_EQ(_target->updates[1].region.length, kExtent);
   EXPECT_EQ(_target->updates[2].region.offset, 20 * kExtent);
   EXPECT_EQ(_target->updates[2].region.length, 1000u);
   EXPECT_EQ(_target->updates[2].data, _image.substr(20 * kExtent));
}

TEST_F(UqDiskCopierTest, ASnapshotWithoutChangesCompletesWithoutAQuery)
{
   Prepare(8 * kExtent, {});
   Outcome out;
   Copier(Ref<TestIoMemory>(new TestIoMemory()))->Run(out.Fn());
   auto [err, results] = out.Get();
   ASSERT_OK(err);
   EXPECT_TRUE(_target->updates.empty());
   EXPECT_EQ(results["disk-a-tav.bytesTransferred"], "0");
   EXPECT_EQ(results["disk-a-tav.readStats"],
             "ReaderStats[IO]: None|ReaderStats[extentsperio]: None|ReaderStats[queryextents]: None|"
             "ReaderStats[malloc]: None|ReaderStats[netqueue]: None|ReaderStats[send]: None|ReaderStats[ack]: None");
}

TEST_F(UqDiskCopierTest, AFailedAcknowledgementLeavesItsBatchUnretired)
{
   Prepare(8 * kExtent, {1, 3, 5});
   _target->FailAnswer(1, TavError::New().Comment("target refused"));
   Outcome out;
   // One extent per read: three batches.
   Copier(Ref<TestIoMemory>(new TestIoMemory()), kExtent)->Run(out.Fn());
   auto [err, results] = out.Get();
   EXPECT_NE(TavTest::ErrorText(err).find("target refused"), std::string::npos) << TavTest::ErrorText(err);
   ASSERT_EQ(_target->updates.size(), 3u);
   int retired = 0;
   for (uint64_t e : _changed) {
      retired += Retired(e) ? 1 : 0;
   }
   EXPECT_EQ(retired, 2);
   uint64_t failed = _target->updates[1].region.offset / kExtent;
   EXPECT_FALSE(Retired(failed)) << failed;
}

TEST_F(UqDiskCopierTest, AShortReadFailsTheCopyAndSendsAndRetiresNothingOfItsBatch)
{
   // One read of the three extents that the library answers a byte short:
   // its last extent was never read.
   _shortRead = 1;
   Prepare(32 * kExtent, {10, 11, 13});
   Ref<TestIoMemory> memory(new TestIoMemory());
   Outcome out;
   Copier(memory)->Run(out.Fn());
   auto [err, results] = out.Get();
   EXPECT_NE(TavTest::ErrorText(err).find("returned 196607 of 196608 bytes"), std::string::npos)
      << TavTest::ErrorText(err);
   EXPECT_TRUE(_target->updates.empty());
   for (uint64_t e : _changed) {
      EXPECT_FALSE(Retired(e)) << e;
   }
   for (int i = 0; i < 200 && memory->outstanding.load() != 0; ++i) {
      std::this_thread::sleep_for(10ms);
   }
   EXPECT_EQ(memory->outstanding.load(), 0);
}

TEST_F(UqDiskCopierTest, ARefusedBufferFailsTheCopyOnlyAfterEveryOutstandingBatchReturned)
{
   Prepare(8 * kExtent, {1, 3, 5});
   _target->Hold(true);
   Ref<TestIoMemory> memory(new TestIoMemory({1}));
   Outcome out;
   Copier(memory, kExtent)->Run(out.Fn());
   for (int i = 0; i < 200 && _target->HeldCount() == 0; ++i) {
      std::this_thread::sleep_for(10ms);
   }
   ASSERT_EQ(_target->HeldCount(), 1u);
   EXPECT_FALSE(out.Ready(200ms));
   _target->Hold(false);
   auto [err, results] = out.Get();
   EXPECT_ERR(err);
   EXPECT_TRUE(Retired(1));
   EXPECT_FALSE(Retired(3));
   EXPECT_FALSE(Retired(5));
   for (int i = 0; i < 200 && memory->outstanding.load() != 0; ++i) {
      std::this_thread::sleep_for(10ms);
   }
   EXPECT_EQ(memory->outstanding.load(), 0);
}

TEST_F(UqDiskCopierTest, AReadNeverHoldsMoreThan128Regions)
{
   // Every other extent changed, and a read buffer of 256 extents: one read
   // would need 200 regions.
   std::vector<uint64_t> changed;
   for (uint64_t e = 0; e < 400; e += 2) {
      changed.push_back(e);
   }
   Prepare(400 * kExtent, changed);
   Outcome out;
   Copier(Ref<TestIoMemory>(new TestIoMemory()), 256 * kExtent)->Run(out.Fn());
   ASSERT_OK(out.Get().first);
   std::vector<uint64_t> batches = _target->batches; // reads may complete in any order
   std::sort(batches.begin(), batches.end());
   EXPECT_EQ(batches, (std::vector<uint64_t>{72, 128}));
   EXPECT_EQ(_target->updates.size(), 200u);
}

TEST(UqDiskCopyCoordinatorTest, TheSeventeenthBufferWaitsForARelease)
{
   Ref<TestIoMemory> memory(new TestIoMemory());
   Ref<UqDiskCopyCoordinator> coordinator(new UqDiskCopyCoordinator(memory));
   std::vector<void*> buffers;
   for (int i = 0; i < 16; ++i) {
      coordinator->Alloc("disk-a", 4096, [&](void* b, bool deferred) {
         EXPECT_FALSE(deferred);
         buffers.push_back(b);
      });
   }
   ASSERT_EQ(buffers.size(), 16u);
   std::promise<bool> late;
   coordinator->Alloc("disk-b", 4096, [&](void* b, bool deferred) {
      buffers.push_back(b);
      late.set_value(deferred);
   });
   EXPECT_EQ(buffers.size(), 16u);
   coordinator->Release(buffers[0]);
   auto f = late.get_future();
   ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
   EXPECT_TRUE(f.get());
   for (size_t i = 1; i < buffers.size(); ++i) {
      coordinator->Release(buffers[i]);
   }
   EXPECT_EQ(coordinator->FreeSlots(), 16u);
}

// A buffer the memory cannot give frees its slot at once.
TEST(UqDiskCopyCoordinatorTest, ARefusedRequestGivesItsSlotBack)
{
   Ref<TestIoMemory> memory(new TestIoMemory({0}));
   Ref<UqDiskCopyCoordinator> coordinator(new UqDiskCopyCoordinator(memory));
   void* got = reinterpret_cast<void*>(1);
   coordinator->Alloc("disk-a", 4096, [&](void* b, bool) { got = b; });
   EXPECT_EQ(got, nullptr);
   for (int i = 0; i < 200 && coordinator->FreeSlots() != 16; ++i) {
      std::this_thread::sleep_for(10ms);
   }
   EXPECT_EQ(coordinator->FreeSlots(), 16u);
}

} // namespace

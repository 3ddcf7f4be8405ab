// The full sync of a disk in pieces: region-size validation, the
// allocation bitmap from the snapshot's extents and back, and the
// extent-set copiers of one checksum region against a local image (chunks
// compared and sent, zeroes, a region ending inside an extent, a failed
// chunk that keeps its batch unretired).
#include "server/transport/FullSyncDiskWorkflow.h"

#include <gtest/gtest.h>

#include <future>
#include <random>

#include "platform/kernix/Logger.h"
#include "platform/kernix/Stress.h"
#include "server/transport/ExtentSetCopier.h"
#include "server/transport/FullSyncDiskWorkflowOptions.h"
#include "server/transport/test/SnapshotSyncSupport.h"
#include "tests/support/TavTestSupport.h"

namespace {

using namespace TavTransport;
using namespace TavTransportTest;
using namespace std::chrono_literals;
using Kernix::Ref;

constexpr uint64_t kMiB = 1048576;

TEST(FullSyncRegionSizesTest, AreRefusedOutsideTheirBounds)
{
   struct Case {
      uint64_t region;
      uint64_t checksum;
      bool valid;
   };
   // The valid rows include both ends of the range: a region equal to its checksum region, at 1
   // MiB and at 32 MiB, and a 1 GiB region holding 128 checksum regions of 8 MiB. 33554433 is 32
   // MiB plus one byte.
   const Case cases[] = {
      {kMiB, kMiB, true},
      {1073741824, 8388608, true},
      {32 * kMiB, 32 * kMiB, true},
      {kMiB - 1, kMiB - 1, false},   // below 1 MiB, not a multiple of 512
      {kMiB, 0, false},              // no checksum region
      {64 * kMiB, 33554433, false},  // checksum region above 32 MiB
      {64 * kMiB, 64 * kMiB, false}, // likewise
      {kMiB, 2 * kMiB, false},       // checksum region larger than the region
      {3 * kMiB, 2 * kMiB, false},   // not a multiple of the checksum region
      {kMiB + 256, 256, false},      // not multiples of 512
   };
   for (const auto& c : cases) {
      // Names the pair in a failure message, since every row fails on the same source lines.
      SCOPED_TRACE(std::to_string(c.region) + "/" + std::to_string(c.checksum));
      TavError err = ValidateRegionSizes(c.region, c.checksum);
      // An error converts to true, so !err means the sizes were accepted.
      EXPECT_EQ(!err, c.valid);
      if (err) {
         EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::InvalidArgument);
         std::string text = TavTest::ErrorText(err);
         EXPECT_NE(text.find("While validating FullSyncDisk"), std::string::npos) << text;
         EXPECT_NE(text.find("Invalid regionSize and/or checksumRegionSize"), std::string::npos) << text;
      }
   }
}

TEST(FullSyncBitmapTest, SnapshotExtentsBecomeAllocationBitsAndBack)
{
   // The set covers extents 0 to 7, both included, which matches the 8 MiB converted below at 1
   // MiB per extent.
   UqExtentSetData* extents = UqTransportExtentSet_Create(0, 7);
   for (uint64_t e : {1, 2, 5}) {
      UqTransportExtentSet_Add(extents, e);
   }
   uint64_t expected = 0;
   TavShared::MirlVectorPtr bits = ExtentsToBitmap(extents, 0, 8 * kMiB, 131072, kMiB, expected);
   UqTransportExtentSet_Destroy(extents);
   ASSERT_EQ(Mirl_Length(bits.get()), 64u);
   for (uint64_t i = 0; i < 64; ++i) {
      // A bit stands for 131072 bytes, so an extent of 1 MiB fills eight bits and 8 MiB gives 64.
      // Extents 1 and 2 become bits 8 to 23, extent 5 becomes bits 40 to 47, and the byte count is
      // three times 1 MiB.
      bool set = (i >= 8 && i <= 23) || (i >= 40 && i <= 47);
      EXPECT_EQ(Mirl_Test(bits.get(), i) != 0, set) << i;
   }
   EXPECT_EQ(expected, 3145728u);

   // The way back, over a region that starts at 1 MiB: bits 0-7 are extent
   // 1, bit 20 lies in extent 3, bits 30-33 straddle extents 4 and 5.
   TavShared::MirlVectorPtr region(Mirl_Alloc(64));
   Mirl_SetExtent(region.get(), 0, 8, 1);
   Mirl_Set(region.get(), 20);
   Mirl_SetExtent(region.get(), 30, 4, 1);
   // Bits count from the region's start, not the disk's. Bit 20 lies at 1 MiB + 20 * 128 KiB = 3.5
   // MiB, in extent 3; bits 30 and 31 end at 5 MiB, in extent 4, and bits 32 and 33 begin extent
   // 5. The 64 bits span 1 MiB to 9 MiB, hence the range 1 to 8. One set bit is enough to include
   // its extent.
   UqExtentSetData* back = BitmapToExtents(region.get(), kMiB, 8 * kMiB, 131072, kMiB);
   EXPECT_EQ(UqTransportExtentSet_GetRangeMin(back), 1u);
   EXPECT_EQ(UqTransportExtentSet_GetRangeMax(back), 8u);
   std::vector<uint64_t> got;
   UqExtentSetIterator* it = UqTransportExtentSet_Begin(back);
   for (; !UqTransportExtentSet_IsEnd(it); UqTransportExtentSet_Next(it)) {
      got.push_back(UqTransportExtentSet_GetCurrentExtent(it));
   }
   // The caller owns the set BitmapToExtents returns. The iterator goes first, as it walks that
   // set.
   UqTransportExtentSet_DestroyIterator(it);
   UqTransportExtentSet_Destroy(back);
   EXPECT_EQ(got, (std::vector<uint64_t>{1, 3, 4, 5}));
}

// A checksum region whose target holds the chunks listed as matching.
class TestRegion : public TavWireProtocolClient::FullSyncRegion {
public:
   TestRegion(TavWireType::Region region, std::set<uint64_t> matching)
      : _region(region),
        _matching(std::move(matching))
   {}
   TavWireType::Region GetRegion() const override { return _region; }
   // No bitmap comes from the region: a test that wants to limit the chunks passes its bitmap to
   // the copier's constructor through Copy.
   const Mirl_Vector* GetExtents() const override { return nullptr; }
   const Mirl_Vector* GetLocalExtents() const override { return nullptr; }
   bool CompareChecksum(TavWireType::Region chunk, const uint8_t*) const override
   {
      // Only the chunk's start offset decides the answer; its length and the bytes passed with it
      // are ignored. A test thus picks matching chunks without computing a digest.
      return _matching.count(chunk.offset) != 0;
   }

private:
   TavWireType::Region _region;
   std::set<uint64_t> _matching;
};

// A test calls Prepare once to build the image, the sync and the context, then Copy to run a
// copier to its end, and then checks the recorded updates, the byte counters and Retired. Prepare
// has to come first because Copy takes the extent size and the collaborators from what it sets up.
class ExtentSetCopierTest : public SnapshotSyncTest {
protected:
   void Prepare(uint64_t extentSize, uint64_t size)
   {
      // The fixed seed gives the same image on each run, and the varied bytes make a chunk read
      // from a wrong offset show up when its data is compared.
      std::mt19937_64 rng(5);
      _image.resize(size);
      for (auto& c : _image) {
         c = static_cast<char>(rng());
      }
      _path = WriteImage("disk.img", _image);
      UqTransportDriverDisk disk{};
      disk.diskKey = Key(0x2a);
      disk.diskId = "disk-a";
      // The driver gets a bare pointer, so the path is kept in a member and not in a local that
      // would end with this method.
      disk.imagePath = _path.c_str();
      disk.extentSize = extentSize;
      disk.shortReadBytes = _shortRead;
      _sync = Start({disk});
      FullSyncDiskParams p;
      p.sync = _sync;
      p.groupId = TavWireType::GroupId::FromString("group-1");
      p.diskKey = Key(0x2a);
      p.disk.diskId = TavWireType::DiskId::FromString("disk-a");
      p.disk.localSizeBytes = size;
      _ctx = Ref<FullSyncDiskContext>(new FullSyncDiskContext(p));
      _memory = Ref<TestIoMemory>(new TestIoMemory());
      _ctx->memory = _memory;
      // On failure ASSERT_EQ returns from the enclosing method, which therefore has to return
      // void. The handle obtained here is released in TearDown.
      ASSERT_EQ(UqTransport_GetSnapshotHandle(_sync, &p.diskKey, &_ctx->snapshot), 0);
      _ctx->extentSize = static_cast<uint32_t>(extentSize);
      _ctx->diskExtents = UqTransport_GetDiskSizeInExtents(_ctx->snapshot);
      // Integer division: 8 for extents of 128 KiB, 5 for 192 KiB, and 0 once an extent is larger
      // than 1 MiB, as in two of the size cases below.
      _ctx->extentsPerMiB = static_cast<uint32_t>(kMiB / extentSize);
      _target = Ref<RecordingSyncInterface>(new RecordingSyncInterface("disk-a", size));
      _coordinator = Ref<DiskIoCoordinator>(new DiskIoCoordinator(_ctx));
   }
   void TearDown() override
   {
      // Covers a test that ended before Prepare created the context or obtained the handle. The
      // release comes before the base class takes down its own part.
      if (_ctx && _ctx->snapshot != nullptr) {
         UqTransport_ReleaseSnapshotHandle(_ctx->snapshot);
      }
      SnapshotSyncTest::TearDown();
   }

   // Runs one copier over `extents` of the region; its error.
   TavError Copy(TavWireType::Region region, const std::vector<uint64_t>& extents, bool isZero,
                 std::set<uint64_t> matching = {}, const Mirl_Vector* chunks = nullptr)
   {
      uint64_t first = region.offset / _ctx->extentSize;
      // Rounds the region's end up to a whole extent and steps back one, as the set's bounds are
      // inclusive. A region of 1.5 MiB from 0 with 1 MiB extents gives (1.5 MiB + 1 MiB - 1) / 1
      // MiB - 1 = 1, so the half-covered extent 1 is still in range.
      uint64_t last = (region.offset + region.length + _ctx->extentSize - 1) / _ctx->extentSize - 1;
      UqExtentSetData* set = UqTransportExtentSet_Create(first, last);
      for (uint64_t e : extents) {
         UqTransportExtentSet_Add(set, e);
      }
      std::promise<TavError> done;
      Ref<ExtentSetCopier> copier(new ExtentSetCopier(
         _ctx, Ref<TestRegion>(new TestRegion(region, matching)), _target, _coordinator, set, isZero,
         [&](ExtentSetCopier*, TavError err) { done.set_value(err); }, chunks));
      copier->Start();
      // Taking the future after Start is fine even if the copier has already completed, because
      // the promise keeps the value.
      auto f = done.get_future();
      // A timeout only records a failure; get below still blocks until the callback has run. The
      // promise and the extent set therefore stay alive until the copier has reported its end.
      EXPECT_EQ(f.wait_for(30s), std::future_status::ready);
      TavError err = f.get();
      _matched = copier->BytesMatched();
      _sent = copier->BytesSent();
      // The copier was given the bare set pointer, so the set is destroyed only after completion.
      UqTransportExtentSet_Destroy(set);
      return err;
   }

   // Both bounds are inclusive: twenty extents from 0 are asked for as (0, 19).
   bool Retired(uint64_t first, uint64_t last)
   {
      UqUuid key = Key(0x2a);
      return UqTransportDriver_IsRetired(_sync, &key, first, last) != 0;
   }

   uint64_t _shortRead = 0; // set before Prepare
   std::string _image;
   std::string _path;
   UqSyncData* _sync = nullptr;
   Ref<FullSyncDiskContext> _ctx;
   Ref<TestIoMemory> _memory;
   Ref<RecordingSyncInterface> _target;
   Ref<DiskIoCoordinator> _coordinator;
   // The byte counters of the latest Copy, overwritten by the next one.
   uint64_t _matched = 0;
   uint64_t _sent = 0;
};

TEST_F(ExtentSetCopierTest, SendsTheChunksThatDifferAndLeavesOutChunksPastTheRegion)
{
   Prepare(kMiB, 4 * kMiB);
   // The region ends half way into extent 1; the target holds chunk 1.
   ASSERT_OK(Copy({0, kMiB + kMiB / 2}, {0, 1}, false, {131072}));
   EXPECT_EQ(_matched, 131072u);
   EXPECT_EQ(_sent, kMiB + kMiB / 2 - 131072);
   // The region holds 1.5 MiB / 128 KiB = 12 chunks and one of them matches, which leaves 11.
   ASSERT_EQ(_target->updates.size(), 11u);
   for (const auto& u : _target->updates) {
      EXPECT_EQ(u.region.length, 131072u);
      EXPECT_LT(u.region.offset, kMiB + kMiB / 2);
      EXPECT_NE(u.region.offset, 131072u);
      EXPECT_EQ(u.data, _image.substr(u.region.offset, u.region.length)) << u.region.offset;
   }
   EXPECT_TRUE(Retired(0, 0));
   EXPECT_FALSE(Retired(1, 1)); // its chunks past the region's end were not sent
   // Buffers may come back shortly after the completion callback, so the check polls for up to two
   // seconds (200 times 10 ms) before it expects zero.
   for (int i = 0; i < 200 && _memory->outstanding.load() != 0; ++i) {
      std::this_thread::sleep_for(10ms);
   }
   EXPECT_EQ(_memory->outstanding.load(), 0);
}

// Extents of any size: what is sent is the part of the extents inside the
// region and the disk, each byte once, each piece within one chunk of the
// region's grid, and only the chunks the copier's bitmap names; only the
// extents wholly in the region are retired.
struct ExtentSizeCase {
   const char* name;
   uint64_t extentSize;
   uint64_t diskSize;
   // Offset and length, unlike the pairs in the expected ranges, which are start and end.
   TavWireType::Region region;
   std::vector<uint64_t> extents;
   std::vector<uint64_t> chunkBits;                     // empty: no bitmap
   std::vector<std::pair<uint64_t, uint64_t>> expected; // sent [from, to)
   // Extents to probe one by one, not a full list: the first case names only 0 and 255 out of its
   // 224.
   std::vector<uint64_t> retired;
   std::vector<uint64_t> unretired;
};

class ExtentSizeCopierTest : public ExtentSetCopierTest, public ::testing::WithParamInterface<ExtentSizeCase> {};

constexpr uint64_t kKiB = 1024;

// Leaves out extents 40 to 71, which at 4 KiB each are the bytes from 160 KiB to 288 KiB. Both
// edges fall inside a 128 KiB chunk, so the copier has to send parts of chunks 1 and 2.
std::vector<uint64_t> SmallExtentsWithAGap()
{
   std::vector<uint64_t> extents;
   for (uint64_t e = 0; e < 256; ++e) {
      if (e < 40 || e >= 72) {
         extents.push_back(e);
      }
   }
   return extents;
}

// With 192 KiB extents, extent 5 starts at 960 KiB, before the region, and stays unretired; extent
// 10 is cut by the disk's end at 2080 KiB but has no bytes outside the region, so it is retired.
// Extents of 1028 KiB put the boundary between 0 and 1 inside the region, which then holds neither
// whole. In the last case bits 2 and 3 select 256 KiB to 512 KiB, and extent 0 is retired although
// only those two chunks are sent.
INSTANTIATE_TEST_SUITE_P(
   Sizes, ExtentSizeCopierTest,
   ::testing::Values(
      ExtentSizeCase{"SmallerThanAChunkWithAGap",
                     4 * kKiB,
                     kMiB,
                     {0, kMiB},
                     SmallExtentsWithAGap(),
                     {},
                     {{0, 160 * kKiB}, {288 * kKiB, kMiB}},
                     {0, 255},
                     {}},
      ExtentSizeCase{"NoWholeNumberOfChunksCutAtTheDiskEnd",
                     192 * kKiB,
                     2 * kMiB + 32 * kKiB,
                     {kMiB, kMiB + 32 * kKiB},
                     {5, 6, 7, 8, 9, 10},
                     {},
                     {{kMiB, 2 * kMiB + 32 * kKiB}},
                     {6, 10},
                     {5}},
      ExtentSizeCase{"OverOneMiB", kMiB + 4 * kKiB, 4 * kMiB, {kMiB, kMiB}, {0, 1}, {}, {{kMiB, 2 * kMiB}}, {}, {0, 1}},
      ExtentSizeCase{"LargerThanTheDisk", 64 * kMiB, 4 * kMiB, {kMiB, kMiB}, {0}, {}, {{kMiB, 2 * kMiB}}, {}, {0}},
      ExtentSizeCase{
         "TwoChunksNamedByTheBitmap", kMiB, 2 * kMiB, {0, kMiB}, {0}, {2, 3}, {{256 * kKiB, 512 * kKiB}}, {0}, {}}),
   [](const ::testing::TestParamInfo<ExtentSizeCase>& info) { return std::string(info.param.name); });

TEST_P(ExtentSizeCopierTest, SendsTheirPartInTheRegionOnceOnTheChunkGrid)
{
   const ExtentSizeCase& c = GetParam();
   Prepare(c.extentSize, c.diskSize);
   TavShared::MirlVectorPtr chunks;
   if (!c.chunkBits.empty()) {
      // One bit per chunk, counted from the region's start. Without listed bits the pointer stays
      // null, which Copy passes on as no bitmap.
      chunks.reset(Mirl_Alloc(c.region.length / FullSyncDiskContext::kIoSize));
      for (uint64_t b : c.chunkBits) {
         Mirl_Set(chunks.get(), b);
      }
   }
   ASSERT_OK(Copy(c.region, c.extents, false, {}, chunks.get()));
   // Updates may be recorded in any order; the map sorts them by offset, which the joining step
   // below relies on.
   std::map<uint64_t, uint64_t> sent; // offset -> length
   for (const auto& u : _target->updates) {
      const uint64_t chunk = (u.region.offset - c.region.offset) / FullSyncDiskContext::kIoSize;
      // Compares the chunk of the piece's last byte with that of its first. Without the - 1, a
      // full chunk at the region's start would give 131072 / 131072 = 1 and seem to reach into the
      // next one.
      EXPECT_EQ((u.region.offset + u.region.length - 1 - c.region.offset) / FullSyncDiskContext::kIoSize, chunk)
         << u.region.offset << "+" << u.region.length;
      EXPECT_EQ(u.data, _image.substr(u.region.offset, u.region.length)) << u.region.offset;
      // Catches a second update at the same offset. An overlap that starts elsewhere does not join
      // its predecessor below and so appears as an extra range.
      EXPECT_TRUE(sent.emplace(u.region.offset, u.region.length).second) << "sent twice: " << u.region.offset;
   }
   // Adjacent pieces join into the expected ranges.
   std::vector<std::pair<uint64_t, uint64_t>> ranges;
   for (const auto& [offset, length] : sent) {
      if (!ranges.empty() && ranges.back().second == offset) {
         ranges.back().second += length;
      } else {
         ranges.emplace_back(offset, offset + length);
      }
   }
   EXPECT_EQ(ranges, c.expected);
   uint64_t total = 0;
   for (const auto& [from, to] : c.expected) {
      total += to - from;
   }
   EXPECT_EQ(_sent, total);
   for (uint64_t e : c.retired) {
      EXPECT_TRUE(Retired(e, e)) << e;
   }
   for (uint64_t e : c.unretired) {
      EXPECT_FALSE(Retired(e, e)) << e;
   }
}

TEST_F(ExtentSetCopierTest, AFailedChunkKeepsItsBatchUnretired)
{
   Prepare(kMiB, 2 * kMiB);
   // Extent 0 is one batch of eight chunks; its fourth answer fails, the
   // later chunks succeed.
   _target->FailAnswer(3, TavError::New().Comment("update refused"));
   TavError err = Copy({0, kMiB}, {0}, false);
   EXPECT_NE(TavTest::ErrorText(err).find("update refused"), std::string::npos) << TavTest::ErrorText(err);
   // The refused update is recorded too, and the failure does not stop the chunks after it. Seven
   // successes out of eight still leave the extent unretired.
   EXPECT_EQ(_target->updates.size(), 8u);
   EXPECT_FALSE(Retired(0, 0));
}

// A connection that breaks fails every update in flight: the copier writes
// the first failed update at error level, the others below it.
TEST_F(ExtentSetCopierTest, UpdatesFailedByOneBrokenConnectionWriteOneErrorLine)
{
   // The sink may be called from other threads than the test's, so the counter is guarded.
   std::mutex lock;
   size_t errors = 0;
   const int sink = Kernix::Service::LogManager::sInstance->AddSink([&](const Kernix::Service::LogRecord& r) {
      if (std::string(r.text).find("failed with error") != std::string::npos &&
          r.level <= Kernix::Service::Logger::LEVEL_ERROR) {
         std::lock_guard<std::mutex> g(lock);
         ++errors;
      }
   });
   Prepare(kMiB, 2 * kMiB);
   _target->FailAnswersFrom(0, TavError::New().Comment("Broken pipe"));
   TavError err = Copy({0, kMiB}, {0}, false);
   // The sink holds references to the local lock and counter, so it has to be removed before they
   // go out of scope. No statement between AddSink and this one may return from the test.
   Kernix::Service::LogManager::sInstance->RemoveSink(sink);
   EXPECT_NE(TavTest::ErrorText(err).find("Broken pipe"), std::string::npos) << TavTest::ErrorText(err);
   EXPECT_EQ(_target->updates.size(), 8u) << "the batch's eight chunks all failed";
   std::lock_guard<std::mutex> g(lock);
   EXPECT_EQ(errors, 1u);
}

TEST_F(ExtentSetCopierTest, AZeroCopierSendsItsExtentsAsZeroesInOneBatchWithoutReading)
{
   // Each extent is exactly one 128 KiB chunk here, so twenty extents give twenty updates.
   Prepare(131072, 4 * kMiB);
   std::vector<uint64_t> extents;
   for (uint64_t e = 0; e < 20; ++e) {
      extents.push_back(e);
   }
   ASSERT_OK(Copy({0, 4 * kMiB}, extents, true));
   ASSERT_EQ(_target->updates.size(), 20u);
   for (const auto& u : _target->updates) {
      EXPECT_TRUE(u.zeroes);
   }
   // Checked without polling, in contrast to the tests that read: zeroes need no IO buffer, so
   // there is none to wait for.
   EXPECT_EQ(_memory->outstanding.load(), 0);
   EXPECT_TRUE(Retired(0, 19));
}

TEST_F(ExtentSetCopierTest, ARetireFailureAtItsFaultPointFailsTheCopier)
{
   Prepare(kMiB, 2 * kMiB);
   FullSyncDiskWorkflowOptions::errorsFailOnceUqRetireCompletion->level = 1;
   TavError err = Copy({0, kMiB}, {0}, false);
   // The point is global to the process, so it is switched off right after the copy, before it can
   // affect another test.
   FullSyncDiskWorkflowOptions::errorsFailOnceUqRetireCompletion->level = 0;
   EXPECT_NE(TavTest::ErrorText(err).find("On retiring extents [0:0]"), std::string::npos) << TavTest::ErrorText(err);
   // Retirement comes after the sends: all eight chunks have gone out, and the copier still
   // reports the error.
   EXPECT_EQ(_target->updates.size(), 8u);
}

TEST_F(ExtentSetCopierTest, AnEmptySetCompletesAtOnce)
{
   Prepare(kMiB, 2 * kMiB);
   // The set still has the range 0 to 0 but no member, so the copier has to report success without
   // any update to wait for.
   ASSERT_OK(Copy({0, kMiB}, {}, false));
   EXPECT_TRUE(_target->updates.empty());
}

TEST_F(ExtentSetCopierTest, AShortReadFailsItsBatchWithoutSendingTheUnreadBytes)
{
   // The read comes back 4096 bytes short: 1048576 - 4096 = 1044480, the figure in the error text.
   _shortRead = 4096;
   Prepare(kMiB, 2 * kMiB);
   TavError err = Copy({0, kMiB}, {0}, false);
   EXPECT_NE(TavTest::ErrorText(err).find("returned 1044480 of 1048576 bytes"), std::string::npos)
      << TavTest::ErrorText(err);
   // Not even the chunks that were read in full are sent; the whole batch is dropped.
   EXPECT_TRUE(_target->updates.empty());
   EXPECT_FALSE(Retired(0, 0));
   // The failure path has to give its buffers back as well.
   for (int i = 0; i < 200 && _memory->outstanding.load() != 0; ++i) {
      std::this_thread::sleep_for(10ms);
   }
   EXPECT_EQ(_memory->outstanding.load(), 0);
}

TEST_F(ExtentSetCopierTest, ARefusedBufferFailsItsBatch)
{
   Prepare(kMiB, 2 * kMiB);
   _memory = Ref<TestIoMemory>(new TestIoMemory({0}));
   // The copier takes its buffers through the context, so the refusing instance replaces the one
   // Prepare installed there, before Copy builds the copier.
   _ctx->memory = _memory;
   TavError err = Copy({0, kMiB}, {0}, false);
   EXPECT_NE(TavTest::ErrorText(err).find("No IO memory"), std::string::npos) << TavTest::ErrorText(err);
   EXPECT_TRUE(_target->updates.empty());
   EXPECT_FALSE(Retired(0, 0));
}

} // namespace

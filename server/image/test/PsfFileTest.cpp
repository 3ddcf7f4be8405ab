// The persistent-state file of an optimised reprotect, laid out for a disk
// opened through the disk library, with the kernel's filter answering the
// extent size.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/kernel/TavFilter.h"
#include "platform/parvlib/ParvLib.h"
#include "server/core/TavWorkQueue.h"
#include "server/image/PsfProcessor.h"
#include "shared/HostLayout.h"
#include "tests/support/TavTestSupport.h"

using namespace TavServer;

namespace {

// The filter's node sits under the program's host root, which must be set
// before anything reads the host layout.
[[maybe_unused]] const std::string& kHostRoot = TavTest::UseTempHostRoot();

constexpr uint64_t kGiB = 1ull << 30;

// Each test lays out a state file for a disk below its own temporary root: MakeDisk creates the
// replica, a PsfProcessor writes the file at psf, and ReadAll returns its bytes for comparison.
// The filter's answer and the volumes root belong to the process, not to the test object, so SetUp
// puts both in a known state before a test body runs.
class PsfFileTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      // The static initialiser runs once per process, however many tests follow. If the filter
      // fails to load, once stays false and the assertion below fails each test before its body.
      static bool once = [] {
         TavWorkQueue::CreateAll();
         ParvLib_Init();
         return TavFilter_Load(TavShared::HostLayout::DevicesDir().c_str()) == 0;
      }();
      ASSERT_TRUE(once);
      // With -1 and status 0 the filter gives its own answer, which is 1 MiB for the 10 GiB disk
      // below.
      TavFilter_SetExtentSizeForTest(-1, 0);
      root = tmp.Path();
      Path::SetVolumesRoot(root + "/");
      std::filesystem::create_directories(root + "/ds1/vm");
      disk.diskID = MakeId("6000c29f-0a1b-2c3d-4e5f-60718293a4b5");
      disk.longContentId = "1f2e3d4c5b6a79880123456789abcdef";
      // A path resolves its folder when made, so only after the root moved.
      psf = Path("ds1", "vm/tav-persistent-state-6000c29f-0a1b-2c3d-4e5f-60718293a4b5.psf");
   }
   // The override outlives the test object, so it is cleared here even when a test stopped at an
   // ASSERT.
   void TearDown() override { TavFilter_SetExtentSizeForTest(-1, 0); }

   // The text must fit in the id, since its whole length is copied; the bytes after it stay zero.
   static Tav_DiskUUID MakeId(const std::string& text)
   {
      Tav_DiskUUID id = {};
      std::memcpy(id.id, text.data(), text.size());
      return id;
   }
   Path MakeDisk(uint64_t bytes)
   {
      Path p("ds1", "vm/replica.kdisk");
      EXPECT_EQ(ParvLib_CreateDisk(p.FullPath().c_str(), bytes / PARVLIB_SECTOR_SIZE, PARVLIB_DISKTYPE_SPARSE, 0, 0),
                PARVLIB_SUCCESS);
      return p;
   }
   static std::vector<uint8_t> ReadAll(const Path& p)
   {
      std::ifstream in(p.FullPath(), std::ios::binary);
      return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
   }
   // Open descriptors of this process on the filter's node.
   static int FilterDescriptors()
   {
      // The iteration itself holds a descriptor, but that one leads to the descriptor folder and
      // is not counted. A link that cannot be read is skipped.
      int n = 0;
      for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
         std::error_code ec;
         const auto target = std::filesystem::read_symlink(e.path(), ec);
         if (!ec && target.filename() == "tav_filter")
            ++n;
      }
      return n;
   }

   TavTest::TempDir tmp{"tav-psf"};
   std::string root;
   DbDiskInfo disk;
   Path psf;
};

TEST_F(PsfFileTest, TenGibDiskGivesTheKnownBytes)
{
   const Path replica = MakeDisk(10 * kGiB);
   {
      // The processor is gone before the file is read back, so the comparison sees the file's
      // final bytes.
      PsfProcessor p(disk, replica);
      ASSERT_OK(p.CreatePsfFile(psf));
   }
   const std::vector<uint8_t> bytes = ReadAll(psf);
   // A 512-byte header, two maps of 2048 bytes and 512 bytes for the demand log make 5120.
   ASSERT_EQ(bytes.size(), 5120u);

   // Starting from zeros makes the comparison cover the bytes that no put names as well.
   std::vector<uint8_t> want(5120, 0);
   auto put = [&](size_t at, const std::vector<uint8_t>& v) { std::copy(v.begin(), v.end(), want.begin() + at); };
   put(0, {15, 0, 0, 0, 0x79, 0x19, 0x17, 0x07});
   const std::string id = "6000c29f-0a1b-2c3d-4e5f-60718293a4b5";
   std::copy(id.begin(), id.end(), want.begin() + 8);
   // Numbers are stored little-endian. Bytes 80 to 83 hold the last 8 digits of the content id, so
   // 89abcdef becomes ef cd ab 89.
   put(72, {1, 0, 0, 0, 1, 0, 0, 0, 0xef, 0xcd, 0xab, 0x89, 1, 0, 0, 0});
   put(96, {0, 0, 0x10, 0});              // 1 MiB extents
   put(100, {0, 0, 0, 0x80, 2, 0, 0, 0}); // 10 GiB
   put(209, {1, 0, 0, 0});
   put(217, {1, 0, 0, 0});
   put(512 + 2 * 2048, {4, 0, 0, 0}); // demand-log header
   EXPECT_EQ(bytes, want);
}

TEST_F(PsfFileTest, MapSizesAndFileSizes)
{
   struct Case {
      uint64_t length;
      uint32_t extent;
      uint32_t map;
   };
   // A map has one bit per extent, rounded up to a multiple of 2048 bytes. 16384 extents fill
   // exactly 2048 bytes; one more needs 2049 and so takes 4096. 4800512 extents take 600064 bytes,
   // which is 293 * 2048.
   const Case cases[] = {
      {10 * kGiB, 1u << 20, 2048},       {16384ull * 65536, 65536, 2048},
      {16385ull * 65536, 65536, 4096},   {1, 65536, 2048},
      {4800512ull * 4096, 4096, 600064},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(PsfProcessor::MapSize(c.length, c.extent), c.map) << c.length;
   }
   EXPECT_EQ(PsfProcessor::FileSize(2048, 10 * kGiB, 1u << 20, false), 5120u);
   // The reservation adds 512 bytes per extent and the disk's own length: 5120 + 10240 * 512 +
   // 10737418240 = 10742666240.
   EXPECT_EQ(PsfProcessor::FileSize(2048, 10 * kGiB, 1u << 20, true), 10742666240ull);
   // The object reservation of a disk near the 64-bit limit does not wrap.
   const uint64_t huge = 1ull << 60;
   // 2^60 / 2^30 gives 2^30 extents, and 512 bytes for each of them make 2^39.
   EXPECT_EQ(PsfProcessor::FileSize(0, huge, 1u << 30, true), 1024 + (1ull << 39) + huge);
}

TEST_F(PsfFileTest, LargeMapIsWrittenWholeInChunks)
{
   TavFilter_SetExtentSizeForTest(4096, 0);
   const Path replica = MakeDisk(4800512ull * 4096);
   PsfProcessor p(disk, replica);
   ASSERT_OK(p.CreatePsfFile(psf));
   const std::vector<uint8_t> bytes = ReadAll(psf);
   ASSERT_EQ(bytes.size(), 2u * 600064 + 1024);
   // ASSERT stops at the first wrong byte; EXPECT could report over a million of them.
   for (size_t i = 512; i < 512 + 2 * 600064; ++i) {
      ASSERT_EQ(bytes[i], 0) << i;
   }
   EXPECT_EQ(bytes[512 + 2 * 600064], 4);
}

TEST_F(PsfFileTest, BadAnswersAndContentIdsAreErrorsAndLeaveNoFile)
{
   const Path replica = MakeDisk(kGiB);
   struct Case {
      const char* what;
      int64_t extent;
      int32_t status;
      std::string contentId;
      const char* comment;
   };
   // The first two cases spoil the filter's answer and keep a good content id; the last two do the
   // reverse, so each error has one cause. In the last id only the final g is wrong, and it lies
   // within the 8 digits that count.
   const Case cases[] = {
      {"zero extent size", 0, 0, "0123456789abcdef", "extent size of 0"},
      {"filter status", -1, 0xbad0009, "0123456789abcdef", "On getting extent size"},
      {"short content id", -1, 0, "abc", "does not end in 8 hexadecimal digits"},
      {"content id not hex", -1, 0, "0123456789abcdeg", "does not end in 8 hexadecimal digits"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      TavFilter_SetExtentSizeForTest(c.extent, c.status);
      disk.longContentId = c.contentId;
      PsfProcessor p(disk, replica);
      TavError err = p.CreatePsfFile(psf);
      ASSERT_ERR(err);
      EXPECT_NE(TavTest::ErrorText(err).find(c.comment), std::string::npos) << TavTest::ErrorText(err);
      EXPECT_NE(TavTest::ErrorText(err).find("On prepare for optimized reprotect"), std::string::npos);
      EXPECT_FALSE(std::filesystem::exists(psf.FullPath()));
   }
}

// The error must carry the disk's id as a field of its own, not just in its text.
TEST_F(PsfFileTest, MissingDiskCarriesTheDiskId)
{
   PsfProcessor p(disk, Path("ds1", "vm/missing.kdisk"));
   TavError err = p.CreatePsfFile(psf);
   ASSERT_ERR(err);
   EXPECT_NE(TavTest::ErrorText(err).find("On disk open for optimized reprotect init"), std::string::npos);
   ASSERT_TRUE(err.GetDiskID().has_value());
   EXPECT_EQ(*err.GetDiskID(), disk.diskID);
}

TEST_F(PsfFileTest, DeviceIsOpenWhileAnyProcessorLives)
{
   const Path replica = MakeDisk(kGiB);
   EXPECT_EQ(FilterDescriptors(), 0);
   const uint32_t asked = TavFilter_RequestCount();
   {
      auto first = std::make_unique<PsfProcessor>(disk, replica);
      PsfProcessor second(disk, replica);
      EXPECT_EQ(FilterDescriptors(), 1);
      ASSERT_OK(second.CreatePsfFile(psf));
      // Dropping the processor that was made first must not close the device under the second one.
      first.reset();
      EXPECT_EQ(FilterDescriptors(), 1);
   }
   EXPECT_EQ(FilterDescriptors(), 0);
   // Only CreatePsfFile asked the filter; making and destroying the two processors sent no counted
   // request.
   EXPECT_EQ(TavFilter_RequestCount(), asked + 1);
}

} // namespace

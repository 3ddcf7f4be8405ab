#include "platform/parvlib/ParvLib.h"
#include "tests/support/TempDir.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <vector>

#include "platform/kwimgr/KwiMgr.h"
#include "platform/kwimgr/KwiMgrDefault.h"

namespace {

constexpr uint64_t kS = PARVLIB_SECTOR_SIZE;

// Set: every flush of a disk's data file fails with EIO and flushes nothing,
// so that no flush of the library's makes a write durable before the test's
// power loss (its background flush would, at a moment of its own).
std::atomic<bool> gFailDataFlushes{false};
std::atomic<int> gDataFlushes{0};     // flushes of disks' data files that succeeded
std::atomic<int> gDataFlushStarts{0}; // flushes of disks' data files begun
std::atomic<int> gDataFlushEnds{0};   // and ended, well or not

struct Result {
   std::promise<ParvLibError> p;
   static void Cb(void* ctx, ParvLibError st) { static_cast<Result*>(ctx)->p.set_value(st); }
};

// Aligned sector buffers, so the same tests run with direct IO.
struct Buf {
   void* p = nullptr;
   size_t n;
   explicit Buf(uint64_t sectors, char fill = 0)
      : n(sectors * kS)
   {
      if (posix_memalign(&p, 4096, n ? n : kS) != 0)
         std::abort();
      std::memset(p, fill, n);
   }
   ~Buf() { std::free(p); }
   char* data() const { return static_cast<char*>(p); }
   std::string str() const { return std::string(data(), n); }
};

ParvLibError WriteSync(ParvLibHandle h, uint64_t s, const Buf& b)
{
   Result r;
   auto f = r.p.get_future();
   ParvLibError st = ParvLib_Write(h, s, b.n / kS, b.data(), &Result::Cb, &r);
   if (st != PARVLIB_ASYNC)
      return st;
   return f.get();
}

std::string ReadSync(ParvLibHandle h, uint64_t s, uint64_t n, ParvLibError* err = nullptr)
{
   Buf b(n, 'X');
   Result r;
   auto f = r.p.get_future();
   ParvLibError st = ParvLib_Read(h, s, n, b.data(), &Result::Cb, &r);
   if (st == PARVLIB_ASYNC)
      st = f.get();
   if (err)
      *err = st;
   return st == PARVLIB_SUCCESS ? b.str() : "<error>";
}

ParvLibError UnmapSync(ParvLibHandle h, uint64_t s, uint64_t n)
{
   Result r;
   auto f = r.p.get_future();
   ParvLibError st = ParvLib_Unmap(h, s, n, 0, 0, &Result::Cb, &r);
   if (st != PARVLIB_ASYNC)
      return st;
   return f.get();
}

std::string Pattern(uint64_t sectors, char c) { return std::string(sectors * kS, c); }

// Allocation of chunks [0, count) of chunkSectors each, as "1"/"0" text.
// Link 0 alone unless wholeChain.
std::string Alloc(ParvLibHandle h, uint64_t chunkSectors, uint64_t count, bool wholeChain = false, uint64_t start = 0)
{
   Mirl_Vector* v = nullptr;
   uint64_t n = count;
   uint32_t flags = wholeChain ? 0 : PARVLIB_ALLOC_EXACT_LINKS;
   if (ParvLib_GetAllocatedChunks(h, 0, 0, chunkSectors, start, flags, 0, 0, &n, &v) != PARVLIB_SUCCESS)
      return "<error>";
   std::string s;
   for (uint64_t i = 0; i < n; ++i)
      s += Mirl_Test(v, i) ? '1' : '0';
   Mirl_Free(v);
   return s;
}

class ParvLibTest : public ::testing::TestWithParam<uint32_t> {
protected:
   void SetUp() override
   {
      ASSERT_EQ(ParvLib_Init(), PARVLIB_SUCCESS);
      dir_ = dirTmp_.Path();
   }
   TavTest::TempDir dirTmp_{"parvlib"};
   std::string P(const std::string& name) const { return dir_ + "/" + name; }
   ParvLibHandle Open(const std::string& name, uint32_t extra = 0)
   {
      ParvLibHandle h = nullptr;
      EXPECT_EQ(ParvLib_Open(P(name).c_str(), GetParam() | extra, &h), PARVLIB_SUCCESS) << name;
      return h;
   }
   ParvLibError Child(ParvLibHandle parent, const std::string& name)
   {
      ParvLibCreateParam* cp = nullptr;
      ParvLibError e = ParvLib_CreateChildCreateParam(parent, P(name).c_str(), &cp);
      if (e)
         return e;
      e = ParvLib_CreateChild(parent, cp, nullptr, nullptr);
      ParvLib_FreeCreateParam(cp);
      return e;
   }
   std::string dir_;
};

// Grain 8 sectors. Partial and unaligned writes, reads of untouched sectors,
// exact allocation after writes and unmaps.
TEST_P(ParvLibTest, BaseDiskWritesReadsAndAllocation)
{
   ASSERT_EQ(ParvLib_CreateDisk(P("base.zimg").c_str(), 256, PARVLIB_DISKTYPE_SPARSE, 3, 8), PARVLIB_SUCCESS);
   EXPECT_EQ(ParvLib_CreateDisk(P("base.zimg").c_str(), 256, 12, 3, 8), ParvLib_MakeErrorFromSystem(EEXIST));
   ParvLibHandle h = Open("base.zimg");
   ASSERT_TRUE(h);
   EXPECT_EQ(ReadSync(h, 0, 256), Pattern(256, 0));
   EXPECT_EQ(Alloc(h, 8, 32), std::string(32, '0'));

   ASSERT_EQ(WriteSync(h, 3, Buf(2, 'a')), PARVLIB_SUCCESS);   // inside grain 0
   ASSERT_EQ(WriteSync(h, 14, Buf(12, 'b')), PARVLIB_SUCCESS); // grains 1..3, partial at both ends
   ASSERT_EQ(WriteSync(h, 40, Buf(16, 'c')), PARVLIB_SUCCESS); // grains 5,6 whole
   EXPECT_EQ(ReadSync(h, 0, 64), Pattern(3, 0) + Pattern(2, 'a') + Pattern(9, 0) + Pattern(12, 'b') + Pattern(14, 0) +
                                    Pattern(16, 'c') + Pattern(8, 0));
   EXPECT_EQ(Alloc(h, 8, 10), "1111011000");
   EXPECT_EQ(Alloc(h, 16, 5), "11110");
   EXPECT_EQ(Alloc(h, 1, 16), std::string(16, '1')) << "a chunk inside a held grain is held";

   // Unmap: whole grains are released, partial edges zeroed but kept.
   ASSERT_EQ(UnmapSync(h, 44, 12), PARVLIB_SUCCESS); // half of grain 5, all of grain 6
   EXPECT_EQ(ReadSync(h, 40, 16), Pattern(4, 'c') + Pattern(12, 0));
   EXPECT_EQ(Alloc(h, 8, 10), "1111010000");
   ASSERT_EQ(UnmapSync(h, 0, 256), PARVLIB_SUCCESS);
   EXPECT_EQ(Alloc(h, 8, 32), std::string(32, '0'));
   EXPECT_EQ(ReadSync(h, 0, 64), Pattern(64, 0));

   // Chunks past the end are not answered.
   EXPECT_EQ(Alloc(h, 100, 10).size(), 3u);
   EXPECT_EQ(Alloc(h, 8, 4, false, 256), "");
   EXPECT_EQ(ParvLib_Close(h), PARVLIB_SUCCESS);
}

TEST_P(ParvLibTest, ChildReadsThroughAndLeavesParentAlone)
{
   ASSERT_EQ(ParvLib_CreateDisk(P("base.zimg").c_str(), 64, 12, 0, 8), PARVLIB_SUCCESS);
   ParvLibHandle b = Open("base.zimg");
   ASSERT_EQ(WriteSync(b, 0, Buf(32, 'p')), PARVLIB_SUCCESS);
   ASSERT_EQ(Child(b, "child.zimg"), PARVLIB_SUCCESS);
   EXPECT_NE(Child(b, "child.zimg"), PARVLIB_SUCCESS) << "an existing child is not replaced";
   ParvLib_Close(b);

   ParvLibHandle c = Open("child.zimg");
   ASSERT_TRUE(c);
   ParvLibInfo* info = nullptr;
   ASSERT_EQ(ParvLib_GetInfo(c, &info), PARVLIB_SUCCESS);
   EXPECT_EQ(info->numLinks, 2u);
   EXPECT_STREQ(info->parentFileNameHint, "base.zimg");
   EXPECT_EQ(info->capacity, 64u);
   ParvLib_FreeInfo(info);
   EXPECT_EQ(ReadSync(c, 0, 40), Pattern(32, 'p') + Pattern(8, 0));
   EXPECT_EQ(Alloc(c, 8, 8), "00000000") << "link 0 alone holds nothing yet";
   EXPECT_EQ(Alloc(c, 8, 8, true), "11110000") << "the chain holds the parent's grains";

   // Copy-on-write of a partly written grain keeps the parent's other sectors.
   ASSERT_EQ(WriteSync(c, 2, Buf(1, 'c')), PARVLIB_SUCCESS);
   // Unmap in a child hides the parent's data.
   ASSERT_EQ(UnmapSync(c, 16, 8), PARVLIB_SUCCESS);
   EXPECT_EQ(ReadSync(c, 0, 32),
             Pattern(2, 'p') + Pattern(1, 'c') + Pattern(13, 'p') + Pattern(8, 0) + Pattern(8, 'p'));
   EXPECT_EQ(Alloc(c, 8, 8), "10100000");
   // A partial write into a grain the child unmapped keeps it hiding the parent.
   ASSERT_EQ(WriteSync(c, 18, Buf(1, 'u')), PARVLIB_SUCCESS);
   EXPECT_EQ(ReadSync(c, 16, 8), Pattern(2, 0) + Pattern(1, 'u') + Pattern(5, 0));
   ParvLib_Close(c);

   ParvLibHandle b2 = Open("base.zimg");
   EXPECT_EQ(ReadSync(b2, 0, 32), Pattern(32, 'p')) << "the parent is unchanged";
   ParvLib_Close(b2);

   // Revert makes the child read as its parent again.
   c = Open("child.zimg");
   b2 = Open("base.zimg", PARVLIB_OPEN_READ_ONLY);
   ASSERT_EQ(ParvLib_RevertChild(c, b2, nullptr, nullptr, 0), PARVLIB_SUCCESS);
   EXPECT_EQ(ReadSync(c, 0, 32), Pattern(32, 'p'));
   EXPECT_EQ(Alloc(c, 8, 8), "00000000");
   EXPECT_EQ(ParvLib_RevertChild(b2, c, nullptr, nullptr, 0), PARVLIB_ERR_FAILED) << "not its parent";
   ParvLib_Close(b2);
   ParvLib_Close(c);
}

TEST_P(ParvLibTest, RevertChildOntoOlderLinkOrSiblingBranch)
{
   // b <- c1 <- c2 <- rp, and a sibling branch c1 <- s.
   ASSERT_EQ(ParvLib_CreateDisk(P("b.zimg").c_str(), 32, 12, 0, 8), PARVLIB_SUCCESS);
   ASSERT_EQ(ParvLib_CreateDisk(P("other.zimg").c_str(), 32, 12, 0, 8), PARVLIB_SUCCESS);
   ParvLibHandle h = Open("b.zimg");
   ASSERT_EQ(WriteSync(h, 0, Buf(32, 'b')), PARVLIB_SUCCESS);
   ASSERT_EQ(Child(h, "c1.zimg"), PARVLIB_SUCCESS);
   ParvLib_Close(h);
   h = Open("c1.zimg");
   ASSERT_EQ(WriteSync(h, 0, Buf(8, '1')), PARVLIB_SUCCESS);
   ASSERT_EQ(Child(h, "c2.zimg"), PARVLIB_SUCCESS);
   ASSERT_EQ(Child(h, "s.zimg"), PARVLIB_SUCCESS);
   ParvLib_Close(h);
   h = Open("c2.zimg");
   ASSERT_EQ(WriteSync(h, 8, Buf(8, '2')), PARVLIB_SUCCESS);
   ASSERT_EQ(Child(h, "rp.zimg"), PARVLIB_SUCCESS);
   ParvLib_Close(h);
   h = Open("s.zimg");
   ASSERT_EQ(WriteSync(h, 16, Buf(8, 's')), PARVLIB_SUCCESS);
   ParvLib_Close(h);

   ParvLibHandle rp = Open("rp.zimg");
   ASSERT_EQ(WriteSync(rp, 24, Buf(8, 'r')), PARVLIB_SUCCESS);
   // Onto an older link of its chain: it reads as that link, and stays its child.
   ParvLibHandle c1 = Open("c1.zimg", PARVLIB_OPEN_READ_ONLY);
   ASSERT_EQ(ParvLib_RevertChild(rp, c1, nullptr, nullptr, 0), PARVLIB_SUCCESS);
   EXPECT_EQ(ReadSync(rp, 0, 32), Pattern(8, '1') + Pattern(24, 'b'));
   ParvLib_Close(c1);
   ASSERT_EQ(WriteSync(rp, 24, Buf(8, 'r')), PARVLIB_SUCCESS);
   ParvLib_Close(rp);
   rp = Open("rp.zimg");
   EXPECT_EQ(ReadSync(rp, 0, 32), Pattern(8, '1') + Pattern(16, 'b') + Pattern(8, 'r')) << "after reopening";
   ParvLibInfo* info = nullptr;
   ASSERT_EQ(ParvLib_GetInfo(rp, &info), PARVLIB_SUCCESS);
   EXPECT_STREQ(info->parentFileNameHint, "c1.zimg");
   EXPECT_EQ(info->numLinks, 3u);
   ParvLib_FreeInfo(info);

   // Onto a link of a sibling branch.
   ParvLibHandle s = Open("s.zimg", PARVLIB_OPEN_READ_ONLY);
   ASSERT_EQ(ParvLib_RevertChild(rp, s, nullptr, nullptr, 0), PARVLIB_SUCCESS);
   EXPECT_EQ(ReadSync(rp, 0, 32), Pattern(8, '1') + Pattern(8, 'b') + Pattern(8, 's') + Pattern(8, 'b'));
   ParvLib_Close(s);
   ParvLib_Close(rp);
   rp = Open("rp.zimg");
   EXPECT_EQ(ReadSync(rp, 0, 32), Pattern(8, '1') + Pattern(8, 'b') + Pattern(8, 's') + Pattern(8, 'b'));

   // Another hierarchy, or a parent whose chain runs through the child, is refused.
   ParvLibHandle other = Open("other.zimg", PARVLIB_OPEN_READ_ONLY);
   EXPECT_EQ(ParvLib_RevertChild(rp, other, nullptr, nullptr, 0), PARVLIB_ERR_FAILED);
   ParvLib_Close(other);
   ParvLib_Close(rp);
   ParvLibHandle rpRo = Open("rp.zimg", PARVLIB_OPEN_READ_ONLY);
   ASSERT_EQ(Child(rpRo, "rp2.zimg"), PARVLIB_SUCCESS);
   ParvLib_Close(rpRo);
   rp = Open("rp.zimg");
   ParvLibHandle rp2 = Open("rp2.zimg", PARVLIB_OPEN_READ_ONLY);
   EXPECT_EQ(ParvLib_RevertChild(rp, rp2, nullptr, nullptr, 0), PARVLIB_ERR_FAILED) << "a loop";
   ParvLib_Close(rp2);
   ParvLib_Close(rp);
}

TEST_P(ParvLibTest, SyncCombineMergesChainIntoBase)
{
   ASSERT_EQ(ParvLib_CreateDisk(P("b.zimg").c_str(), 64, 12, 0, 8), PARVLIB_SUCCESS);
   ParvLibHandle b = Open("b.zimg");
   ASSERT_EQ(WriteSync(b, 0, Buf(24, 'b')), PARVLIB_SUCCESS);
   ASSERT_EQ(Child(b, "c1.zimg"), PARVLIB_SUCCESS);
   ParvLib_Close(b);
   ParvLibHandle c1 = Open("c1.zimg");
   ASSERT_EQ(WriteSync(c1, 8, Buf(8, '1')), PARVLIB_SUCCESS);
   ASSERT_EQ(WriteSync(c1, 40, Buf(8, '1')), PARVLIB_SUCCESS);
   ASSERT_EQ(Child(c1, "c2.zimg"), PARVLIB_SUCCESS);
   ParvLib_Close(c1);
   ParvLibHandle c2 = Open("c2.zimg");
   ASSERT_EQ(WriteSync(c2, 12, Buf(2, '2')), PARVLIB_SUCCESS);
   ASSERT_EQ(UnmapSync(c2, 0, 8), PARVLIB_SUCCESS);  // hides b's grain 0
   ASSERT_EQ(UnmapSync(c2, 40, 8), PARVLIB_SUCCESS); // hides c1's grain 5
   const std::string expected =
      Pattern(8, 0) + Pattern(4, '1') + Pattern(2, '2') + Pattern(2, '1') + Pattern(8, 'b') + Pattern(40, 0);
   ASSERT_EQ(ReadSync(c2, 0, 64), expected);

   int calls = 0;
   auto progress = [](void* ctx, uint64_t, uint64_t) -> int {
      ++*static_cast<int*>(ctx);
      return 1;
   };
   ASSERT_EQ(ParvLib_SyncCombine(c2, 0, 3, progress, &calls), PARVLIB_SUCCESS);
   EXPECT_GT(calls, 0);
   EXPECT_EQ(ReadSync(c2, 0, 64), expected) << "the handle now refers to the merged base";
   ParvLib_Close(c2);
   EXPECT_FALSE(std::filesystem::exists(P("c1.zimg")));
   EXPECT_FALSE(std::filesystem::exists(P("c2.zimg")));
   EXPECT_FALSE(std::filesystem::exists(P("c2-sparse.zimg")));
   b = Open("b.zimg");
   EXPECT_EQ(ReadSync(b, 0, 64), expected);
   EXPECT_EQ(Alloc(b, 8, 8), "01100000") << "zeros over a base release the grain";
   ParvLib_Close(b);
}

TEST_P(ParvLibTest, CloneCopiesWhatTheChainShows)
{
   ASSERT_EQ(ParvLib_CreateDisk(P("b.zimg").c_str(), 64, 12, 0, 8), PARVLIB_SUCCESS);
   ParvLibHandle b = Open("b.zimg");
   ASSERT_EQ(WriteSync(b, 0, Buf(16, 'b')), PARVLIB_SUCCESS);
   ASSERT_EQ(Child(b, "c.zimg"), PARVLIB_SUCCESS);
   ParvLib_Close(b);
   ParvLibHandle c = Open("c.zimg");
   ASSERT_EQ(WriteSync(c, 32, Buf(8, 'c')), PARVLIB_SUCCESS);
   ASSERT_EQ(UnmapSync(c, 8, 8), PARVLIB_SUCCESS);
   ParvLibCloneParams cp{};
   std::string dst = P("copy.zimg");
   cp.destPath = dst.c_str();
   cp.diskType = PARVLIB_DISKTYPE_FLAT;
   ASSERT_EQ(ParvLib_Clone(c, &cp, nullptr, nullptr), PARVLIB_SUCCESS);
   EXPECT_EQ(ParvLib_Clone(c, &cp, nullptr, nullptr), ParvLib_MakeErrorFromSystem(EEXIST));
   cp.flags = 0x2000;
   EXPECT_EQ(ParvLib_Clone(c, &cp, nullptr, nullptr), PARVLIB_SUCCESS) << "overwrite";
   const std::string shown = ReadSync(c, 0, 64);
   ParvLib_Close(c);
   ParvLibHandle k = Open("copy.zimg");
   ParvLibInfo* info = nullptr;
   ParvLib_GetInfo(k, &info);
   EXPECT_EQ(info->numLinks, 1u);
   EXPECT_EQ(info->diskType, PARVLIB_DISKTYPE_FLAT);
   ParvLib_FreeInfo(info);
   EXPECT_EQ(ReadSync(k, 0, 64), shown);
   EXPECT_EQ(Alloc(k, 8, 8), "10001000");
   ParvLib_Close(k);
}

TEST_P(ParvLibTest, CloneWithAnotherGrainSize)
{
   // 70 sectors: the last grain of either size is partial.
   ASSERT_EQ(ParvLib_CreateDisk(P("b.zimg").c_str(), 70, 12, 0, 8), PARVLIB_SUCCESS);
   ParvLibHandle b = Open("b.zimg");
   ASSERT_EQ(WriteSync(b, 8, Buf(8, 'b')), PARVLIB_SUCCESS);
   ASSERT_EQ(WriteSync(b, 64, Buf(6, 'e')), PARVLIB_SUCCESS);
   ASSERT_EQ(Child(b, "c.zimg"), PARVLIB_SUCCESS);
   ParvLib_Close(b);
   ParvLibHandle c = Open("c.zimg");
   ASSERT_EQ(WriteSync(c, 40, Buf(8, 'c')), PARVLIB_SUCCESS);
   const std::string shown = ReadSync(c, 0, 70);
   struct Case {
      uint32_t grain;
      const char* alloc; // in chunks of 8 sectors
   } cases[] = {{16, "11001100"}, {32, "11111111"}, {4, "01000100"}};
   for (const Case& k : cases) {
      ParvLibCloneParams cp{};
      std::string dst = P("g" + std::to_string(k.grain) + ".zimg");
      cp.destPath = dst.c_str();
      cp.diskType = PARVLIB_DISKTYPE_ZESPARSE;
      cp.grainSize = k.grain;
      ASSERT_EQ(ParvLib_Clone(c, &cp, nullptr, nullptr), PARVLIB_SUCCESS) << k.grain;
      ParvLibHandle d = Open(dst.substr(dst.rfind('/') + 1));
      ParvLibSparseInfo si{};
      ASSERT_EQ(ParvLib_GetSparseDiskInfo(d, &si), PARVLIB_SUCCESS);
      EXPECT_EQ(si.grainSectors, k.grain);
      EXPECT_EQ(si.sparseType, PARVLIB_DISKTYPE_ZESPARSE);
      EXPECT_EQ(ReadSync(d, 0, 70), shown) << k.grain;
      EXPECT_EQ(Alloc(d, 8, 8), k.alloc) << k.grain;
      ParvLib_Close(d);
   }
   ParvLib_Close(c);
}

TEST_P(ParvLibTest, GrowPastFourTiBStaysSparse)
{
   ASSERT_EQ(ParvLib_CreateDisk(P("big.zimg").c_str(), 2048, 12, 0, 8), PARVLIB_SUCCESS);
   const uint64_t fiveTiB = (5ull << 40) / kS;
   EXPECT_EQ(ParvLib_Grow(P("big.zimg").c_str(), 0, 2048, 0, nullptr, nullptr), PARVLIB_ERR_FAILED);
   EXPECT_EQ(ParvLib_Grow(P("big.zimg").c_str(), 0, ~0ull, 0, nullptr, nullptr), PARVLIB_ERR_FAILED);
   ASSERT_EQ(ParvLib_Grow(P("big.zimg").c_str(), 0, fiveTiB, 0, nullptr, nullptr), PARVLIB_SUCCESS);
   ParvLibHandle h = Open("big.zimg");
   ParvLibInfo* info = nullptr;
   ParvLib_GetInfo(h, &info);
   EXPECT_EQ(info->capacity, fiveTiB);
   ParvLib_FreeInfo(info);
   const uint64_t at = (9ull << 39) / kS; // 4.5 TiB
   ASSERT_EQ(WriteSync(h, at, Buf(8, 'z')), PARVLIB_SUCCESS);
   ASSERT_EQ(WriteSync(h, fiveTiB - 1, Buf(1, 'e')), PARVLIB_SUCCESS);
   EXPECT_EQ(ReadSync(h, at, 8), Pattern(8, 'z'));
   EXPECT_EQ(ReadSync(h, fiveTiB - 2, 2), Pattern(1, 0) + Pattern(1, 'e'));
   EXPECT_EQ(Alloc(h, 8, 3, false, at - 8), "010");
   Buf one(1);
   Result r;
   EXPECT_EQ(ParvLib_Write(h, fiveTiB, 1, one.data(), &Result::Cb, &r), PARVLIB_ERR_FAILED) << "past the end";
   uint64_t used = 0;
   ASSERT_EQ(ParvLib_BottomLinkSpaceUsed(h, 1, &used), PARVLIB_SUCCESS);
   EXPECT_LT(used, 64u << 20);
   ParvLib_Close(h);
}

// A grain whose data reached the file but whose map bit did not (a crash
// between the two) must read as before and must not leak into a later
// partial write of the same grain.
TEST_P(ParvLibTest, CrashBetweenDataAndMapShowsNothing)
{
   ASSERT_EQ(ParvLib_CreateDisk(P("d.zimg").c_str(), 64, 12, 0, 8), PARVLIB_SUCCESS);
   {
      std::ofstream data(P("d-sparse.zimg"), std::ios::binary | std::ios::in | std::ios::out);
      data.seekp(16 * kS);
      std::string stale = Pattern(8, 'S');
      data.write(stale.data(), static_cast<std::streamsize>(stale.size()));
   }
   ParvLibHandle h = Open("d.zimg");
   EXPECT_EQ(Alloc(h, 8, 8), "00000000");
   EXPECT_EQ(ReadSync(h, 16, 8), Pattern(8, 0));
   ASSERT_EQ(WriteSync(h, 18, Buf(1, 'n')), PARVLIB_SUCCESS);
   EXPECT_EQ(ReadSync(h, 16, 8), Pattern(2, 0) + Pattern(1, 'n') + Pattern(5, 0));
   ParvLib_Close(h);
}

// Writes that completed survive the writer's sudden death; nothing else shows.
// The writer is this test program started again (a forked child would have
// none of the library's threads).
TEST(ParvLibWriter, WriterChild)
{
   const char* path = std::getenv("TAVD_PARVLIB_WRITER_DISK");
   if (!path)
      GTEST_SKIP() << "runs only as the writer of CompletedWritesSurviveKill";
   uint32_t flags = static_cast<uint32_t>(std::atoi(std::getenv("TAVD_PARVLIB_WRITER_FLAGS")));
   ASSERT_EQ(ParvLib_Init(), PARVLIB_SUCCESS);
   ParvLibHandle h = nullptr;
   ASSERT_EQ(ParvLib_Open(path, flags, &h), PARVLIB_SUCCESS);
   gFailDataFlushes = std::getenv("TAVD_PARVLIB_WRITER_FAIL_FLUSHES") != nullptr;
   for (uint64_t i = 0; i < 40; ++i)
      ASSERT_EQ(WriteSync(h, i * 12, Buf(5, static_cast<char>('A' + i % 26))), PARVLIB_SUCCESS);
   ParvLib_DBSetDelayed(h, "lost", "yes");
   if (gFailDataFlushes) {
      ASSERT_EQ(ParvLib_Wait(h), PARVLIB_SUCCESS); // the background flush ran, and failed
   }
   char* cid = nullptr;
   ASSERT_EQ(ParvLib_DBGet(h, "longContentID", &cid), PARVLIB_SUCCESS);
   std::printf("CID %s WRITTEN\n", cid);
   std::free(cid);
   std::fflush(stdout);
   pause();
}

// Starts the writer on the disk at path and kills it once its writes
// completed; returns what it printed.
std::string WriteAndKill(const std::string& path, uint32_t flags, bool failFlushes)
{
   int out[2];
   if (pipe(out) != 0)
      return "<pipe failed>";
   pid_t pid = fork();
   if (pid == 0) {
      dup2(out[1], 1);
      close(out[0]);
      setenv("TAVD_PARVLIB_WRITER_DISK", path.c_str(), 1);
      setenv("TAVD_PARVLIB_WRITER_FLAGS", std::to_string(flags).c_str(), 1);
      if (failFlushes)
         setenv("TAVD_PARVLIB_WRITER_FAIL_FLUSHES", "1", 1);
      execl("/proc/self/exe", "writer", "--gtest_filter=ParvLibWriter.WriterChild", static_cast<char*>(nullptr));
      _exit(127);
   }
   close(out[1]);
   std::string seen;
   char c;
   while (seen.find("WRITTEN") == std::string::npos && read(out[0], &c, 1) == 1)
      seen += c;
   close(out[0]);
   kill(pid, SIGKILL);
   waitpid(pid, nullptr, 0);
   return seen;
}

TEST_P(ParvLibTest, CompletedWritesSurviveKill)
{
   ASSERT_EQ(ParvLib_CreateDisk(P("k.zimg").c_str(), 1024, 12, 0, 8), PARVLIB_SUCCESS);
   const std::string seen = WriteAndKill(P("k.zimg"), GetParam(), false);
   ASSERT_NE(seen.find("WRITTEN"), std::string::npos) << seen;
   ParvLibHandle h = Open("k.zimg");
   for (uint64_t i = 0; i < 40; ++i)
      ASSERT_EQ(ReadSync(h, i * 12, 5), Pattern(5, static_cast<char>('A' + i % 26))) << i;
   char* v = reinterpret_cast<char*>(1);
   ParvLib_DBGet(h, "lost", &v);
   EXPECT_EQ(v, nullptr) << "a delayed descriptor change is lost without a close";
   ParvLib_Close(h);
}

// A flush that failed may have dropped what the writer was told had
// completed, and the writer may die before any close reports it: the next
// open must still show that the link does not hold what was recorded for it.
TEST_P(ParvLibTest, AFailedFlushOutlivesTheWritersDeath)
{
   ASSERT_EQ(ParvLib_CreateDisk(P("k.zimg").c_str(), 1024, 12, 0, 8), PARVLIB_SUCCESS);
   const std::string seen = WriteAndKill(P("k.zimg"), GetParam(), true);
   const size_t at = seen.find("CID ");
   ASSERT_NE(seen.find("WRITTEN"), std::string::npos) << seen;
   ASSERT_NE(at, std::string::npos) << seen;
   const std::string writersCid = seen.substr(at + 4, seen.find(' ', at + 4) - at - 4);
   auto cidOf = [](ParvLibHandle h) {
      char* v = nullptr;
      std::string s = ParvLib_DBGet(h, "longContentID", &v) == PARVLIB_SUCCESS && v ? v : "<none>";
      std::free(v);
      return s;
   };

   ParvLibHandle h = Open("k.zimg", PARVLIB_OPEN_READ_ONLY);
   EXPECT_EQ(cidOf(h), writersCid) << "only an open for writing renews it";
   EXPECT_EQ(ReadSync(h, 0, 5), Pattern(5, 0)) << "a grain the failed flush may have lost is not trusted";
   ParvLib_Close(h);
   h = Open("k.zimg");
   const std::string renewed = cidOf(h);
   EXPECT_NE(renewed, writersCid);
   EXPECT_EQ(Alloc(h, 8, 8), "00000000");
   ASSERT_EQ(ParvLib_Close(h), PARVLIB_SUCCESS);
   h = Open("k.zimg");
   EXPECT_EQ(cidOf(h), renewed) << "renewed once";
   ASSERT_EQ(WriteSync(h, 0, Buf(5, 'x')), PARVLIB_SUCCESS);
   ParvLib_Close(h);
   h = Open("k.zimg");
   EXPECT_EQ(ReadSync(h, 0, 5), Pattern(5, 'x'));
   ParvLib_Close(h);
}

TEST_P(ParvLibTest, DescriptorDatabaseAndContentId)
{
   ASSERT_EQ(ParvLib_CreateDisk(P("d.zimg").c_str(), 64, 12, 0, 8), PARVLIB_SUCCESS);
   ParvLibHandle h = Open("d.zimg");
   char* v = nullptr;
   ASSERT_EQ(ParvLib_DBGet(h, "longContentID", &v), PARVLIB_SUCCESS);
   EXPECT_STREQ(v, "fffffffe") << "new-born";
   std::free(v);
   ASSERT_EQ(ParvLib_DBSet(h, "deletable", "true"), PARVLIB_SUCCESS);
   ASSERT_EQ(ParvLib_DBSetDelayed(h, "objectParentUri", "a \"quoted\"\nvalue"), PARVLIB_SUCCESS);
   ASSERT_EQ(ParvLib_DBRemoveDelayed(h, "deletable"), PARVLIB_SUCCESS);
   ASSERT_EQ(WriteSync(h, 0, Buf(1, 'x')), PARVLIB_SUCCESS);
   ASSERT_EQ(ParvLib_DBGet(h, "longContentID", &v), PARVLIB_SUCCESS);
   EXPECT_STRNE(v, "fffffffe") << "the first write makes a new content id";
   std::string cid = v;
   std::free(v);
   EXPECT_EQ(ParvLib_DBSet(h, "bad key", "x"), PARVLIB_ERR_FAILED);
   ParvLib_DBRemoveDelayed(h, "bad key");
   ParvLib_Close(h);

   h = Open("d.zimg", PARVLIB_OPEN_DESCRIPTOR_ONLY);
   ASSERT_EQ(ParvLib_DBGet(h, "objectParentUri", &v), PARVLIB_SUCCESS);
   EXPECT_STREQ(v, "a \"quoted\"\nvalue");
   std::free(v);
   ASSERT_EQ(ParvLib_DBGet(h, "deletable", &v), PARVLIB_SUCCESS);
   EXPECT_EQ(v, nullptr);
   ASSERT_EQ(ParvLib_DBGet(h, "longContentID", &v), PARVLIB_SUCCESS);
   EXPECT_EQ(cid, v);
   std::free(v);
   Buf b(1);
   Result r;
   EXPECT_NE(ParvLib_Read(h, 0, 1, b.data(), &Result::Cb, &r), PARVLIB_ASYNC) << "no data IO on a descriptor-only open";
   ParvLib_Close(h);
}

// An empty child and a copy read as their source, so they start with its
// content id (a new-born source gives a new-born child).
TEST_P(ParvLibTest, ChildrenAndClonesKeepTheContentIdOfWhatTheyReadAs)
{
   auto cidOf = [this](const std::string& name) {
      ParvLibHandle h = Open(name, PARVLIB_OPEN_DESCRIPTOR_ONLY);
      char* v = nullptr;
      EXPECT_EQ(ParvLib_DBGet(h, "longContentID", &v), PARVLIB_SUCCESS);
      std::string cid = v ? v : "";
      std::free(v);
      ParvLib_Close(h);
      return cid;
   };
   ASSERT_EQ(ParvLib_CreateDisk(P("b.zimg").c_str(), 64, 12, 0, 8), PARVLIB_SUCCESS);
   ParvLibHandle b = Open("b.zimg");
   ASSERT_EQ(Child(b, "newborn-child.zimg"), PARVLIB_SUCCESS);
   ASSERT_EQ(WriteSync(b, 0, Buf(16, 'b')), PARVLIB_SUCCESS);
   ASSERT_EQ(Child(b, "c.zimg"), PARVLIB_SUCCESS);
   ParvLib_Close(b);
   const std::string written = cidOf("b.zimg");
   EXPECT_EQ(cidOf("newborn-child.zimg"), "fffffffe");
   EXPECT_EQ(cidOf("c.zimg"), written);

   ParvLibHandle c = Open("c.zimg");
   ASSERT_EQ(WriteSync(c, 32, Buf(8, 'c')), PARVLIB_SUCCESS);
   ParvLibCloneParams cp{};
   std::string dst = P("copy.zimg");
   cp.destPath = dst.c_str();
   ASSERT_EQ(ParvLib_Clone(c, &cp, nullptr, nullptr), PARVLIB_SUCCESS);
   std::string dst2 = P("copy-child.zimg");
   cp.destPath = dst2.c_str();
   ASSERT_EQ(ParvLib_CloneChildWithDestParent(c, P("b.zimg").c_str(), &cp, nullptr, nullptr, 0), PARVLIB_SUCCESS);
   ParvLib_Close(c);
   const std::string top = cidOf("c.zimg");
   EXPECT_NE(top, written) << "the child's first write made new content";
   EXPECT_EQ(cidOf("copy.zimg"), top);
   EXPECT_EQ(cidOf("copy-child.zimg"), top);
}

TEST_P(ParvLibTest, ErrorsAndHostileDescriptors)
{
   ParvLibHandle h = nullptr;
   EXPECT_EQ(ParvLib_Open(P("none.zimg").c_str(), GetParam(), &h), PARVLIB_ERR_NOT_FOUND);
   ASSERT_EQ(ParvLib_CreateDisk(P("b.zimg").c_str(), 64, 12, 0, 8), PARVLIB_SUCCESS);
   h = Open("b.zimg", PARVLIB_OPEN_READ_ONLY);
   Buf b(1);
   Result r;
   EXPECT_EQ(ParvLib_Write(h, 0, 1, b.data(), &Result::Cb, &r), PARVLIB_ERR_READ_ONLY);
   EXPECT_EQ(ParvLib_Read(h, 60, 5, b.data(), &Result::Cb, &r), PARVLIB_ERR_FAILED) << "past the end";
   ASSERT_EQ(Child(h, "c.zimg"), PARVLIB_SUCCESS);
   ParvLib_Close(h);
   std::filesystem::rename(P("b.zimg"), P("moved.zimg"));
   EXPECT_EQ(ParvLib_Open(P("c.zimg").c_str(), GetParam(), &h), PARVLIB_ERR_CHAIN);
   ASSERT_EQ(ParvLib_Reparent(P("c.zimg").c_str(), P("moved.zimg").c_str(), 0, 0), PARVLIB_SUCCESS);
   h = Open("c.zimg");
   EXPECT_TRUE(h);
   ParvLib_Close(h);

   for (const char* bad : {"extent = \"../../etc/passwd\"", "capacitySectors = \"0\"", "grainSectors = \"3\"",
                           "capacitySectors = \"18446744073709551615\"", "grainSectors = \"1048576\""}) {
      std::string text = "version = \"1\"\nCID = \"1\"\ncreateType = \"12\"\ncapacitySectors = \"8\"\n"
                         "grainSectors = \"8\"\nextent = \"x-sparse.zimg\"\nmap = \"x-map.zimg\"\n";
      text += std::string(bad) + "\n";
      std::ofstream(P("x.zimg")) << text;
      EXPECT_EQ(ParvLib_Open(P("x.zimg").c_str(), GetParam(), &h), PARVLIB_ERR_BAD_DESCRIPTOR) << bad;
   }
   ParvLibUnlinkParams up{};
   std::string c = P("c.zimg");
   up.path = c.c_str();
   ASSERT_EQ(ParvLib_UnlinkEx(&up), PARVLIB_SUCCESS);
   EXPECT_FALSE(std::filesystem::exists(P("c-sparse.zimg")));
   EXPECT_EQ(ParvLib_UnlinkEx(&up), PARVLIB_ERR_NOT_FOUND);
   EXPECT_EQ(ParvLib_Err2String(ParvLib_MakeErrorFromSystem(ENOENT)),
             std::string("System error: No such file or directory"));
}

TEST_P(ParvLibTest, RenameKeepsChildLinks)
{
   ASSERT_EQ(ParvLib_CreateDisk(P("a.zimg").c_str(), 16, 12, 0, 8), PARVLIB_SUCCESS);
   ParvLibHandle h = Open("a.zimg");
   ASSERT_EQ(WriteSync(h, 0, Buf(16, 'r')), PARVLIB_SUCCESS);
   ParvLib_Close(h);
   ASSERT_EQ(ParvLib_Rename(P("a.zimg").c_str(), P("b.zimg").c_str(), 0), PARVLIB_SUCCESS);
   EXPECT_FALSE(std::filesystem::exists(P("a.zimg")));
   EXPECT_FALSE(std::filesystem::exists(P("a-sparse.zimg")));
   h = Open("b.zimg");
   EXPECT_EQ(ReadSync(h, 0, 16), Pattern(16, 'r'));
   ParvLib_Close(h);
}

// Concurrent writes into the same new grain must not undo each other.
TEST_P(ParvLibTest, ConcurrentWritesIntoOneNewGrain)
{
   ASSERT_EQ(ParvLib_CreateDisk(P("b.zimg").c_str(), 64, 12, 0, 8), PARVLIB_SUCCESS);
   ParvLibHandle b = Open("b.zimg");
   ASSERT_EQ(WriteSync(b, 0, Buf(64, 'p')), PARVLIB_SUCCESS);
   ASSERT_EQ(Child(b, "c.zimg"), PARVLIB_SUCCESS);
   ParvLib_Close(b);
   ParvLibHandle c = Open("c.zimg");
   std::vector<std::unique_ptr<Buf>> bufs;
   std::vector<std::unique_ptr<Result>> results;
   for (int i = 0; i < 8; ++i) {
      bufs.push_back(std::make_unique<Buf>(1, static_cast<char>('0' + i)));
      results.push_back(std::make_unique<Result>());
   }
   std::vector<std::future<ParvLibError>> fs;
   for (int i = 0; i < 8; ++i) {
      fs.push_back(results[i]->p.get_future());
      ASSERT_EQ(ParvLib_Write(c, 8 + i, 1, bufs[i]->data(), &Result::Cb, results[i].get()), PARVLIB_ASYNC);
   }
   for (auto& f : fs)
      EXPECT_EQ(f.get(), PARVLIB_SUCCESS);
   EXPECT_EQ(ParvLib_Wait(c), PARVLIB_SUCCESS);
   std::string expect;
   for (int i = 0; i < 8; ++i)
      expect += Pattern(1, static_cast<char>('0' + i));
   EXPECT_EQ(ReadSync(c, 8, 8), expect);
   ParvLib_Close(c);
}

// A write that takes new grains between grains already held holds each run
// of them until its map bits are in: later writes and unmaps that touch any
// of those grains wait for it and land after it, one that touches only held
// grains or other grains does not wait, and nothing stays held afterwards.
TEST_P(ParvLibTest, CallsOverlappingNewGrainsInFlightWaitForThem)
{
   ASSERT_EQ(ParvLib_CreateDisk(P("r.zimg").c_str(), 96, 12, 0, 8), PARVLIB_SUCCESS);
   ParvLibHandle h = Open("r.zimg");
   ASSERT_EQ(WriteSync(h, 0, Buf(8, 'h')), PARVLIB_SUCCESS);  // grain 0
   ASSERT_EQ(WriteSync(h, 16, Buf(8, 'h')), PARVLIB_SUCCESS); // grain 2
   struct Call {
      bool unmap;
      uint64_t s, n;
      char fill;
   };
   // Writes to one grain land in either order unless one waits for the
   // other: only those that must wait share a grain.
   const std::vector<Call> calls = {
      {false, 8, 32, 'A'},  // grains 1-4: new runs {1} and {3, 4}, grain 2 held
      {false, 32, 8, 'B'},  // grain 4, inside the second run
      {true, 8, 8, 0},      // unmaps grain 1, the first run
      {false, 0, 8, 'C'},   // grain 0, held
      {false, 64, 16, 'D'}, // grains 8-9, untouched
      {false, 24, 8, 'E'},  // grain 3, the second run's first grain
   };
   std::vector<std::unique_ptr<Buf>> bufs;
   std::vector<std::unique_ptr<Result>> results;
   std::vector<std::future<ParvLibError>> done;
   for (const Call& c : calls) {
      bufs.push_back(std::make_unique<Buf>(c.n, c.fill));
      results.push_back(std::make_unique<Result>());
      done.push_back(results.back()->p.get_future());
      const ParvLibError st = c.unmap
                                 ? ParvLib_Unmap(h, c.s, c.n, 0, 0, &Result::Cb, results.back().get())
                                 : ParvLib_Write(h, c.s, c.n, bufs.back()->data(), &Result::Cb, results.back().get());
      ASSERT_EQ(st, PARVLIB_ASYNC);
   }
   for (auto& f : done)
      EXPECT_EQ(f.get(), PARVLIB_SUCCESS);
   EXPECT_EQ(ParvLib_Wait(h), PARVLIB_SUCCESS);
   EXPECT_EQ(ReadSync(h, 0, 96), Pattern(8, 'C') + Pattern(8, 0) + Pattern(8, 'A') + Pattern(8, 'E') + Pattern(8, 'B') +
                                    Pattern(24, 0) + Pattern(16, 'D') + Pattern(16, 0));
   EXPECT_EQ(Alloc(h, 8, 12), "101110001100");
   // Every grain is free again: calls over all of them run at once.
   ASSERT_EQ(WriteSync(h, 0, Buf(96, 'z')), PARVLIB_SUCCESS);
   ASSERT_EQ(UnmapSync(h, 0, 96), PARVLIB_SUCCESS);
   EXPECT_EQ(Alloc(h, 8, 12), std::string(12, '0'));
   ParvLib_Close(h);
}

// The consolidation flow of the server: each link opened on its own,
// attached to the next, combined, then closed through the top handle.
TEST_P(ParvLibTest, AttachedChainCombineAndDeltaCopy)
{
   ASSERT_EQ(ParvLib_CreateDisk(P("b.zimg").c_str(), 32, 12, 0, 8), PARVLIB_SUCCESS);
   ParvLibHandle b = Open("b.zimg");
   ASSERT_EQ(WriteSync(b, 0, Buf(16, 'b')), PARVLIB_SUCCESS);
   ASSERT_EQ(Child(b, "c.zimg"), PARVLIB_SUCCESS);
   ParvLib_Close(b);
   ParvLibHandle c = Open("c.zimg");
   ASSERT_EQ(WriteSync(c, 8, Buf(16, 'c')), PARVLIB_SUCCESS);
   ASSERT_EQ(ParvLib_SetObjectId(c, "obj-1", 0), PARVLIB_SUCCESS);
   const std::string shown = ReadSync(c, 0, 32);

   // A copy of the child alone, over a copy of the parent.
   ParvLibCloneParams cp{};
   std::string b2 = P("b2.zimg"), c2 = P("c2.zimg");
   b = Open("b.zimg", PARVLIB_OPEN_READ_ONLY);
   cp.destPath = b2.c_str();
   ASSERT_EQ(ParvLib_Clone(b, &cp, nullptr, nullptr), PARVLIB_SUCCESS);
   ParvLib_Close(b);
   cp.destPath = c2.c_str();
   cp.flags = 0x2;
   EXPECT_EQ(ParvLib_CloneChildWithDestParent(c, b2.c_str(), &cp, nullptr, nullptr, 0), PARVLIB_ERR_NOT_SUPPORTED);
   cp.flags = 0;
   ASSERT_EQ(ParvLib_CloneChildWithDestParent(c, b2.c_str(), &cp, nullptr, nullptr, 0), PARVLIB_SUCCESS);
   ParvLib_Close(c);
   ParvLibHandle k = Open("c2.zimg");
   EXPECT_EQ(ReadSync(k, 0, 32), shown);
   EXPECT_EQ(Alloc(k, 8, 4), "0110") << "only the child's own grains were copied";
   ParvLib_Close(k);
   char* id = nullptr;
   ASSERT_EQ(ParvLib_GetObjectIdByFilename(P("c.zimg").c_str(), 0, &id), PARVLIB_SUCCESS);
   EXPECT_STREQ(id, "obj-1");
   std::free(id);

   ParvLibHandle base = Open("b.zimg");
   ParvLibHandle top = Open("c.zimg");
   ASSERT_EQ(ParvLib_Attach(base, top), PARVLIB_SUCCESS);
   EXPECT_EQ(ParvLib_Attach(top, base), PARVLIB_ERR_CHAIN) << "not the parent";
   ParvLibSparseInfo si{};
   ASSERT_EQ(ParvLib_GetSparseDiskInfo(top, &si), PARVLIB_SUCCESS);
   EXPECT_TRUE(si.isSparse);
   ASSERT_EQ(ParvLib_SyncCombine(top, 0, 2, nullptr, nullptr), PARVLIB_SUCCESS);
   EXPECT_EQ(ParvLib_Close(top), PARVLIB_SUCCESS);
   EXPECT_FALSE(std::filesystem::exists(P("c.zimg")));
   b = Open("b.zimg", PARVLIB_OPEN_READ_ONLY);
   EXPECT_EQ(ReadSync(b, 0, 32), shown);
   ParvLibInfo* info = nullptr;
   ParvLib_GetInfo(b, &info);
   EXPECT_EQ(info->numLinks, 1u);
   ParvLib_FreeInfo(info);
   ParvLib_Close(b);
}

// Threads writing interleaved sectors (so that they share every grain) of a
// child over a parent; the result must be what each
// thread wrote last, and the parent's data elsewhere.
TEST_P(ParvLibTest, InterleavedWritersShareGrains)
{
   constexpr uint64_t kSectors = 256;
   ASSERT_EQ(ParvLib_CreateDisk(P("b.zimg").c_str(), kSectors, 12, 0, 8), PARVLIB_SUCCESS);
   ParvLibHandle b = Open("b.zimg");
   ASSERT_EQ(WriteSync(b, 0, Buf(kSectors, 'p')), PARVLIB_SUCCESS);
   ASSERT_EQ(Child(b, "c.zimg"), PARVLIB_SUCCESS);
   ParvLib_Close(b);
   ParvLibHandle c = Open("c.zimg");
   Buf one(1);
   EXPECT_EQ(ParvLib_Write(c, 0, 1, one.data(), nullptr, nullptr), PARVLIB_ERR_FAILED) << "a callback is required";
   constexpr int kThreads = 4;
   std::vector<std::string> expect(kSectors, Pattern(1, 'p'));
   std::vector<std::thread> ts;
   std::atomic<int> failures{0};
   for (int t = 0; t < kThreads; ++t)
      ts.emplace_back([&, t] {
         unsigned seed = static_cast<unsigned>(t + 1);
         for (int round = 0; round < 150; ++round) {
            uint64_t s =
               static_cast<uint64_t>(rand_r(&seed) % (kSectors / kThreads)) * kThreads + static_cast<uint64_t>(t);
            char v = static_cast<char>('a' + (round % 26));
            if (WriteSync(c, s, Buf(1, v)) != PARVLIB_SUCCESS)
               ++failures;
            expect[s] = Pattern(1, v);
         }
      });
   for (auto& th : ts)
      th.join();
   EXPECT_EQ(failures.load(), 0);
   std::string all;
   for (const auto& e : expect)
      all += e;
   EXPECT_EQ(ReadSync(c, 0, kSectors), all);
   ParvLib_Close(c);
   c = Open("c.zimg");
   EXPECT_EQ(ReadSync(c, 0, kSectors), all) << "the same after reopening";
   ParvLib_Close(c);
}

INSTANTIATE_TEST_SUITE_P(Buffered, ParvLibTest, ::testing::Values(0u));
INSTANTIATE_TEST_SUITE_P(Direct, ParvLibTest, ::testing::Values(uint32_t(PARVLIB_OPEN_DIRECT)));

} // namespace

namespace {

// A program's IO manager that passes every call on to the built-in one and
// counts the data requests it sees.
std::atomic<int> gQueued{0};
const KwiMgr_Ops* Def() { return KwiMgr_DefaultOps(); }
int CInit(KwiMgr_Context* c) { return Def()->init(c); }
void CExit(KwiMgr_Context*) {}
KwiMgr_Result COpen(KwiMgr_Context* m, KwiMgr_Context* f, const char* p, uint32_t a, uint32_t act)
{
   return Def()->open(m, f, p, a, act);
}
KwiMgr_Result CQueue(KwiMgr_Context* f, const struct iovec* iov, uint32_t n, KwiMgrOpType op, uint64_t off,
                     uint64_t len, uint32_t cookie, KwiMgr_CompletionFn fn, void* cd)
{
   ++gQueued;
   return Def()->queue(f, iov, n, op, off, len, cookie, fn, cd);
}

TEST(ParvLibManager, DataIoGoesThroughTheNamedManager)
{
   ASSERT_EQ(ParvLib_Init(), PARVLIB_SUCCESS);
   KwiMgr_Ops ops = *Def();
   ops.name = "DSControl-unit";
   ops.init = CInit;
   ops.exit = CExit;
   ops.open = COpen;
   ops.queue = CQueue;
   ASSERT_TRUE(KwiMgr_AddMgr(&ops));
   ASSERT_TRUE(KwiMgr_EnableMgr(&ops, 1));
   const TavTest::TempDir tmp("parvlib-mgr");
   std::string dir = tmp.Path();
   std::string path = dir + "/m.zimg";
   ASSERT_EQ(ParvLib_CreateDisk(path.c_str(), 64, 12, 0, 8), PARVLIB_SUCCESS);
   ParvLibOpenParams p{};
   p.path = path.c_str();
   p.flags = PARVLIB_OPEN_DIRECT;
   p.kwiMgrName = "DSControl-unit";
   ParvLibHandle h = nullptr;
   ParvLibInfo* info = nullptr;
   ASSERT_EQ(ParvLib_OpenExWithInfo(&p, &h, &info), PARVLIB_SUCCESS);
   EXPECT_EQ(info->capacity, 64u);
   EXPECT_EQ(reinterpret_cast<const char*>(info) + 136, reinterpret_cast<const char*>(&info->diskId));
   ParvLib_FreeInfo(info);
   ASSERT_EQ(WriteSync(h, 0, Buf(8, 'm')), PARVLIB_SUCCESS);
   EXPECT_EQ(ReadSync(h, 0, 8), Pattern(8, 'm'));
   EXPECT_GE(gQueued.load(), 2);
   ParvLib_Close(h);
   KwiMgr_DelMgr(&ops);
   p.kwiMgrName = "DSControl-gone";
   EXPECT_EQ(ParvLib_OpenExWithInfo(&p, &h, nullptr), ParvLib_MakeErrorFromSystem(ENODEV));
}

// A manager that moves only part of every asynchronous request of more than
// one sector and still reports success, as a kernel may on a full device or
// an engine that stops early; its synchronous writes can be made to fail.
std::atomic<int> gShortened{0};
std::atomic<bool> gFailSyncWrites{false};
KwiMgr_Result ShortQueue(KwiMgr_Context* f, const struct iovec* iov, uint32_t n, KwiMgrOpType op, uint64_t off,
                         uint64_t len, uint32_t cookie, KwiMgr_CompletionFn fn, void* cd)
{
   if (!fn) {
      if (op == KWIMGR_OP_WRITE && gFailSyncWrites)
         return KWIMGR_MAKE_RESULT(KWIMGR_KIND_ERRNO, ENOSPC);
      return Def()->queue(f, iov, n, op, off, len, cookie, fn, cd);
   }
   const uint64_t part = (len / 2) & ~(kS - 1);
   if (n != 1 || part == 0)
      return Def()->queue(f, iov, n, op, off, len, cookie, fn, cd);
   ++gShortened;
   struct iovec v = {iov[0].iov_base, part};
   return Def()->queue(f, &v, 1, op, off, part, cookie, fn, cd);
}

// A transfer the manager reports short is never a success: the library moves
// the rest itself, for new grains, grains the disk holds, and reads, or
// completes the request with the failure of moving it.
TEST(ParvLibManager, ShortTransfersAreFinishedOrFail)
{
   ASSERT_EQ(ParvLib_Init(), PARVLIB_SUCCESS);
   KwiMgr_Ops ops = *Def();
   ops.name = "DSControl-short";
   ops.init = CInit;
   ops.exit = CExit;
   ops.open = COpen;
   ops.queue = ShortQueue;
   ASSERT_TRUE(KwiMgr_AddMgr(&ops));
   ASSERT_TRUE(KwiMgr_EnableMgr(&ops, 1));
   const TavTest::TempDir tmp("parvlib-short");
   std::string dir = tmp.Path();
   std::string path = dir + "/s.zimg";
   ASSERT_EQ(ParvLib_CreateDisk(path.c_str(), 256, 12, 0, 8), PARVLIB_SUCCESS);
   for (uint32_t flags : {0u, uint32_t(PARVLIB_OPEN_DIRECT)}) {
      SCOPED_TRACE(flags);
      ParvLibOpenParams p{};
      p.path = path.c_str();
      p.flags = flags;
      p.kwiMgrName = "DSControl-short";
      ParvLibHandle h = nullptr;
      ASSERT_EQ(ParvLib_OpenExWithInfo(&p, &h, nullptr), PARVLIB_SUCCESS);
      const char c = flags ? 'd' : 'b';
      gShortened = 0;
      ASSERT_EQ(WriteSync(h, 0, Buf(32, c)), PARVLIB_SUCCESS) << "new grains";
      ASSERT_EQ(WriteSync(h, 8, Buf(16, char(c + 1))), PARVLIB_SUCCESS) << "held grains";
      ASSERT_EQ(WriteSync(h, 36, Buf(8, char(c + 2))), PARVLIB_SUCCESS) << "a new grain filled from the chain";
      EXPECT_GE(gShortened.load(), 3);
      const std::string want = Pattern(8, c) + Pattern(16, char(c + 1)) + Pattern(8, c) + Pattern(4, 0) +
                               Pattern(8, char(c + 2)) + Pattern(4, 0);
      EXPECT_EQ(ReadSync(h, 0, 48), want) << "a short read is finished too";
      gFailSyncWrites = true;
      EXPECT_EQ(WriteSync(h, 64, Buf(16, 'x')), ParvLib_MakeErrorFromSystem(ENOSPC)) << "new grains";
      EXPECT_EQ(WriteSync(h, 0, Buf(16, 'x')), ParvLib_MakeErrorFromSystem(ENOSPC)) << "held grains";
      gFailSyncWrites = false;
      EXPECT_EQ(Alloc(h, 8, 10), "1111110000") << "a failed write takes no grain";
      ParvLib_Close(h);
      // What the file holds, read without the manager.
      ParvLibHandle plain = nullptr;
      ASSERT_EQ(ParvLib_Open(path.c_str(), 0, &plain), PARVLIB_SUCCESS);
      EXPECT_EQ(ReadSync(plain, 16, 32), want.substr(16 * kS));
      ParvLib_Close(plain);
   }
   KwiMgr_DelMgr(&ops);
}

// A file system whose unflushed writes a power loss discards. Data writes go
// through this manager, which keeps what each one overwrote; an fdatasync or
// fsync of the file (the process's own, below) makes them stay; PowerLoss
// puts back what every write since the file's last flush overwrote. Map files
// are written by the library directly: their image at each flush is kept,
// and PowerLoss puts it back unless the map's later writes had been written
// back already (the file system may do that at any moment).
struct Overwritten {
   std::string path;
   uint64_t off;
   std::string old;
   int64_t oldSize;
};
std::mutex gVolatileMutex;
std::map<KwiMgr_Context*, std::string> gVolatilePaths;
std::vector<Overwritten> gUnflushed;
bool gKeepMapImages = false;
std::map<std::string, std::string> gMapImages; // map file path: its content at its last flush

KwiMgr_Result VolatileOpen(KwiMgr_Context* m, KwiMgr_Context* f, const char* p, uint32_t a, uint32_t act)
{
   KwiMgr_Result r = Def()->open(m, f, p, a, act);
   if (KWIMGR_RESULT_KIND(r) == KWIMGR_KIND_SUCCESS) {
      std::lock_guard<std::mutex> g(gVolatileMutex);
      gVolatilePaths[f] = p;
   }
   return r;
}

KwiMgr_Result VolatileQueue(KwiMgr_Context* f, const struct iovec* iov, uint32_t n, KwiMgrOpType op, uint64_t off,
                            uint64_t len, uint32_t cookie, KwiMgr_CompletionFn fn, void* cd)
{
   if (op == KWIMGR_OP_WRITE) {
      std::lock_guard<std::mutex> g(gVolatileMutex);
      Overwritten o{gVolatilePaths[f], off, {}, 0};
      int fd = ::open(o.path.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st = {};
      if (fd < 0 || ::fstat(fd, &st) != 0)
         std::abort();
      o.oldSize = st.st_size;
      if (static_cast<int64_t>(off) < st.st_size) {
         o.old.resize(std::min<uint64_t>(len, static_cast<uint64_t>(st.st_size) - off));
         if (::pread(fd, o.old.data(), o.old.size(), static_cast<off_t>(off)) != static_cast<ssize_t>(o.old.size()))
            std::abort();
      }
      ::close(fd);
      gUnflushed.push_back(std::move(o));
   }
   return Def()->queue(f, iov, n, op, off, len, cookie, fn, cd);
}

void Flushed(int fd)
{
   char link[64], target[4096];
   std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
   ssize_t n = ::readlink(link, target, sizeof target - 1);
   if (n <= 0)
      return;
   const std::string path(target, static_cast<size_t>(n));
   std::lock_guard<std::mutex> g(gVolatileMutex);
   std::erase_if(gUnflushed, [&](const Overwritten& o) { return o.path == path; });
   if (gKeepMapImages && path.ends_with("-map.zimg")) {
      std::ifstream in(path, std::ios::binary);
      gMapImages[path] = std::string(std::istreambuf_iterator<char>(in), {});
   }
}

void PowerLoss(bool mapWrittenBack = false)
{
   std::lock_guard<std::mutex> g(gVolatileMutex);
   for (const auto& [path, image] : gMapImages)
      if (!mapWrittenBack)
         std::ofstream(path, std::ios::binary | std::ios::trunc) << image;
   gMapImages.clear();
   for (auto it = gUnflushed.rbegin(); it != gUnflushed.rend(); ++it) {
      int fd = ::open(it->path.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0 || ::pwrite(fd, it->old.data(), it->old.size(), static_cast<off_t>(it->off)) < 0 ||
          ::ftruncate(fd, std::max<int64_t>(it->oldSize, 0)) != 0)
         std::abort();
      ::close(fd);
   }
   gUnflushed.clear();
}

std::string FileText(const std::string& path)
{
   std::ifstream in(path, std::ios::binary);
   return std::string(std::istreambuf_iterator<char>(in), {});
}


bool IsDataFile(int fd)
{
   char link[64], target[4096];
   std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
   ssize_t n = ::readlink(link, target, sizeof target - 1);
   return n > 0 && std::string(target, static_cast<size_t>(n)).ends_with("-sparse.zimg");
}

// What a power loss leaves, with the machine started again: the volatile
// writes undone, then the open handle closed as if it had not lived on (the
// map file as the loss left it), then the descriptor read in a new boot.
void PowerLossAndRestart(ParvLibHandle h, const std::string& path, bool mapWrittenBack)
{
   const std::string map = path.substr(0, path.size() - 5) + "-map.zimg";
   PowerLoss(mapWrittenBack);
   const std::string left = FileText(map);
   gFailDataFlushes = false;
   ParvLib_Close(h);
   std::ofstream(map, std::ios::binary | std::ios::trunc) << left;
   std::string desc = FileText(path);
   const size_t at = desc.find("bootId = \"");
   ASSERT_NE(at, std::string::npos) << desc;
   desc.replace(at, desc.find('\n', at) - at, "bootId = \"an-earlier-boot\"");
   std::ofstream(path, std::ios::binary | std::ios::trunc) << desc;
}

// The close seals a link: what was written into grains it already held is
// flushed with it, so a power loss after the close keeps every byte, while
// one before the close may take back what followed the last flush.
TEST(ParvLibManager, ClosedLinkSurvivesPowerLoss)
{
   ASSERT_EQ(ParvLib_Init(), PARVLIB_SUCCESS);
   KwiMgr_Ops ops = *Def();
   ops.name = "DSControl-volatile";
   ops.init = CInit;
   ops.exit = CExit;
   ops.open = VolatileOpen;
   ops.queue = VolatileQueue;
   ASSERT_TRUE(KwiMgr_AddMgr(&ops));
   ASSERT_TRUE(KwiMgr_EnableMgr(&ops, 1));
   const TavTest::TempDir tmp("parvlib-power");
   std::string dir = tmp.Path();
   gKeepMapImages = true;
   struct Forget {
      ~Forget()
      {
         std::lock_guard<std::mutex> g(gVolatileMutex);
         gKeepMapImages = false;
         gMapImages.clear();
      }
   } forget;
   for (uint32_t flags : {0u, uint32_t(PARVLIB_OPEN_DIRECT)}) {
      SCOPED_TRACE(flags);
      const std::string path = dir + "/p" + std::to_string(flags) + ".zimg";
      ASSERT_EQ(ParvLib_CreateDisk(path.c_str(), 64, 12, 0, 8), PARVLIB_SUCCESS);
      ParvLibOpenParams p{};
      p.path = path.c_str();
      p.flags = flags;
      p.kwiMgrName = "DSControl-volatile";
      ParvLibHandle h = nullptr;
      ASSERT_EQ(ParvLib_OpenExWithInfo(&p, &h, nullptr), PARVLIB_SUCCESS);
      ASSERT_EQ(WriteSync(h, 0, Buf(24, 'a')), PARVLIB_SUCCESS) << "new grains";
      ASSERT_EQ(WriteSync(h, 0, Buf(8, 'b')), PARVLIB_SUCCESS) << "a held grain";
      ASSERT_EQ(WriteSync(h, 10, Buf(4, 'c')), PARVLIB_SUCCESS) << "part of a held grain";
      ASSERT_EQ(ParvLib_Close(h), PARVLIB_SUCCESS);
      const std::string sealed = Pattern(8, 'b') + Pattern(2, 'a') + Pattern(4, 'c') + Pattern(10, 'a');

      // New grains completed after the seal: their map bits name them as
      // pending, so whether or not the map's write reached the disk, after
      // the machine restarts each grain reads as before the write.
      for (bool mapWrittenBack : {false, true}) {
         SCOPED_TRACE(mapWrittenBack ? "map written back" : "map as last flushed");
         ASSERT_EQ(ParvLib_OpenExWithInfo(&p, &h, nullptr), PARVLIB_SUCCESS);
         gFailDataFlushes = true;
         const char c = mapWrittenBack ? 'm' : 'n';
         ASSERT_EQ(WriteSync(h, 24, Buf(16, c)), PARVLIB_SUCCESS) << "new grains, never sealed";
         ASSERT_EQ(WriteSync(h, 16, Buf(8, 'z')), PARVLIB_SUCCESS) << "a held grain, never sealed";
         PowerLossAndRestart(h, path, mapWrittenBack);
         ParvLibHandle plain = nullptr;
         ASSERT_EQ(ParvLib_Open(path.c_str(), flags, &plain), PARVLIB_SUCCESS);
         EXPECT_EQ(ReadSync(plain, 0, 24), sealed);
         EXPECT_EQ(ReadSync(plain, 24, 16), Pattern(16, 0));
         EXPECT_EQ(Alloc(plain, 8, 8), "11100000") << "the grains of the lost writes are not held";
         ParvLib_Close(plain);
      }

      // Over a parent, a lost new grain must show the parent again, not
      // zeros, and not the fill of a later write into the same grain.
      const std::string child = dir + "/c" + std::to_string(flags) + ".zimg";
      ParvLibHandle parent = nullptr;
      ASSERT_EQ(ParvLib_Open(path.c_str(), flags, &parent), PARVLIB_SUCCESS);
      ParvLibCreateParam* cp = nullptr;
      ASSERT_EQ(ParvLib_CreateChildCreateParam(parent, child.c_str(), &cp), PARVLIB_SUCCESS);
      ASSERT_EQ(ParvLib_CreateChild(parent, cp, nullptr, nullptr), PARVLIB_SUCCESS);
      ParvLib_FreeCreateParam(cp);
      ParvLib_Close(parent);
      p.path = child.c_str();
      ASSERT_EQ(ParvLib_OpenExWithInfo(&p, &h, nullptr), PARVLIB_SUCCESS);
      gFailDataFlushes = true;
      ASSERT_EQ(WriteSync(h, 9, Buf(2, 'q')), PARVLIB_SUCCESS) << "a new grain filled from the parent";
      PowerLossAndRestart(h, child, true);
      ASSERT_EQ(ParvLib_OpenExWithInfo(&p, &h, nullptr), PARVLIB_SUCCESS);
      EXPECT_EQ(ReadSync(h, 0, 24), sealed);
      EXPECT_EQ(Alloc(h, 8, 8), "00000000");
      ASSERT_EQ(WriteSync(h, 12, Buf(1, 'r')), PARVLIB_SUCCESS);
      ASSERT_EQ(ParvLib_Close(h), PARVLIB_SUCCESS);
      ASSERT_EQ(ParvLib_Open(child.c_str(), flags, &h), PARVLIB_SUCCESS);
      EXPECT_EQ(ReadSync(h, 8, 8),
                Pattern(2, 'a') + Pattern(2, 'c') + Pattern(1, 'r') + Pattern(1, 'c') + Pattern(2, 'a'));
      ParvLib_Close(h);

      // A sealed unmap over a parent makes the grain zeros that hide it; a
      // later write into it that was never sealed must leave those zeros
      // after the loss, not the parent's bytes, whatever the map's write did.
      for (bool mapWrittenBack : {false, true}) {
         SCOPED_TRACE(mapWrittenBack ? "zeroed grain, map written back" : "zeroed grain, map as last flushed");
         p.path = child.c_str();
         ASSERT_EQ(ParvLib_OpenExWithInfo(&p, &h, nullptr), PARVLIB_SUCCESS);
         ASSERT_EQ(UnmapSync(h, 16, 8), PARVLIB_SUCCESS);
         ASSERT_EQ(ParvLib_Close(h), PARVLIB_SUCCESS);
         ASSERT_EQ(ParvLib_OpenExWithInfo(&p, &h, nullptr), PARVLIB_SUCCESS);
         gFailDataFlushes = true;
         (void)WriteSync(h, 17, Buf(2, 'w')); // its data never becomes durable
         PowerLossAndRestart(h, child, mapWrittenBack);
         ASSERT_EQ(ParvLib_OpenExWithInfo(&p, &h, nullptr), PARVLIB_SUCCESS);
         EXPECT_EQ(ReadSync(h, 16, 8), Pattern(8, 0));
         // Once the data can be flushed, the write takes the grain as any does.
         ASSERT_EQ(WriteSync(h, 17, Buf(2, 'w')), PARVLIB_SUCCESS);
         ASSERT_EQ(ParvLib_Close(h), PARVLIB_SUCCESS);
         ASSERT_EQ(ParvLib_Open(child.c_str(), flags, &h), PARVLIB_SUCCESS);
         EXPECT_EQ(ReadSync(h, 16, 8), Pattern(1, 0) + Pattern(2, 'w') + Pattern(5, 0));
         ParvLib_Close(h);
      }
      p.path = path.c_str();
   }
   KwiMgr_DelMgr(&ops);
}

} // namespace

namespace {

// Set: every flush of a directory fails with EIO, as on a device that lost
// its write cache.
std::atomic<bool> gFailDirectoryFlushes{false};

bool IsDirectory(int fd)
{
   struct stat st = {};
   return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

// A descriptor replaced or removed is durable only once its folder is
// flushed, so a folder flush that fails fails the change (and leaves the
// files a removal would take, which a revived descriptor still needs).
// A flush that failed may have lost pages that a later flush of the same
// file then reports as written: once the background flush of new grains
// failed, the close fails too, whatever its own flush says.
TEST(ParvLibFlush, AFailedBackgroundFlushFailsTheClose)
{
   ASSERT_EQ(ParvLib_Init(), PARVLIB_SUCCESS);
   const TavTest::TempDir tmp("parvlib-bgflush");
   const std::string path = tmp.Path() + "/d.zimg";
   struct Restore {
      ~Restore() { gFailDataFlushes = false; }
   } restore;
   ASSERT_EQ(ParvLib_CreateDisk(path.c_str(), 64, 12, 0, 8), PARVLIB_SUCCESS);
   ParvLibHandle h = nullptr;
   ASSERT_EQ(ParvLib_Open(path.c_str(), 0, &h), PARVLIB_SUCCESS);
   gFailDataFlushes = true;
   ASSERT_EQ(WriteSync(h, 0, Buf(16, 'n')), PARVLIB_SUCCESS) << "answered before any flush";
   char* v = nullptr;
   ASSERT_EQ(ParvLib_DBGet(h, "longContentID", &v), PARVLIB_SUCCESS);
   const std::string cid = v;
   std::free(v);
   ASSERT_EQ(ParvLib_Wait(h), PARVLIB_SUCCESS); // the background flush ran, and failed
   gFailDataFlushes = false;
   EXPECT_NE(ParvLib_Close(h), PARVLIB_SUCCESS);
   ASSERT_EQ(ParvLib_Open(path.c_str(), 0, &h), PARVLIB_SUCCESS);
   EXPECT_EQ(ReadSync(h, 0, 16), Pattern(16, 0)) << "what the failed flush may have lost is not trusted";
   ASSERT_EQ(ParvLib_DBGet(h, "longContentID", &v), PARVLIB_SUCCESS);
   EXPECT_NE(cid, v) << "the link does not hold what was recorded for it";
   std::free(v);
   EXPECT_EQ(ParvLib_Close(h), PARVLIB_SUCCESS) << "a new handle flushes anew";
}

// Writes into grains a link already held reach the file unflushed, like new
// grains' data: the background flush takes them too (a wait starts it at
// once), so that the close that seals the link finds nothing of them left to
// flush.
TEST(ParvLibFlush, HeldGrainWritesAreFlushedBeforeTheClose)
{
   ASSERT_EQ(ParvLib_Init(), PARVLIB_SUCCESS);
   const TavTest::TempDir tmp("parvlib-heldflush");
   const std::string path = tmp.Path() + "/d.zimg";
   ASSERT_EQ(ParvLib_CreateDisk(path.c_str(), 64, 12, 0, 8), PARVLIB_SUCCESS);
   ParvLibHandle h = nullptr;
   ASSERT_EQ(ParvLib_Open(path.c_str(), 0, &h), PARVLIB_SUCCESS);
   ASSERT_EQ(WriteSync(h, 0, Buf(24, 'a')), PARVLIB_SUCCESS);
   ASSERT_EQ(ParvLib_Close(h), PARVLIB_SUCCESS);

   for (uint32_t flags : {0u, uint32_t(PARVLIB_OPEN_DIRECT)}) {
      SCOPED_TRACE(flags);
      ASSERT_EQ(ParvLib_Open(path.c_str(), flags, &h), PARVLIB_SUCCESS);
      const int before = gDataFlushes;
      ASSERT_EQ(WriteSync(h, 8, Buf(8, 'b')), PARVLIB_SUCCESS) << "a held grain";
      ASSERT_EQ(WriteSync(h, 18, Buf(3, 'c')), PARVLIB_SUCCESS) << "part of a held grain";
      ASSERT_EQ(ParvLib_Wait(h), PARVLIB_SUCCESS);
      const int flushed = gDataFlushes;
      EXPECT_GT(flushed, before) << "flushed in the background";
      EXPECT_EQ(ParvLib_Close(h), PARVLIB_SUCCESS);
      EXPECT_EQ(gDataFlushes, flushed) << "nothing left for the close";
   }
   ASSERT_EQ(ParvLib_Open(path.c_str(), 0, &h), PARVLIB_SUCCESS);
   EXPECT_EQ(ReadSync(h, 0, 24),
             Pattern(8, 'a') + Pattern(8, 'b') + Pattern(2, 'a') + Pattern(3, 'c') + Pattern(3, 'a'));
   ParvLib_Close(h);
}

// A disk of the given grains, every one of them written once with 'a', so
// the writes after it are overwrites of grains the disk holds.
void CreateWrittenDisk(const std::string& path, uint64_t grains)
{
   ASSERT_EQ(ParvLib_CreateDisk(path.c_str(), grains * 8, 12, 0, 8), PARVLIB_SUCCESS);
   ParvLibHandle h = nullptr;
   ASSERT_EQ(ParvLib_Open(path.c_str(), 0, &h), PARVLIB_SUCCESS);
   ASSERT_EQ(WriteSync(h, 0, Buf(grains * 8, 'a')), PARVLIB_SUCCESS);
   ASSERT_EQ(ParvLib_Close(h), PARVLIB_SUCCESS);
}

// A flush drains the device under a stream of writes, so the background
// flushes a stream of overwrites once it pauses (or once many bytes came),
// not after each write; the close then finds nothing left of it to flush.
TEST(ParvLibFlush, AStreamOfOverwritesIsFlushedWhenItPauses)
{
   ASSERT_EQ(ParvLib_Init(), PARVLIB_SUCCESS);
   const TavTest::TempDir tmp("parvlib-streamflush");
   const std::string path = tmp.Path() + "/d.zimg";
   constexpr uint64_t kGrains = 256;
   ASSERT_NO_FATAL_FAILURE(CreateWrittenDisk(path, kGrains));
   ParvLibHandle h = nullptr;

   for (uint32_t flags : {0u, uint32_t(PARVLIB_OPEN_DIRECT)}) {
      SCOPED_TRACE(flags);
      ASSERT_EQ(ParvLib_Open(path.c_str(), flags, &h), PARVLIB_SUCCESS);
      const int before = gDataFlushes;
      constexpr int kWrites = 2000;
      const Buf b(8, 'b');
      for (int i = 0; i < kWrites; ++i)
         ASSERT_EQ(WriteSync(h, (uint64_t(i) * 97 % kGrains) * 8, b), PARVLIB_SUCCESS);
      // A flush after each write would be about one per write; a pause now
      // and then on a loaded machine costs one each.
      EXPECT_LT(gDataFlushes - before, kWrites / 10) << "flushed while the stream ran";
      const int streamed = gDataFlushes;
      for (int i = 0; i < 10000 && gDataFlushes == streamed; ++i)
         std::this_thread::sleep_for(std::chrono::milliseconds(1));
      EXPECT_GT(gDataFlushes, streamed) << "the pause was not flushed without a wait or close";
      ASSERT_EQ(ParvLib_Wait(h), PARVLIB_SUCCESS);
      const int flushed = gDataFlushes;
      EXPECT_EQ(ParvLib_Close(h), PARVLIB_SUCCESS);
      EXPECT_EQ(gDataFlushes, flushed) << "nothing left for the close";
   }
   ASSERT_EQ(ParvLib_Open(path.c_str(), 0, &h), PARVLIB_SUCCESS);
   EXPECT_EQ(ReadSync(h, 0, kGrains * 8), Pattern(kGrains * 8, 'b'));
   ParvLib_Close(h);
}

// Overwrites complete on the IO threads, many at once, while background
// flushes start and pause timers end for the writes before them: however
// they interleave, the last writes of a stream are flushed once it pauses,
// with no wait or close to start the flush.
TEST(ParvLibFlush, OverwritesCompletingAsFlushesStartAreFlushedAtThePause)
{
   ASSERT_EQ(ParvLib_Init(), PARVLIB_SUCCESS);
   const TavTest::TempDir tmp("parvlib-raceflush");
   const std::string path = tmp.Path() + "/d.zimg";
   constexpr uint64_t kGrains = 256;
   ASSERT_NO_FATAL_FAILURE(CreateWrittenDisk(path, kGrains));
   ParvLibHandle h = nullptr;

   struct Burst {
      std::mutex m;
      std::condition_variable cv;
      int left = 0;
      int failed = 0;
      static void Cb(void* ctx, ParvLibError st)
      {
         auto* b = static_cast<Burst*>(ctx);
         std::lock_guard<std::mutex> g(b->m);
         b->failed += st != PARVLIB_SUCCESS;
         if (--b->left == 0)
            b->cv.notify_all();
      }
   };
   const Buf b(8, 'c');
   for (uint32_t flags : {0u, uint32_t(PARVLIB_OPEN_DIRECT)}) {
      SCOPED_TRACE(flags);
      ASSERT_EQ(ParvLib_Open(path.c_str(), flags, &h), PARVLIB_SUCCESS);
      for (int stream = 0; stream < 6; ++stream) {
         for (int round = 0; round < 10; ++round) {
            // Gaps around the pause the background waits for, so that timers
            // end and flushes start while the next burst completes; the last
            // burst of each stream comes as a pause's flush may be starting.
            const int gapUs = round == 9 ? 5000 + stream * 900 : round % 8 * 1000;
            std::this_thread::sleep_for(std::chrono::microseconds(gapUs));
            Burst burst;
            constexpr int kInFlight = 64;
            burst.left = kInFlight;
            for (int i = 0; i < kInFlight; ++i) {
               const uint64_t g = uint64_t(round * kInFlight + i) * 97 % kGrains;
               ASSERT_EQ(ParvLib_Write(h, g * 8, 8, b.data(), &Burst::Cb, &burst), PARVLIB_ASYNC);
            }
            std::unique_lock<std::mutex> l(burst.m);
            burst.cv.wait(l, [&] { return burst.left == 0; });
            ASSERT_EQ(burst.failed, 0);
         }
         // The pause's flush is done once no flush runs or begins for a
         // while (on a loaded machine one may take long, and hold up the
         // next one that the pause needs).
         int seen = gDataFlushStarts;
         for (int quiet = 0, i = 0; quiet < 20 && i < 10000; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            quiet = gDataFlushStarts == seen && gDataFlushEnds == seen ? quiet + 1 : 0;
            seen = gDataFlushStarts;
         }
         ASSERT_EQ(ParvLib_Wait(h), PARVLIB_SUCCESS);
         EXPECT_EQ(gDataFlushStarts, seen) << "writes of stream " << stream << " were left unflushed after it paused";
      }
      EXPECT_EQ(ParvLib_Close(h), PARVLIB_SUCCESS);
   }
   ASSERT_EQ(ParvLib_Open(path.c_str(), 0, &h), PARVLIB_SUCCESS);
   EXPECT_EQ(ReadSync(h, 0, kGrains * 8), Pattern(kGrains * 8, 'c'));
   ParvLib_Close(h);
}

TEST(ParvLibDescriptor, AFolderFlushThatFailsFailsTheChange)
{
   ASSERT_EQ(ParvLib_Init(), PARVLIB_SUCCESS);
   const TavTest::TempDir tmp("parvlib-dirflush");
   const std::string path = tmp.Path() + "/d.zimg";
   struct Restore {
      ~Restore() { gFailDirectoryFlushes = false; }
   } restore;

   gFailDirectoryFlushes = true;
   EXPECT_NE(ParvLib_CreateDisk(path.c_str(), 64, 12, 0, 8), PARVLIB_SUCCESS);
   gFailDirectoryFlushes = false;
   ParvLibUnlinkParams unlink{};
   unlink.path = path.c_str();
   ParvLib_UnlinkEx(&unlink);
   ASSERT_EQ(ParvLib_CreateDisk(path.c_str(), 64, 12, 0, 8), PARVLIB_SUCCESS);

   ParvLibHandle h = nullptr;
   ASSERT_EQ(ParvLib_Open(path.c_str(), 0, &h), PARVLIB_SUCCESS);
   gFailDirectoryFlushes = true;
   EXPECT_NE(ParvLib_DBSet(h, "k", "v"), PARVLIB_SUCCESS);
   gFailDirectoryFlushes = false;
   EXPECT_EQ(ParvLib_Close(h), PARVLIB_SUCCESS) << "the close writes the dirty descriptor again";
   ASSERT_EQ(ParvLib_Open(path.c_str(), PARVLIB_OPEN_READ_ONLY, &h), PARVLIB_SUCCESS);
   char* value = nullptr;
   ASSERT_EQ(ParvLib_DBGet(h, "k", &value), PARVLIB_SUCCESS);
   EXPECT_STREQ(value, "v");
   std::free(value);
   ParvLib_Close(h);

   gFailDirectoryFlushes = true;
   EXPECT_NE(ParvLib_UnlinkEx(&unlink), PARVLIB_SUCCESS);
   gFailDirectoryFlushes = false;
   EXPECT_FALSE(std::filesystem::exists(path));
   EXPECT_TRUE(std::filesystem::exists(tmp.Path() + "/d-sparse.zimg"));
   EXPECT_TRUE(std::filesystem::exists(tmp.Path() + "/d-map.zimg"));
}

} // namespace

// The flushes of the whole program pass here, so that the volatile file
// system above learns what became durable.
extern "C" int fdatasync(int fd)
{
   using Fn = int (*)(int);
   static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fdatasync"));
   if (gFailDataFlushes && IsDataFile(fd)) {
      errno = EIO;
      return -1;
   }
   if (IsDataFile(fd))
      ++gDataFlushStarts;
   int rc = real(fd);
   if (IsDataFile(fd))
      ++gDataFlushEnds;
   if (rc == 0) {
      Flushed(fd);
      if (IsDataFile(fd))
         ++gDataFlushes;
   }
   return rc;
}

extern "C" int fsync(int fd)
{
   using Fn = int (*)(int);
   static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fsync"));
   if (gFailDirectoryFlushes && IsDirectory(fd)) {
      errno = EIO;
      return -1;
   }
   int rc = real(fd);
   if (rc == 0)
      Flushed(fd);
   return rc;
}

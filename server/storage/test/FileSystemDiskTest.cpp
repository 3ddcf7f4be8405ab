#include "server/storage/FileSystemDisk.h"

#include <signal.h>
#include <sys/resource.h>

#include <fstream>
#include <thread>

#include "server/storage/DatastoreIoControl.h"
#include "server/storage/UpdateBuffer.h"
#include "server/storage/test/FlushFaults.h"
#include "tests/support/StorageTestEnv.h"
#include "tests/support/TavTestSupport.h"

namespace TavServer {
namespace {

using StorageTest::AlignedBuf;
using StorageTest::Waiter;
constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint32_t kDirect = 0x8008;

class FileSystemDiskTest : public StorageTest::Env {
protected:
   Kernix::Ref<FileSystemDisk> OpenDisk(const Path& p, uint32_t flags = kDirect)
   {
      Kernix::Ref<FileSystemDisk> d;
      TavError err = FileSystemDisk::Open(p, flags, d);
      EXPECT_OK(err);
      return d;
   }
   TavError Write(FileSystemDisk& d, uint64_t off, const AlignedBuf& data)
   {
      UpdateBuffer ub;
      ub.Set(off, static_cast<uint32_t>(data.size), data.data());
      Waiter w;
      d.AsyncWrite(ub, w.Fn());
      TavError e = w.Wait();
      ub.ResetArea();
      return e;
   }
   TavError Read(FileSystemDisk& d, uint64_t off, AlignedBuf& out)
   {
      Waiter w;
      d.AsyncRead(off, static_cast<uint32_t>(out.size), out.data(), w.Fn());
      return w.Wait();
   }
   // Fills with a pattern; the byte at every offset is tied to `seed`.
   static void Fill(AlignedBuf& b, int seed)
   {
      for (size_t i = 0; i < b.size; ++i)
         b.data()[i] = static_cast<uint8_t>((i / 512 + seed * 7) & 0xff);
   }
};

TEST_F(FileSystemDiskTest, ChildOverParentRevertAndCombine)
{
   const Path base = DiskPath(ds1, "base.zimg");
   const Path child = DiskPath(ds1, "child.zimg");
   CreateDisk(base, 16 * kMiB);
   AlignedBuf a(64 * 1024), b(8192), got(64 * 1024);
   Fill(a, 1);
   Fill(b, 2);
   {
      auto d = OpenDisk(base);
      ASSERT_OK(Write(*d, 0, a));
      EXPECT_EQ(d->GetDiskLength(), 16 * kMiB);
      EXPECT_OK(d->Close());
   }
   std::optional<std::string> uri;
   ASSERT_OK(FileSystemDisk::CreateChildDisk(base, child, {}, uri));
   EXPECT_FALSE(uri.has_value());
   {
      auto d = OpenDisk(child);
      ASSERT_OK(Write(*d, 4096, b));
      ASSERT_OK(Read(*d, 0, got));
      // The child's sectors over the parent's, the parent's everywhere else.
      EXPECT_EQ(std::memcmp(got.data(), a.data(), 4096), 0);
      EXPECT_EQ(std::memcmp(got.data() + 4096, b.data(), 8192), 0);
      EXPECT_EQ(std::memcmp(got.data() + 12288, a.data() + 12288, 64 * 1024 - 12288), 0);
   }
   ASSERT_OK(FileSystemDisk::RevertChild(child, base, nullptr));
   {
      auto d = OpenDisk(child);
      ASSERT_OK(Read(*d, 0, got));
      EXPECT_EQ(std::memcmp(got.data(), a.data(), got.size), 0);
      ASSERT_OK(Write(*d, 4096, b));
   }
   Waiter w;
   // The end is reported while the chain still opens as before.
   bool childOpensAtTheEnd = false;
   FileSystemDisk::ConsolidateLinks(base, child, w.Fn(), [&](int pct) {
      if (pct >= 100) {
         childOpensAtTheEnd = static_cast<bool>(OpenDisk(child));
      }
      return true;
   });
   TavError err = w.Wait();
   ASSERT_OK(err);
   EXPECT_TRUE(childOpensAtTheEnd);
   {
      auto d = OpenDisk(base);
      ASSERT_OK(Read(*d, 0, got));
      EXPECT_EQ(std::memcmp(got.data() + 4096, b.data(), 8192), 0);
      EXPECT_EQ(std::memcmp(got.data(), a.data(), 4096), 0);
   }
   EXPECT_EQ(w.calls.load(), 1);
}

TEST_F(FileSystemDiskTest, RevertOntoWrongParentFails)
{
   const Path base = DiskPath(ds1, "b.zimg"), other = DiskPath(ds1, "o.zimg"), child = DiskPath(ds1, "c.zimg");
   CreateDisk(base, kMiB);
   CreateDisk(other, kMiB);
   std::optional<std::string> uri;
   ASSERT_OK(FileSystemDisk::CreateChildDisk(base, child, {}, uri));
   TavError err = FileSystemDisk::RevertChild(child, other, nullptr);
   ASSERT_ERR(err);
   EXPECT_NE(err.Summarize().find("Revert"), std::string::npos);
   EXPECT_FALSE(err.IsTavCode(static_cast<TavErrorCode::ErrNum>(150))) << TavTest::ErrorText(err);
   // A child whose native parent was abandoned was combined already.
   ASSERT_OK(FileSystemDisk::SetDdbKey(child, "abandonedNativeParentUri", "nbox://parent"));
   err = FileSystemDisk::RevertChild(child, other, nullptr);
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, static_cast<TavErrorCode::ErrNum>(150));
   EXPECT_NE(err.Summarize().find("Revert " + child.FullPath() + " to parent " + other.FullPath() + " failed"),
             std::string::npos)
      << err.Summarize();
   // A parent of another grain size cannot take the child.
   const Path coarse = DiskPath(ds1, "g.zimg");
   ASSERT_EQ(ParvLib_CreateDisk(coarse.FullPath().c_str(), kMiB / 512, PARVLIB_DISKTYPE_SPARSE, 0, 64),
             PARVLIB_SUCCESS);
   err = FileSystemDisk::Reparent(child, coarse, nullptr);
   ASSERT_ERR(err);
   EXPECT_NE(err.Summarize().find("Reparent of ("), std::string::npos) << err.Summarize();
   int reported = -1;
   ASSERT_OK(FileSystemDisk::Reparent(child, other, [&](int p) { return (reported = p) >= 0; }));
   EXPECT_EQ(reported, 100);
}

TEST_F(FileSystemDiskTest, AllocationFollowsWritesAndUnmaps)
{
   const Path p = DiskPath(ds1, "alloc.zimg");
   CreateDisk(p, 8 * kMiB);
   auto d = OpenDisk(p);
   AlignedBuf data(65536, 0x5a);
   ASSERT_OK(Write(*d, 0, data));
   ASSERT_OK(Write(*d, 3 * 65536, data));
   ASSERT_OK(Write(*d, 5 * 65536, data));
   ASSERT_OK(d->Unmap(3 * 65536, 65536));
   Mirl_Vector* bits = Mirl_Alloc(8);
   ASSERT_OK(d->GetAllocatedBlocks(0, 65536, 8, bits));
   std::string seen;
   for (int i = 0; i < 8; ++i)
      seen += Mirl_Test(bits, i) ? '1' : '0';
   EXPECT_EQ(seen, "10000100");
   Mirl_Free(bits);
   AlignedBuf got(65536, 1);
   ASSERT_OK(Read(*d, 3 * 65536, got));
   EXPECT_EQ(got.data()[0], 0);
   EXPECT_EQ(std::memcmp(got.data(), got.data() + 1, got.size - 1), 0);
}

TEST_F(FileSystemDiskTest, RangeChecksAreSixtyFourBit)
{
   const Path p = DiskPath(ds1, "range.zimg");
   CreateDisk(p, 1024 * kMiB);
   auto d = OpenDisk(p);
   Mirl_Vector* bits = Mirl_Alloc(65536);
   // 32768 x 128 KiB is 4 GiB, which wraps to 0 in 32 bits.
   TavError err = d->GetAllocatedBlocks(0, 131072, 32768, bits);
   ASSERT_ERR(err);
   EXPECT_NE(err.Summarize().find("more than an extent"), std::string::npos);
   err = d->GetAllocatedBlocks(1024 * kMiB, 65536, 1, bits);
   ASSERT_ERR(err);
   EXPECT_NE(err.Summarize().find("Offset too large for disk"), std::string::npos);
   EXPECT_TRUE(err.GetPath().has_value());
   // Ending less than one chunk past the end is accepted; the missing chunk
   // counts as allocated.
   EXPECT_OK(d->GetAllocatedBlocks(1024 * kMiB - 32768, 65536, 1, bits));
   Mirl_Free(bits);
   EXPECT_OK(FileSystemDisk::CheckLength(1000, 900, 150, 100));
   EXPECT_ERR(FileSystemDisk::CheckLength(1000, 900, 200, 100));
   EXPECT_ERR(FileSystemDisk::CheckLength(1000, UINT64_MAX - 10, 100, 100));
}

TEST_F(FileSystemDiskTest, GrowPastFourTebibytesOnSparseFile)
{
   const Path p = DiskPath(ds1, "big.zimg");
   CreateDisk(p, 1024 * kMiB);
   const uint64_t fiveTiB = 5ull << 40;
   ASSERT_OK(FileSystemDisk::Extend(p, fiveTiB / 1024));
   uint64_t size = 0;
   ASSERT_OK(FileSystemDisk::QueryDiskSize(p, size));
   EXPECT_EQ(size, fiveTiB);
   {
      auto d = OpenDisk(p);
      EXPECT_EQ(d->GetDiskLength(), fiveTiB);
      AlignedBuf data(4096, 0x77), got(4096);
      ASSERT_OK(Write(*d, fiveTiB - 4096, data));
      ASSERT_OK(Read(*d, fiveTiB - 4096, got));
      EXPECT_EQ(std::memcmp(got.data(), data.data(), 4096), 0);
   }
   TavError err = FileSystemDisk::Extend(p, fiveTiB / 1024);
   ASSERT_ERR(err);
   EXPECT_NE(err.Summarize().find("is not greater than original capacity"), std::string::npos);
   const Path ze = DiskPath(ds1, "ze.zimg");
   ASSERT_EQ(ParvLib_CreateDisk(ze.FullPath().c_str(), 2048, PARVLIB_DISKTYPE_ZESPARSE, 0, 0), PARVLIB_SUCCESS);
   err = FileSystemDisk::Extend(ze, 4096);
   ASSERT_ERR(err);
   EXPECT_NE(err.Summarize().find("Extending a zesparse disk is not allowed"), std::string::npos) << err.Summarize();
   uint64_t used = 0;
   ASSERT_OK(FileSystemDisk::QuerySpaceUsage(p, used));
   EXPECT_GT(used, 0u);
   EXPECT_LT(used, 64 * kMiB);
}

TEST_F(FileSystemDiskTest, WriteZerosCompletesOnce)
{
   const Path p = DiskPath(ds1, "zero.zimg");
   CreateDisk(p, 4 * kMiB);
   auto d = OpenDisk(p);
   AlignedBuf data(1024 * 1024, 0xee), got(600 * 1024);
   ASSERT_OK(Write(*d, 0, data));
   Waiter w;
   d->WriteZeros(4096, 600 * 1024, w.Fn());
   TavError zerr = w.Wait();
   ASSERT_OK(zerr);
   ASSERT_OK(Read(*d, 4096, got));
   std::vector<uint8_t> zeros(got.size, 0);
   EXPECT_EQ(std::memcmp(got.data(), zeros.data(), got.size), 0);
   AlignedBuf edge(4096);
   ASSERT_OK(Read(*d, 4096 + 600 * 1024, edge));
   EXPECT_EQ(edge.data()[0], 0xee);
   EXPECT_OK(d->WaitForIo());
   EXPECT_EQ(w.calls.load(), 1);
}

// The kernel completes a write that crosses the file-size limit with the
// bytes below the limit: through the datastore's IO engine such a short
// write fails, into grains the disk holds and into new ones alike, and a
// new grain it touched stays unwritten.
TEST_F(FileSystemDiskTest, ShortWriteFromTheKernelIsNeverASuccess)
{
   const Path p = DiskPath(ds1, "short.zimg");
   CreateDisk(p, 4 * kMiB);
   auto d = OpenDisk(p);
   AlignedBuf before(64 * 1024, 0x11), after(64 * 1024, 0x22), got(64 * 1024);
   const uint64_t held = kMiB - 32 * 1024, fresh = 2 * kMiB - 32 * 1024;
   ASSERT_OK(Write(*d, held, before));

   struct rlimit saved = {};
   ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
   struct Restore {
      struct rlimit limit;
      void (*handler)(int);
      ~Restore()
      {
         setrlimit(RLIMIT_FSIZE, &limit);
         signal(SIGXFSZ, handler);
      }
   } restore{saved, signal(SIGXFSZ, SIG_IGN)};
   for (uint64_t limit : {kMiB, 2 * kMiB}) {
      SCOPED_TRACE(limit);
      struct rlimit l = saved;
      l.rlim_cur = limit;
      ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &l), 0);
      TavError err = Write(*d, limit - 32 * 1024, after);
      EXPECT_ERR(err) << "a short write reported as done";
   }
   setrlimit(RLIMIT_FSIZE, &saved);
   ASSERT_OK(Read(*d, fresh, got));
   EXPECT_EQ(got.data()[0], 0) << "a new grain of a failed write shows its data";
   EXPECT_EQ(got.data()[got.size - 1], 0);
   ASSERT_OK(Read(*d, held, got));
   EXPECT_EQ(got.data()[got.size - 1], 0x11) << "the part above the limit was written after all";
}

TEST_F(FileSystemDiskTest, RefusedWriteFailsOnAnotherThreadAndGivesBackTheArea)
{
   const Path p = DiskPath(ds1, "refuse.zimg");
   CreateDisk(p, kMiB);
   auto d = OpenDisk(p);
   AlignedBuf data(4096);
   UpdateBuffer ub;
   ub.Set(2 * kMiB, 4096, data.data()); // past the end
   std::promise<std::thread::id> tid;
   Waiter w;
   auto fn = w.Fn();
   d->AsyncWrite(ub, [&, fn](const TavError& e) {
      tid.set_value(std::this_thread::get_id());
      fn(e);
   });
   EXPECT_EQ(ub.AreaTop(), 0u);
   TavError err = w.Wait();
   EXPECT_NE(err.Summarize().find("Class: ParvLib"), std::string::npos) << err.Summarize();
   EXPECT_NE(tid.get_future().get(), std::this_thread::get_id());
}

// An accepted write keeps its completion record and the engine's queue
// entry in the update buffer's area, until the buffer is reset.
TEST_F(FileSystemDiskTest, AcceptedWriteCarvesItsRecordsFromTheUpdateBuffer)
{
   const Path p = DiskPath(ds1, "carve.zimg");
   CreateDisk(p, kMiB);
   auto d = OpenDisk(p);
   AlignedBuf data(4096, 3);
   ASSERT_OK(Write(*d, 0, data)); // the grain is held: the next write is a plain overwrite
   UpdateBuffer ub;
   ub.Set(0, 4096, data.data());
   Waiter w;
   d->AsyncWrite(ub, w.Fn());
   ASSERT_OK(w.Wait());
   // Two blocks: the completion record and the queue entry, which alone
   // holds a 64-byte iocb and 16 inline iovecs.
   EXPECT_GT(ub.AreaTop(), 64u + 16u * 16u);
   ub.ResetArea();
   EXPECT_EQ(ub.AreaTop(), 0u);
}

// A close flushes the data file only when something may have reached it
// unflushed: not after writes that took new grains (their commit flushed
// them), but after a write into grains already held that no background
// flush took yet (and it fails when that flush failed), and always at the
// first close of a handle (what an earlier one failed to flush is owed).
TEST_F(FileSystemDiskTest, CloseFlushesOnlyDataNotFlushedYet)
{
   using StorageTest::FlushFaults;
   const Path p = DiskPath(ds1, "flushes.zimg");
   CreateDisk(p, 4 * kMiB);
   auto dataFile = [](const std::string& path) { return path.ends_with("flushes-sparse.zimg"); };
   AlignedBuf data(64 * 1024);
   Fill(data, 3);

   Kernix::Ref<FileSystemDisk> d = OpenDisk(p);
   ASSERT_OK(Write(*d, 0, data)); // new grains: flushed in the background
   ASSERT_OK(d->WaitForIo());
   {
      FlushFaults::Scope refuse(dataFile);
      ASSERT_OK(d->Close()) << "the flush of the new grains was repeated";
      EXPECT_EQ(FlushFaults::Refused(), 0);
   }
   d = OpenDisk(p);
   Fill(data, 5);
   ASSERT_OK(Write(*d, 0, data)); // grains held: flushed in the background too
   ASSERT_OK(d->WaitForIo());
   {
      FlushFaults::Scope refuse(dataFile);
      ASSERT_OK(d->Close()) << "the flush of the write into held grains was repeated";
      EXPECT_EQ(FlushFaults::Refused(), 0);
   }
   d = OpenDisk(p);
   Fill(data, 4);
   {
      FlushFaults::Scope refuse(dataFile);
      ASSERT_OK(Write(*d, 0, data)); // grains held: reaches the file unflushed
      EXPECT_ERR(d->Close()) << "a write into held grains was not flushed before the close";
      EXPECT_GE(FlushFaults::Refused(), 1);
   }
   d = OpenDisk(p);
   {
      FlushFaults::Scope refuse(dataFile);
      EXPECT_ERR(d->Close()) << "the flush the last close failed was not made again";
      EXPECT_EQ(FlushFaults::Refused(), 1);
   }
   d = OpenDisk(p);
   ASSERT_OK(d->Close());
   AlignedBuf got(64 * 1024);
   d = OpenDisk(p, 0x8001);
   ASSERT_OK(Read(*d, 0, got));
   EXPECT_EQ(std::memcmp(got.data(), data.data(), data.size), 0);
   ASSERT_OK(d->Close());
}

TEST_F(FileSystemDiskTest, OpenCloseAndDescriptorKeys)
{
   const Path p = DiskPath(ds1, "ddb.zimg");
   CreateDisk(p, kMiB);
   Kernix::Ref<FileSystemDisk> d(new FileSystemDisk(p));
   EXPECT_OK(d->Close()); // already closed
   ASSERT_OK(d->Open(PARVLIB_OPEN_DESCRIPTOR_ONLY));
   ASSERT_OK(d->SetDdbBatch({{"a", std::string("1")}, {"b", std::string("2")}}));
   ASSERT_OK(d->SetDdbBatch({{"b", std::nullopt}}));
   ASSERT_OK(d->Close());
   std::string v;
   ASSERT_OK(FileSystemDisk::GetDdbKey(p, "a", "none", v));
   EXPECT_EQ(v, "1");
   ASSERT_OK(FileSystemDisk::GetDdbKey(p, "b", "none", v));
   EXPECT_EQ(v, "none");
   EXPECT_OK(FileSystemDisk::CheckRunningPoint(p));
   ASSERT_OK(FileSystemDisk::SetDdbKey(p, "objectParentUri", "x"));
   EXPECT_ERR(FileSystemDisk::CheckRunningPoint(p));
   ASSERT_OK(FileSystemDisk::RemoveDdbEntries(p, {"objectParentUri"}));
   EXPECT_OK(FileSystemDisk::CheckRunningPoint(p));
   TavError err = FileSystemDisk::GetDdbKey(DiskPath(ds1, "missing.zimg"), "a", "", v);
   EXPECT_ERR(err);
}

TEST_F(FileSystemDiskTest, CloneAndDelete)
{
   const Path src = DiskPath(ds1, "src.zimg"), dst = DiskPath(ds2, "dst.zimg");
   CreateDisk(src, 2 * kMiB);
   AlignedBuf data(8192), got(8192);
   Fill(data, 9);
   {
      auto d = OpenDisk(src);
      ASSERT_OK(Write(*d, 65536, data));
   }
   ASSERT_OK(FileSystemDisk::Clone(src, dst));
   {
      auto d = OpenDisk(dst);
      ASSERT_OK(Read(*d, 65536, got));
      EXPECT_EQ(std::memcmp(got.data(), data.data(), got.size), 0);
   }
   ASSERT_OK(FileSystemDisk::DeleteDisk(dst, {true, false, std::nullopt}));
   EXPECT_FALSE(std::filesystem::exists(dst.FullPath()));
   // Leftover data files of a removed descriptor are found and deleted.
   std::ofstream(root + "/" + ds2 + "/vm/dst-sparse.zimg") << "x";
   ASSERT_OK(FileSystemDisk::DeleteStrayDataDisks(dst));
   EXPECT_FALSE(std::filesystem::exists(root + "/" + ds2 + "/vm/dst-sparse.zimg"));
   EXPECT_ERR(FileSystemDisk::DeleteDisk(dst, {}));

   // Clearing a copy's destination.
   EXPECT_OK(FileSystemDisk::DeleteDestination(dst, false, false)); // nothing there
   ASSERT_OK(FileSystemDisk::Clone(src, dst));
   EXPECT_ERR(FileSystemDisk::DeleteDestination(dst, false, false)); // a disk, no overwrite
   EXPECT_OK(FileSystemDisk::DeleteDestination(dst, true, true));    // native child: kept
   EXPECT_TRUE(std::filesystem::exists(dst.FullPath()));
   EXPECT_OK(FileSystemDisk::DeleteDestination(dst, false, true));
   EXPECT_FALSE(std::filesystem::exists(dst.FullPath()));
   EXPECT_FALSE(std::filesystem::exists(root + "/" + ds2 + "/vm/dst-sparse.zimg"));
   std::ofstream(dst.FullPath()).flush(); // an empty file
   EXPECT_OK(FileSystemDisk::DeleteDestination(dst, false, false));
   EXPECT_FALSE(std::filesystem::exists(dst.FullPath()));
}

TEST_F(FileSystemDiskTest, StrayDataFilesAreThoseOfTheNameAsItStands)
{
   // Glob characters in a disk's name match only themselves: the data files
   // of "d1" and "d2" are not strays of "d[12]".
   const std::string vm = root + "/" + ds1 + "/vm/";
   const std::string names[] = {"d[12]-sparse.zimg",  "d[12]-map.zimg",    "d1-sparse.zimg", "d2-map.zimg",
                                "d[12]x-sparse.zimg", "D[12]-sparse.zimg", "d*-sparse.zimg"};
   for (const std::string& n : names)
      std::ofstream(vm + n) << "x";
   ASSERT_OK(FileSystemDisk::DeleteStrayDataDisks(DiskPath(ds1, "d[12].zimg")));
   for (const std::string& n : names) {
      const bool stray = n.rfind("d[12]-", 0) == 0;
      EXPECT_EQ(std::filesystem::exists(vm + n), !stray) << n;
   }
   ASSERT_OK(FileSystemDisk::DeleteStrayDataDisks(DiskPath(ds1, "d*.zimg")));
   EXPECT_FALSE(std::filesystem::exists(vm + "d*-sparse.zimg"));
   EXPECT_TRUE(std::filesystem::exists(vm + "d1-sparse.zimg"));
   // A folder that does not exist holds no strays.
   EXPECT_OK(FileSystemDisk::DeleteStrayDataDisks(DiskPath(ds1, "nofolder/x.zimg")));
}

} // namespace
} // namespace TavServer

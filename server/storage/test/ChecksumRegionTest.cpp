#include "server/storage/ChecksumRegion.h"

#include <openssl/evp.h>

#include <vector>

#include "server/core/IoMemoryControl.h"
#include "server/storage/FileSystemDisk.h"
#include "server/storage/UpdateBuffer.h"
#include "tests/support/StorageTestEnv.h"
#include "tests/support/TavTestSupport.h"

namespace TavServer {
namespace {

using StorageTest::AlignedBuf;
using StorageTest::Waiter;
constexpr uint64_t kKiB = 1024;

std::vector<uint8_t> Reference(Tav_DigestType type, const uint8_t* p, size_t n)
{
   std::vector<uint8_t> out(type == TAV_DIGEST_MD5 ? 16 : 64);
   unsigned int len = 0;
   EVP_Digest(p, n, out.data(), &len, type == TAV_DIGEST_MD5 ? EVP_md5() : EVP_sha512(), nullptr);
   return out;
}

class ChecksumRegionTest : public StorageTest::Env {
protected:
   // A 1 MiB disk: the first 512 KiB patterned, the rest never written.
   void SetUp() override
   {
      StorageTest::Env::SetUp();
      path = DiskPath(ds1, "sum.zimg");
      CreateDisk(path, 1024 * kKiB);
      ASSERT_OK(FileSystemDisk::Open(path, 0x8008, disk));
      for (size_t i = 0; i < content.size; ++i)
         content.data()[i] = static_cast<uint8_t>(i * 13 / 7);
      UpdateBuffer ub;
      ub.Set(0, 512 * kKiB, content.data());
      Waiter w;
      disk->AsyncWrite(ub, w.Fn());
      ASSERT_OK(w.Wait());
   }
   TavError Sum(uint64_t off, uint64_t chunk, uint32_t count, Tav_DigestType type, std::vector<uint8_t>& out)
   {
      out.assign(static_cast<size_t>(count) * ChecksumRegion::DigestSize(type), 0xcc);
      Waiter w;
      TavError err = disk->Checksum(kNullDiskID, off, chunk, count, out.data(), type, w.Fn());
      if (err)
         return err;
      TavError result = w.Wait();
      EXPECT_EQ(w.calls.load(), 1);
      return result;
   }
   // The expected digest of chunk i at off (zeros past the written part,
   // nothing past the disk's end).
   std::vector<uint8_t> Expected(Tav_DigestType type, uint64_t off, uint64_t chunk, uint32_t i)
   {
      std::vector<uint8_t> bytes;
      for (uint64_t b = off + i * chunk; b < std::min<uint64_t>(off + (i + 1) * chunk, 1024 * kKiB); ++b)
         bytes.push_back(b < content.size ? content.data()[b] : 0);
      return Reference(type, bytes.data(), bytes.size());
   }

   Path path;
   Kernix::Ref<FileSystemDisk> disk;
   AlignedBuf content{512 * kKiB};
};

TEST_F(ChecksumRegionTest, DigestsOfKnownDataAndZeroRanges)
{
   struct Case {
      Tav_DigestType type;
      uint64_t offset, chunk;
      uint32_t count;
   } cases[] = {
      {TAV_DIGEST_SHA512, 0, 64 * kKiB, 10},         // five pieces of 128 KiB, written and zero
      {TAV_DIGEST_MD5, 0, 64 * kKiB, 16},            // MD5 of data and of zero blocks
      {TAV_DIGEST_MD5, 448 * kKiB, 48 * kKiB, 4},    // pieces of two chunks across the written end
      {TAV_DIGEST_SHA512, 960 * kKiB, 48 * kKiB, 2}, // cut at the disk's end, last chunk short
      {TAV_DIGEST_MD5, 4 * kKiB, 512, 7},
      {TAV_DIGEST_SHA512, 0, 128 * kKiB, 8},
   };
   for (const Case& c : cases) {
      std::vector<uint8_t> out;
      TavError err = Sum(c.offset, c.chunk, c.count, c.type, out);
      ASSERT_OK(err);
      const size_t ds = ChecksumRegion::DigestSize(c.type);
      const uint64_t inDisk = std::min<uint64_t>(c.count, (1024 * kKiB - c.offset + c.chunk - 1) / c.chunk);
      for (uint32_t i = 0; i < inDisk; ++i) {
         std::vector<uint8_t> got(out.begin() + i * ds, out.begin() + (i + 1) * ds);
         EXPECT_EQ(got, Expected(c.type, c.offset, c.chunk, i))
            << "type " << c.type << " offset " << c.offset << " chunk " << c.chunk << " index " << i;
      }
   }
}

TEST_F(ChecksumRegionTest, PieceSizes)
{
   std::vector<uint8_t> out(64 * 10);
   auto memory = IoMemoryControl::Make("pieces", 1024 * kKiB);
   EXPECT_EQ(ChecksumRegion(disk.get(), kNullDiskID, memory.get(), 0, 64 * kKiB, 10, out.data(), TAV_DIGEST_SHA512)
                .PieceCount(),
             5u);
   // 48 KiB chunks: two to a piece.
   EXPECT_EQ(ChecksumRegion(disk.get(), kNullDiskID, memory.get(), 0, 48 * kKiB, 4, out.data(), TAV_DIGEST_SHA512)
                .PieceCount(),
             2u);
}

TEST_F(ChecksumRegionTest, ChunkSizesThatCannotBeReadAreRefused)
{
   for (uint64_t chunk : std::vector<uint64_t>{0, 1000, 128 * kKiB + 512, 256 * kKiB, uint64_t(1) << 40}) {
      std::vector<uint8_t> out;
      TavError err = Sum(0, chunk, 1, TAV_DIGEST_MD5, out);
      ASSERT_ERR(err) << chunk;
      EXPECT_NE(err.Summarize().find("Invalid checksum chunk size"), std::string::npos) << err.Summarize();
   }
   std::vector<uint8_t> out;
   TavError err = Sum(1024 * kKiB, 64 * kKiB, 1, TAV_DIGEST_MD5, out);
   ASSERT_ERR(err);
   EXPECT_NE(err.Summarize().find("Offset too large for disk"), std::string::npos);
}

TEST_F(ChecksumRegionTest, ReadBuffersComeFromIoMemory)
{
   // An arena of 256 KiB, all of it held: the region's first piece waits for
   // memory and goes on, on the releasing thread, once it is given back.
   auto memory = IoMemoryControl::Make("checksum-test", 256 * kKiB);
   ASSERT_TRUE(memory);
   void* held = nullptr;
   memory->AllocAsync("other", 256 * kKiB, [&](void* p, bool) { held = p; });
   ASSERT_NE(held, nullptr);
   std::vector<uint8_t> out(4 * 64);
   Waiter w;
   ASSERT_OK(disk->Checksum(kNullDiskID, memory.get(), 0, 64 * kKiB, 4, out.data(), TAV_DIGEST_SHA512, w.Fn()));
   EXPECT_EQ(memory->GetCounters().waiting, 1u);
   memory->Release(held);
   ASSERT_OK(w.Wait());
   for (uint32_t i = 0; i < 4; ++i) {
      EXPECT_EQ(std::vector<uint8_t>(out.begin() + i * 64, out.begin() + (i + 1) * 64),
                Expected(TAV_DIGEST_SHA512, 0, 64 * kKiB, i))
         << i;
   }

   // A piece larger than the whole arena is refused: the region ends with
   // the allocation error, once.
   auto tiny = IoMemoryControl::Make("checksum-tiny", 64 * kKiB);
   Waiter refused;
   ASSERT_OK(disk->Checksum(kNullDiskID, tiny.get(), 0, 64 * kKiB, 2, out.data(), TAV_DIGEST_MD5, refused.Fn()));
   TavError err = refused.Wait();
   ASSERT_ERR(err);
   EXPECT_NE(err.Summarize().find("Unable to allocate checksum chunk buffer (size=131072)"), std::string::npos)
      << err.Summarize();
   EXPECT_EQ(refused.calls.load(), 1);
}

} // namespace
} // namespace TavServer

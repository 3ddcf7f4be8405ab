#include "platform/helpers/Sovo32.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

TEST(Sovo32, KnownVectors)
{
   Sovo32_Init();
   struct {
      const char* text;
      uint32_t crc;
   } cases[] = {
      {"", 0x00000000u},
      {"a", 0xC1D04330u},
      {"123456789", 0xE3069283u},
      {"The quick brown fox jumps over the lazy dog", 0x22620404u},
   };
   for (const auto& c : cases) {
      EXPECT_EQ(Sovo32_Compute(0, c.text, std::strlen(c.text)), c.crc) << c.text;
      EXPECT_EQ(Sovo32_ComputeSoftware(0, c.text, std::strlen(c.text)), c.crc) << c.text;
   }
   // 32 zero bytes and 32 0xff bytes (RFC 3720 B.4).
   std::vector<uint8_t> zeros(32, 0), ones(32, 0xff);
   EXPECT_EQ(Sovo32_Compute(0, zeros.data(), zeros.size()), 0x8A9136AAu);
   EXPECT_EQ(Sovo32_Compute(0, ones.data(), ones.size()), 0x62A8AB43u);
}

// A frame is checksummed piece by piece (header, then each body buffer); any
// split must give the CRC of the whole, on both implementations.
TEST(Sovo32, ChainingOverAnySplitEqualsWhole)
{
   std::mt19937 rng(7);
   std::vector<uint8_t> data(4099);
   for (auto& b : data)
      b = static_cast<uint8_t>(rng());
   const uint32_t whole = Sovo32_Compute(0, data.data(), data.size());
   EXPECT_EQ(whole, Sovo32_ComputeSoftware(0, data.data(), data.size()));
   for (size_t cut1 : {0u, 1u, 7u, 56u, 63u, 2048u, 4099u}) {
      for (size_t cut2 : {cut1, cut1 + 3, size_t(4099)}) {
         if (cut2 > data.size() || cut2 < cut1)
            continue;
         uint32_t c = Sovo32_Compute(0, data.data(), cut1);
         c = Sovo32_Compute(c, data.data() + cut1, cut2 - cut1);
         c = Sovo32_Compute(c, data.data() + cut2, data.size() - cut2);
         EXPECT_EQ(c, whole) << cut1 << "," << cut2;
      }
   }
   // Misaligned starts take the same path as aligned ones.
   for (size_t off = 1; off < 9; ++off)
      EXPECT_EQ(Sovo32_Compute(0, data.data() + off, 100), Sovo32_ComputeSoftware(0, data.data() + off, 100));
}

// Long inputs run three chains side by side in rounds of up to three 4 KiB
// blocks (12288 bytes), from 96 bytes on; the lengths sit at and around those
// edges, the seed is not 0, and every start alignment is tried.
TEST(Sovo32, EveryLengthAndAlignmentEqualsTheTableCrc)
{
   Sovo32_Init();
   const size_t lengths[] = {0,    1,     7,     8,     9,     95,    96,    97,         191,   192,   4096,
                             5000, 12287, 12288, 12289, 12384, 24575, 24576, 36863 + 96, 36864, 65536, 131075};
   std::mt19937 rng(11);
   std::vector<uint8_t> data(131075 + 8);
   for (auto& b : data)
      b = static_cast<uint8_t>(rng());
   for (size_t len : lengths) {
      for (size_t off = 0; off < 8; ++off) {
         SCOPED_TRACE(testing::Message() << "length " << len << " offset " << off);
         EXPECT_EQ(Sovo32_Compute(0x1234abcd, data.data() + off, len),
                   Sovo32_ComputeSoftware(0x1234abcd, data.data() + off, len));
      }
   }
}

// Input that ends where the next page is unreadable: no path reads past it.
TEST(Sovo32, ReadsNothingPastTheEnd)
{
   const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
   const size_t span = 16 * page;
   void* map = mmap(nullptr, span + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
   ASSERT_NE(map, MAP_FAILED);
   auto* base = static_cast<uint8_t*>(map);
   ASSERT_EQ(mprotect(base + span, page, PROT_NONE), 0);
   for (size_t i = 0; i < span; ++i)
      base[i] = static_cast<uint8_t>(i * 131 + 7);
   for (size_t len : {size_t(1), size_t(7), size_t(13), size_t(97), size_t(12289), span - 3}) {
      const uint8_t* start = base + span - len;
      EXPECT_EQ(Sovo32_Compute(0, start, len), Sovo32_ComputeSoftware(0, start, len)) << len;
   }
   munmap(map, span + page);
}

// A long payload checksummed in two pieces, cut around every edge of the
// three-chain rounds, gives the CRC of the whole.
TEST(Sovo32, ChainingLongInputOverEveryEdge)
{
   std::mt19937 rng(13);
   std::vector<uint8_t> data(131072 + 3);
   for (auto& b : data)
      b = static_cast<uint8_t>(rng());
   const uint32_t whole = Sovo32_ComputeSoftware(0, data.data(), data.size());
   for (size_t cut : {size_t(0), size_t(1), size_t(8), size_t(56), size_t(95), size_t(96), size_t(97), size_t(4096),
                      size_t(12287), size_t(12288), size_t(12289), size_t(65536), data.size() - 96, data.size() - 95,
                      data.size() - 1, data.size()}) {
      const uint32_t first = Sovo32_Compute(0, data.data(), cut);
      EXPECT_EQ(Sovo32_Compute(first, data.data() + cut, data.size() - cut), whole) << cut;
   }
}

TEST(Sovo32, DetectsSingleBitChange)
{
   std::vector<uint8_t> data(56, 0x5a);
   uint32_t before = Sovo32_Compute(0, data.data(), data.size());
   data[20] ^= 0x10;
   EXPECT_NE(Sovo32_Compute(0, data.data(), data.size()), before);
}

} // namespace

#include "platform/helpers/Sovo32.h"

#include <gtest/gtest.h>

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

TEST(Sovo32, DetectsSingleBitChange)
{
   std::vector<uint8_t> data(56, 0x5a);
   uint32_t before = Sovo32_Compute(0, data.data(), data.size());
   data[20] ^= 0x10;
   EXPECT_NE(Sovo32_Compute(0, data.data(), data.size()), before);
}

} // namespace

/*
 * Tests the FastLZ compressor and two decoders, tav_fastlz_decompress and Ipflzd_DecompressStream,
 * on the same blocks. Data flows from the generators through Compress into both decoders and is
 * compared with the input. The first decoder returns a length, with 0 for failure, and the second
 * returns a bool. Further tests damage, cut or relabel blocks and check that the decoders refuse
 * them or at least stay inside the output. Fixed seeds make the runs repeatable.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "shared/FastLz.h"
#include "shared/Ipflzd.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Random bytes hardly ever repeat, so these inputs exercise literal runs and the growth of the
// output.
Bytes RandomBytes(size_t n, uint32_t seed)
{
   std::mt19937 gen(seed);
   Bytes b(n);
   for (auto& x : b) {
      x = uint8_t(gen());
   }
   return b;
}

// Text-like data with many near and far repeats.
Bytes RepetitiveBytes(size_t n, uint32_t seed)
{
   std::mt19937 gen(seed);
   static const char* words[] = {"replica ",         "disk ",       "group ",   "instance ",
                                 "\0\0\0\0\0\0\0\0", "sector 512 ", "checksum", "ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ"};
   // The reserve below covers the final size, so appending never moves the bytes that the far copy
   // reads from.
   Bytes b;
   b.reserve(n);
   while (b.size() < n) {
      const char* w = words[gen() % 8];
      // The entry made of zero bytes has a strlen of 0; its real length, 8, is filled in here.
      // Without that the word would add nothing.
      size_t len = std::strlen(w) ? std::strlen(w) : 8;
      for (size_t i = 0; i < len && b.size() < n; ++i) {
         b.push_back(uint8_t(w[i]));
      }
      // The size condition keeps the modulus below positive, and the + 300 keeps the copy within
      // n. The source starts more than 10000 bytes back, since from is below size - 10000.
      if (gen() % 16 == 0 && b.size() > 20000 && b.size() + 300 < n) {
         // A long copy from far back exercises level 2's far references.
         size_t from = gen() % (b.size() - 10000);
         for (size_t i = 0; i < 300; ++i) {
            b.push_back(b[from + i]);
         }
      }
   }
   return b;
}

// Level 0 here stands for the entry point that picks the level from the length; other values are
// passed on as they are. The scratch area is a vector of pointers so that it is aligned for them.
Bytes Compress(int level, const Bytes& in)
{
   Bytes out(in.size() + in.size() / 20 + 66);
   std::vector<void*> scratch(size_t(tav_fastlz_scratch_size()) / sizeof(void*));
   int n = level == 0 ? tav_fastlz_compress_scratch(scratch.data(), in.data(), int(in.size()), out.data())
                      : tav_fastlz_compress_level_scratch(scratch.data(), level, in.data(), int(in.size()), out.data());
   EXPECT_GE(n, 0);
   out.resize(size_t(n));
   return out;
}

// Returns the decoded bytes, or an empty vector when the decoder gives 0. The extra byte after
// maxout is a guard that must keep its 0xEE.
Bytes Decompress(const Bytes& block, size_t maxout)
{
   Bytes out(maxout + 1, 0xEE);
   int n = tav_fastlz_decompress(block.data(), int(block.size()), out.data(), int(maxout));
   EXPECT_EQ(out[maxout], 0xEE) << "decoder wrote past its limit";
   out.resize(size_t(n));
   return out;
}

// The worked examples of the published level 1 block format: a literal run,
// a short match, a short match reaching back over its own output, and a
// long match.
TEST(FastLz, DecodesThePublishedLevelOneExamples)
{
   struct Case {
      Bytes block;
      std::string plain;
   };
   // Second block: 0x03 copies four literals, then 0x20 means length 1 + 2 = 3 and 0x02 means
   // distance 2 + 1 = 3, which gives "BCD". Third: length 2 + 2 = 4 at distance 1 repeats the "a".
   // Fourth: the length field is full at 7, so a byte is added, 7 + 1 + 2 = 10, at distance 2.
   const Case cases[] = {
      {{0x02, 0x41, 0x42, 0x43}, "ABC"},
      {{0x03, 0x41, 0x42, 0x43, 0x44, 0x20, 0x02}, "ABCDBCD"},
      {{0x00, 0x61, 0x40, 0x00}, "aaaaa"},
      {{0x01, 0x44, 0x45, 0xE0, 0x01, 0x01}, "DEDEDEDEDEDE"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.plain);
      EXPECT_EQ(Decompress(c.block, c.plain.size()), Bytes(c.plain.begin(), c.plain.end()));
      // The decoder's bound is the exact size: one byte less fails.
      EXPECT_TRUE(Decompress(c.block, c.plain.size() - 1).empty());
   }
   // Too short for a match, a block is its one literal run.
   EXPECT_EQ(Compress(1, Bytes{0x41, 0x42, 0x43}), (Bytes{0x02, 0x41, 0x42, 0x43}));
}

TEST(FastLz, SmallInputsAndLevels)
{
   Bytes out(100, 0);
   const uint8_t three[] = {'a', 'b', 'c'};
   // One control byte and three literals. The control byte holds the run length less one, hence
   // the 2 checked next.
   ASSERT_EQ(tav_fastlz_compress(three, 3, out.data()), 4);
   EXPECT_EQ(out[0], 2);
   EXPECT_EQ(std::memcmp(out.data() + 1, three, 3), 0);
   EXPECT_EQ(tav_fastlz_compress(three, 0, out.data()), 0);

   // The plain call refuses levels outside 1 and 2 with 0. The scratch variant refuses 0 as well
   // but accepts 3, as shown below.
   EXPECT_EQ(tav_fastlz_compress_level(3, three, 3, out.data()), 0);
   EXPECT_EQ(tav_fastlz_compress_level(0, three, 3, out.data()), 0);
   std::vector<void*> scratch(size_t(tav_fastlz_scratch_size()) / sizeof(void*));
   EXPECT_EQ(tav_fastlz_scratch_size(), 65536);
   EXPECT_EQ(tav_fastlz_compress_level_scratch(scratch.data(), 0, three, 3, out.data()), 0);

   Bytes data = RepetitiveBytes(5000, 1);
   Bytes l3(data.size() * 2);
   int n = tav_fastlz_compress_level_scratch(scratch.data(), 3, data.data(), int(data.size()), l3.data());
   ASSERT_GT(n, 0);
   // The top three bits of the first byte hold the level less one, so 1 means level 2.
   EXPECT_EQ(l3[0] >> 5, 1) << "levels above 2 compress with level 2";
   l3.resize(size_t(n));
   EXPECT_EQ(Decompress(l3, data.size()), data);
}

TEST(FastLz, LevelFollowsLengthAt64KiB)
{
   // One byte apart: 65535 is the last length compressed at level 1 and 65536 the first at level
   // 2.
   Bytes a = RepetitiveBytes(65535, 2);
   Bytes b = RepetitiveBytes(65536, 2);
   Bytes out(70000);
   ASSERT_GT(tav_fastlz_compress(a.data(), int(a.size()), out.data()), 0);
   EXPECT_EQ(out[0] >> 5, 0);
   ASSERT_GT(tav_fastlz_compress(b.data(), int(b.size()), out.data()), 0);
   EXPECT_EQ(out[0] >> 5, 1);
}

TEST(FastLz, RoundTripsAtBothLevels)
{
   struct Case {
      const char* name;
      Bytes data;
   };
   std::vector<Case> cases;
   // 31, 32 and 33 lie around the longest literal run, as a five-bit count less one reaches 32.
   // The sizes from 70000 up make the automatic choice pick level 2.
   for (size_t n : {1u, 4u, 5u, 16u, 31u, 32u, 33u, 100u, 4096u, 70000u, 300000u}) {
      cases.push_back({"random", RandomBytes(n, uint32_t(n))});
      cases.push_back({"repetitive", RepetitiveBytes(n, uint32_t(n) + 7)});
   }
   cases.push_back({"zeros", Bytes(1 << 20, 0)});
   cases.push_back({"one byte repeated", Bytes(100000, 'x')});
   Bytes period(200000);
   for (size_t i = 0; i < period.size(); ++i) {
      period[i] = uint8_t((i % 9000) * 7);
   }
   cases.push_back({"period 9000 (far references)", period});

   for (const auto& c : cases) {
      for (int level : {0, 1, 2}) {
         SCOPED_TRACE(std::string(c.name) + " size " + std::to_string(c.data.size()) + " level " +
                      std::to_string(level));
         Bytes block = Compress(level, c.data);
         // The same bound that Compress allocates, so exceeding it would mean a write past the
         // buffer.
         ASSERT_LE(block.size(), c.data.size() + c.data.size() / 20 + 66);
         EXPECT_EQ(Decompress(block, c.data.size()), c.data);
         // The second decoder gets the exact output size too, with no slack to hide a difference.
         Bytes out(c.data.size());
         EXPECT_TRUE(Ipflzd_DecompressStream(block.data(), block.size(), out.data(), out.size()));
         EXPECT_EQ(out, c.data);
      }
   }
   // Compressible data does shrink.
   EXPECT_LT(Compress(1, Bytes(65535, 0)).size(), 1000u);
   // Level 2 lengthens a match by up to 255 for each further byte, so 1048576 zeros need about
   // 4112 bytes, a little under the limit.
   EXPECT_LT(Compress(2, Bytes(1 << 20, 0)).size(), 5000u);
   EXPECT_LT(Compress(2, period).size(), 20000u);
}

TEST(FastLz, DecoderRefusesBadBlocks)
{
   Bytes data = RepetitiveBytes(20000, 3);
   for (int level : {1, 2}) {
      SCOPED_TRACE(level);
      Bytes block = Compress(level, data);
      // One byte too little room.
      EXPECT_EQ(tav_fastlz_decompress(block.data(), int(block.size()), Bytes(data.size()).data(), int(data.size() - 1)),
                0);
      // The second decoder must refuse the same shortage of one byte.
      Bytes out(data.size());
      EXPECT_FALSE(Ipflzd_DecompressStream(block.data(), block.size(), out.data(), data.size() - 1));

      // Level bits 2 in the first byte.
      Bytes foreign = block;
      // Only the level bits change; the low five keep the first literal count, so the refusal
      // comes from the level alone.
      foreign[0] = uint8_t((foreign[0] & 31) | (2 << 5));
      EXPECT_EQ(Decompress(foreign, data.size()).size(), 0u);
      EXPECT_FALSE(Ipflzd_DecompressStream(foreign.data(), foreign.size(), out.data(), out.size()));

      // Every truncation either fails or yields a strict prefix of the data,
      // never bytes that were not there; the service then refuses the size.
      for (size_t cut = 1; cut < block.size(); cut += 1 + cut / 8) {
         Bytes shortBlock(block.begin(), block.begin() + long(cut));
         Bytes got = Decompress(shortBlock, data.size());
         ASSERT_LT(got.size(), data.size());
         EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
      }
   }
   // A reference before the start of the output.
   const uint8_t before[] = {0x00, 'a', 0x20, 0x05};
   // One literal, then a match of length 3 at distance 6, when only one byte has been written.
   EXPECT_EQ(Decompress(Bytes(before, before + 4), 100).size(), 0u);
   Bytes out(100);
   EXPECT_FALSE(Ipflzd_DecompressStream(before, 4, out.data(), out.size()));
   // An empty block gives no output rather than reading a first byte that is not there.
   EXPECT_EQ(Decompress(Bytes(), 100).size(), 0u);
}

TEST(FastLz, CorruptBlocksNeverWriteOutOfBounds)
{
   Bytes data = RepetitiveBytes(30000, 4);
   std::mt19937 gen(99);
   for (int level : {1, 2}) {
      Bytes block = Compress(level, data);
      // Each round overwrites four random positions in a fresh copy, so damage does not build up.
      // A damaged block may still decode to something, so results are ignored and only the guard
      // bytes count.
      for (int round = 0; round < 300; ++round) {
         Bytes bad = block;
         for (int k = 0; k < 4; ++k) {
            bad[gen() % bad.size()] = uint8_t(gen());
         }
         Decompress(bad, data.size()); // checks the guard byte
         // Ipflzd_DecompressStream is called directly, so it needs a guard byte of its own.
         Bytes out(data.size() + 1, 0xEE);
         Ipflzd_DecompressStream(bad.data(), bad.size(), out.data(), data.size());
         EXPECT_EQ(out[data.size()], 0xEE);
      }
   }
}

} // namespace

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "shared/FastLz.h"
#include "shared/Ipflzd.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Compress(const Bytes& in, int level)
{
   Bytes out(in.size() + in.size() / 20 + 66);
   int n = tav_fastlz_compress_level(level, in.data(), int(in.size()), out.data());
   out.resize(size_t(n));
   return out;
}

Bytes Mixed(size_t n, uint32_t seed)
{
   // Runs of zeros between random stretches: the zeros make the output
   // overtake the unread input, the random parts keep the input long.
   std::mt19937 gen(seed);
   Bytes b;
   while (b.size() < n) {
      size_t run = 1 + gen() % 3000;
      bool zero = gen() % 2;
      for (size_t i = 0; i < run && b.size() < n; ++i) {
         b.push_back(zero ? 0 : uint8_t(gen() % 7));
      }
   }
   return b;
}

// Compressible first, incompressible after: the prefix's output grows ahead
// of the input read, which the literal overhead of the tail then takes back,
// so the output overtakes the unread input by about tail / 33 bytes.
Bytes ZerosThenRandom(size_t zeros, size_t tail, uint32_t seed)
{
   std::mt19937 gen(seed);
   Bytes b(zeros, 0);
   for (size_t i = 0; i < tail; ++i) {
      b.push_back(uint8_t(gen()));
   }
   return b;
}

struct InPlaceResult {
   bool ok = false;
   int calls = 0;
   Bytes out;
};

// The compression service's loop: start with 512 bytes of scratch, grow by
// twice the reported missing room.
InPlaceResult DecodeInPlace(const Bytes& block, size_t ulen, size_t firstScratch = 512)
{
   InPlaceResult r;
   Bytes buffer(std::max(block.size(), ulen) + 1, 0xEE);
   std::memcpy(buffer.data(), block.data(), block.size());
   Bytes scratch(firstScratch);
   Ipflzd_State state{};
   uint64_t scratchSize = firstScratch;
   for (;;) {
      ++r.calls;
      if (Ipflzd_DecompressStreamInPlace(buffer.data(), block.size(), ulen, scratch.data(), scratchSize, &state)) {
         r.ok = true;
         break;
      }
      if (state.missingRoom == 0 || r.calls > 1000) {
         break;
      }
      scratchSize += 2 * state.missingRoom;
      scratch.resize(scratchSize);
   }
   EXPECT_EQ(buffer.back(), 0xEE) << "in-place decoder wrote past the buffer";
   buffer.resize(ulen);
   r.out = buffer;
   return r;
}

TEST(Ipflzd, DecodesInPlaceLikeTheCopyingDecoder)
{
   std::vector<Bytes> inputs = {Mixed(100000, 1), Mixed(1 << 20, 2), Bytes(300000, 0), Mixed(5000, 3),
                                ZerosThenRandom(60000, 60000, 4)};
   std::mt19937 gen(5);
   Bytes random(70000);
   for (auto& x : random) {
      x = uint8_t(gen());
   }
   inputs.push_back(random);
   for (const Bytes& data : inputs) {
      for (int level : {1, 2}) {
         SCOPED_TRACE(testing::Message() << "size " << data.size() << " level " << level);
         Bytes block = Compress(data, level);
         InPlaceResult r = DecodeInPlace(block, data.size());
         ASSERT_TRUE(r.ok);
         EXPECT_EQ(r.out, data);
      }
   }
}

TEST(Ipflzd, StopsForRoomAndResumes)
{
   Bytes data = ZerosThenRandom(100000, 100000, 7);
   Bytes block = Compress(data, 2);
   ASSERT_GT(block.size(), 512u);
   InPlaceResult r = DecodeInPlace(block, data.size());
   ASSERT_TRUE(r.ok);
   EXPECT_GT(r.calls, 1) << "expected at least one stop for room";
   EXPECT_EQ(r.out, data);

   // Tiny scratch sizes force many rounds and instructions split between the
   // moved head and the scratch.
   for (size_t first : {1u, 3u, 17u}) {
      InPlaceResult t = DecodeInPlace(block, data.size(), first);
      ASSERT_TRUE(t.ok) << first;
      EXPECT_EQ(t.out, data);
   }
}

TEST(Ipflzd, SmallBlockOrLargeScratchDecodesInOneCall)
{
   Bytes data(20000, 'q');
   Bytes block = Compress(data, 1);
   ASSERT_LE(block.size(), 512u);
   InPlaceResult r = DecodeInPlace(block, data.size());
   EXPECT_TRUE(r.ok);
   EXPECT_EQ(r.calls, 1);
   EXPECT_EQ(r.out, data);

   Bytes big = Mixed(100000, 9);
   Bytes bigBlock = Compress(big, 2);
   InPlaceResult whole = DecodeInPlace(bigBlock, big.size(), bigBlock.size());
   EXPECT_TRUE(whole.ok);
   EXPECT_EQ(whole.calls, 1);
   EXPECT_EQ(whole.out, big);
}

TEST(Ipflzd, ResumeWithoutMoreScratchChangesNothing)
{
   Bytes data = ZerosThenRandom(100000, 100000, 11);
   Bytes block = Compress(data, 2);
   Bytes buffer(std::max(block.size(), data.size()));
   std::memcpy(buffer.data(), block.data(), block.size());
   Bytes scratch(4096);
   Ipflzd_State state{};
   ASSERT_FALSE(Ipflzd_DecompressStreamInPlace(buffer.data(), block.size(), data.size(), scratch.data(), 64, &state));
   ASSERT_GT(state.missingRoom, 0u);
   Ipflzd_State before = state;
   EXPECT_FALSE(Ipflzd_DecompressStreamInPlace(buffer.data(), block.size(), data.size(), scratch.data(), 64, &state));
   EXPECT_EQ(std::memcmp(&before, &state, sizeof state), 0);
   EXPECT_EQ(state.scratchUsed, 64u);
   EXPECT_EQ(state.streamLevel, 2);
}

TEST(Ipflzd, ShortOverlongAndCorruptStreamsFail)
{
   Bytes data = Mixed(50000, 13);
   for (int level : {1, 2}) {
      SCOPED_TRACE(level);
      Bytes block = Compress(data, level);
      // Expecting more bytes than the stream holds: the tail would be stale.
      InPlaceResult longer = DecodeInPlace(block, data.size() + 10);
      EXPECT_FALSE(longer.ok);
      // Expecting fewer bytes than the stream holds.
      InPlaceResult shorter = DecodeInPlace(block, data.size() - 1);
      EXPECT_FALSE(shorter.ok);
      // Truncated streams, even when cut at an instruction boundary.
      for (size_t cut : {block.size() - 1, block.size() / 2, size_t(1)}) {
         Bytes t(block.begin(), block.begin() + long(cut));
         EXPECT_FALSE(DecodeInPlace(t, data.size()).ok) << cut;
      }
      Bytes foreign = block;
      foreign[0] = uint8_t((foreign[0] & 31) | (3 << 5));
      EXPECT_FALSE(DecodeInPlace(foreign, data.size()).ok);
   }
   std::mt19937 gen(17);
   Bytes block = Compress(data, 2);
   for (int round = 0; round < 200; ++round) {
      Bytes bad = block;
      bad[1 + gen() % (bad.size() - 1)] ^= uint8_t(1 + gen() % 255);
      InPlaceResult r = DecodeInPlace(bad, data.size()); // checks the guard byte
      if (r.ok) {
         // A flipped literal byte still decodes to the right size.
         EXPECT_EQ(r.out.size(), data.size());
      }
   }
}

} // namespace

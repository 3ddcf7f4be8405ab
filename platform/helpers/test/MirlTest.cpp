#include "platform/helpers/Mirl.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using VecPtr = std::unique_ptr<Mirl_Vector, decltype(&Mirl_Free)>;
VecPtr Make(uint64_t bits) { return VecPtr(Mirl_Alloc(bits), &Mirl_Free); }

struct BitRun {
   uint64_t start, len;
   bool operator==(const BitRun&) const = default;
};

std::vector<BitRun> Runs(const Mirl_Vector* v, int value)
{
   std::vector<BitRun> out;
   uint64_t pos = 0, s, l;
   while (Mirl_NextExtent64(v, pos, value, &s, &l)) {
      out.push_back({s, l});
      pos = s + l;
   }
   return out;
}

TEST(Mirl, NextExtentEdgeCases)
{
   auto v = Make(200);
   ASSERT_TRUE(v);
   uint64_t s = 99, l = 99;
   EXPECT_FALSE(Mirl_NextExtent64(v.get(), 0, 1, &s, &l)) << "empty vector has no set run";
   EXPECT_EQ(s, 99u);
   EXPECT_EQ(l, 99u);

   Mirl_SetExtentFast(v.get(), 60, 10);   // crosses a word boundary
   Mirl_SetExtentFast(v.get(), 128, 64);  // exactly one whole word
   Mirl_SetExtentFast(v.get(), 195, 100); // clipped at the end
   EXPECT_EQ(Runs(v.get(), 1), (std::vector<BitRun>{{60, 10}, {128, 64}, {195, 5}}));
   EXPECT_EQ(Runs(v.get(), 0), (std::vector<BitRun>{{0, 60}, {70, 58}, {192, 3}}));

   // A run containing pos is reported from pos.
   ASSERT_TRUE(Mirl_NextExtent64(v.get(), 65, 1, &s, &l));
   EXPECT_EQ(s, 65u);
   EXPECT_EQ(l, 5u);
   // At the last bit, inside a run that ends the vector.
   ASSERT_TRUE(Mirl_NextExtent64(v.get(), 199, 1, &s, &l));
   EXPECT_EQ(s, 199u);
   EXPECT_EQ(l, 1u);
   // At or past the end there is nothing.
   EXPECT_FALSE(Mirl_NextExtent64(v.get(), 200, 1, &s, &l));
   EXPECT_FALSE(Mirl_NextExtent64(v.get(), 1000, 0, &s, &l));
   // No zero run after the final set run.
   EXPECT_FALSE(Mirl_NextExtent64(v.get(), 196, 0, &s, &l));

   uint64_t p = 0;
   ASSERT_TRUE(Mirl_NextBit64(v.get(), 70, &p));
   EXPECT_EQ(p, 128u);
   EXPECT_FALSE(Mirl_NextBit64(v.get(), 200, &p));
   EXPECT_EQ(Mirl_Count(v.get()), 10u + 64u + 5u);
}

TEST(Mirl, LengthNotMultipleOfWordKeepsTailClear)
{
   auto v = Make(70);
   Mirl_SetExtent(v.get(), 0, 1000, 1);
   EXPECT_EQ(Mirl_Count(v.get()), 70u);
   EXPECT_EQ(Mirl_StorageBytes(v.get()), 16u);
   auto* bytes = static_cast<uint8_t*>(Mirl_Storage(v.get()));
   EXPECT_EQ(bytes[7], 0xff);
   EXPECT_EQ(bytes[8], 0x3f) << "bits past the length stay 0 in storage";
   EXPECT_EQ(bytes[9], 0x00);
   Mirl_SetExtent(v.get(), 3, 64, 0);
   EXPECT_EQ(Runs(v.get(), 1), (std::vector<BitRun>{{0, 3}, {67, 3}}));
}

TEST(Mirl, ByteLayoutIsLsbFirst)
{
   auto v = Make(24);
   Mirl_Set(v.get(), 0);
   Mirl_Set(v.get(), 9);
   Mirl_Set(v.get(), 23);
   auto* bytes = static_cast<uint8_t*>(Mirl_Storage(v.get()));
   EXPECT_EQ(bytes[0], 0x01);
   EXPECT_EQ(bytes[1], 0x02);
   EXPECT_EQ(bytes[2], 0x80);
   EXPECT_TRUE(Mirl_Test(v.get(), 9));
   Mirl_Clear(v.get(), 9);
   EXPECT_FALSE(Mirl_Test(v.get(), 9));
}

TEST(Mirl, MergeOrsOverShorterLength)
{
   auto dst = Make(100), src = Make(67);
   Mirl_SetExtentFast(dst.get(), 0, 2);
   Mirl_SetExtentFast(src.get(), 1, 66);
   Mirl_Merge(dst.get(), src.get());
   EXPECT_EQ(Runs(dst.get(), 1), (std::vector<BitRun>{{0, 67}}));
   auto big = Make(200);
   Mirl_SetExtent(big.get(), 0, 200, 1);
   Mirl_Merge(src.get(), big.get());
   EXPECT_EQ(Mirl_Count(src.get()), 67u);
}

TEST(Mirl, ZeroLengthVector)
{
   auto v = Make(0);
   ASSERT_TRUE(v);
   uint64_t s, l;
   EXPECT_FALSE(Mirl_NextExtent64(v.get(), 0, 0, &s, &l));
   Mirl_SetExtentFast(v.get(), 0, 5);
   EXPECT_EQ(Mirl_Count(v.get()), 0u);
}

} // namespace

#include "shared/MirlSlice.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>
#include <vector>

namespace {

using TavShared::MirlVectorPtr;

MirlVectorPtr Vector(uint64_t bits, const std::vector<std::pair<uint64_t, uint64_t>>& runs)
{
   MirlVectorPtr v(Mirl_Alloc(bits));
   for (auto [s, n] : runs) {
      Mirl_SetExtentFast(v.get(), s, n);
   }
   return v;
}

std::set<uint64_t> SetBits(const MirlVectorPtr& v)
{
   std::set<uint64_t> out;
   for (uint64_t i = 0; i < v->numBits; ++i) {
      if (Mirl_Test(v.get(), i)) {
         out.insert(i);
      }
   }
   return out;
}

TEST(MirlSlice, Windows)
{
   struct Case {
      uint64_t start, count;
      std::set<uint64_t> expected;
   };
   // Source: bits 10-11, 20-21 and 28-35 of 40.
   const std::vector<Case> cases = {
      {0, 30, {10, 11, 20, 21, 28, 29}}, // run crossing the window's end is cut
      {11, 10, {0, 9}},                  // run starting before the window
      {29, 20, {0, 1, 2, 3, 4, 5, 6}},   // window past the source's end
      {0, 0, {}},                        // empty window
      {40, 8, {}},                       // start at the source's end
      {12, 8, {}},                       // window between runs
      {21, 1, {0}},                      // one bit
   };
   MirlVectorPtr src = Vector(40, {{10, 2}, {20, 2}, {28, 8}});
   for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.start << "+" << c.count);
      MirlVectorPtr dst = Vector(64, {{0, 64}}); // old content must go
      TavShared::Mirl_Slice(src, c.start, c.count, dst);
      EXPECT_EQ(SetBits(dst), c.expected);
   }
}

TEST(MirlSlice, LongRunsAcrossWords)
{
   MirlVectorPtr src = Vector(10000, {{100, 5000}, {7000, 1}});
   MirlVectorPtr dst(Mirl_Alloc(4000));
   TavShared::Mirl_Slice(src, 3000, 4000, dst);
   EXPECT_EQ(Mirl_Count(dst.get()), 2100u); // bit 7000 lies just past the window
   EXPECT_TRUE(Mirl_Test(dst.get(), 0));
   EXPECT_TRUE(Mirl_Test(dst.get(), 2099));
   EXPECT_FALSE(Mirl_Test(dst.get(), 2100));
   EXPECT_FALSE(Mirl_Test(dst.get(), 3999));
}

} // namespace

// Update buffers: their text forms and what Reset hands back.
#include "server/storage/UpdateBuffer.h"

#include <gtest/gtest.h>

using namespace TavServer;

namespace {

TEST(UpdateBuffer, TextForms)
{
   uint8_t data[512] = {};
   Tav_DiskUUID disk{};
   std::string("disk-7").copy(disk.id, 63);
   UpdateBuffer plain(data, 4096, 100, 512, 1, {});
   EXPECT_EQ(plain.ToString(), "[off 4096 len 512]");
   DiskUpdateBuffer noFeature(&disk, data, 0, 512, 512, 1, {});
   EXPECT_EQ(noFeature.ToString(), "[off 0 len 512 prevD 18446744073709551615 DiskID disk-7]");
   DiskUpdateBuffer withValue(&disk, data, 512, 512, 512, 1, {}, 9);
   EXPECT_EQ(withValue.ToString(), "[off 512 len 512 prevD 9 DiskID disk-7]");
   FileUpdateBuffer file(data, 10, 20, 3, 2, "vm.nvram", true);
   EXPECT_EQ(file.ToString(), "[off 10 len 20 seq 3 type 2 id 'vm.nvram' EOF 1]");
   EXPECT_EQ(plain.GetWireLength(), 100u);
}

TEST(UpdateBuffer, ResetRunsTheReleaseActionOncePerResetAndForgetsTheData)
{
   uint8_t data[512] = {};
   Tav_DiskUUID disk{};
   DiskUpdateBuffer kept(&disk, data, 0, 512, 512, 1, {});
   kept.SetInFlight(true);
   kept.Reset();
   EXPECT_FALSE(kept.IsInFlight());
   EXPECT_EQ(kept.GetData(), data);
   EXPECT_EQ(kept.Disk(), &disk);

   int released = 0;
   DiskUpdateBuffer pooled(&disk, data, 0, 512, 512, 1, [&] { ++released; });
   pooled.Reset();
   EXPECT_EQ(released, 1);
   EXPECT_EQ(pooled.GetData(), nullptr);
   EXPECT_EQ(pooled.Disk(), nullptr);
   pooled.Reset();
   EXPECT_EQ(released, 2);
}

TEST(UpdateBuffer, DestructionRunsTheCarvedRecordsCleanUpNewestFirst)
{
   static std::vector<int> order;
   order.clear();
   {
      UpdateBuffer b;
      int* first = static_cast<int*>(b.Carve(sizeof(int), [](void* p) { order.push_back(*static_cast<int*>(p)); }));
      int* second = static_cast<int*>(b.Carve(sizeof(int), [](void* p) { order.push_back(*static_cast<int*>(p)); }));
      ASSERT_TRUE(first && second);
      *first = 1;
      *second = 2;
      EXPECT_EQ(b.Carve(UpdateBuffer::kAreaSize, nullptr), nullptr); // no room: nothing changes
   }
   EXPECT_EQ(order, (std::vector<int>{2, 1}));
}

} // namespace

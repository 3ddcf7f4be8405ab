#include "server/storage/DiskSpaceTracker.h"

#include <cstring>
#include <future>
#include <mutex>

#include "tests/support/GroupDbTestEnv.h"
#include "tests/support/StorageTestEnv.h"
#include "tests/support/TavTestSupport.h"

namespace TavServer {
namespace {

Tav_DiskUUID DiskId(const char* text)
{
   Tav_DiskUUID d{};
   std::strncpy(d.id, text, sizeof d.id - 1);
   return d;
}

// A group that has no database: the tracker stays at "unknown".
TEST(DiskSpaceTrackerTest, UnknownUsageOnlyAccumulatesPendingBytes)
{
   Tav_UUID group{};
   const Tav_DiskUUID disk = DiskId("tracker-disk-1");
   int calls = 0;
   auto t = DiskSpaceTracker::Create(group, disk, [&] { ++calls; });
   ASSERT_TRUE(t);
   EXPECT_EQ(TrackerQueue::Get().Find(disk).get(), t.get());
   EXPECT_EQ(t->AddPendingBytes(3ull << 30), 3ull << 30);
   EXPECT_EQ(t->GetSpaceUsed(), 0u);
   t->RefreshUsage(); // no row to measure from: nothing changes
   EXPECT_EQ(t->GetSpaceUsed(), 0u);
   // A second tracker of the same disk replaces the first.
   auto t2 = DiskSpaceTracker::Create(group, disk, nullptr);
   EXPECT_EQ(TrackerQueue::Get().Find(disk).get(), t2.get());
   t2->Unregister();
   EXPECT_FALSE(TrackerQueue::Get().Find(disk));
   EXPECT_EQ(calls, 0);
}

// A disk of a group database whose files cannot be measured: the first
// measurement stores 1024 bytes; written bytes are merged from then on.
class DiskSpaceTrackerDbTest : public StorageTest::GroupDbTest {
protected:
   void SetUp() override
   {
      DbTest::SetUp();
      MakeGroup("track");
      ASSERT_OK(db.AddDisk(g, d, dir.Join("gone.zimg"), "", false, 1, false, std::nullopt));
   }
   int64_t RowSpaceUsed() { return Row().spaceUsed; }
};

TEST_F(DiskSpaceTrackerDbTest, ZeroMeasuredIsStoredAs1024AndWritesAreMerged)
{
   std::mutex m;
   std::vector<std::promise<void>> calls(2);
   size_t n = 0;
   auto t = DiskSpaceTracker::Create(g, d, [&] {
      std::lock_guard<std::mutex> lk(m);
      if (n < calls.size())
         calls[n++].set_value();
   });
   calls[0].get_future().wait();
   EXPECT_EQ(t->GetSpaceUsed(), 1024u);
   EXPECT_EQ(RowSpaceUsed(), 1024);

   EXPECT_EQ(t->AddPendingBytes(1u << 30), 1u << 30);
   EXPECT_EQ(t->GetSpaceUsed(), 1024u + (1u << 30));
   t->ScheduleDbUpdate();
   calls[1].get_future().wait();
   EXPECT_EQ(RowSpaceUsed(), 1024 + (1 << 30));
   EXPECT_EQ(t->pendingBytes.load(), 0u);
   t->Unregister();
}

} // namespace
} // namespace TavServer

#include "server/storage/DiskSpaceTracker.h"

#include <cstring>

#include "server/storage/test/StorageTestEnv.h"

namespace TavServer {
namespace {

Tav_DiskUUID DiskId(const char* text) {
  Tav_DiskUUID d{};
  std::strncpy(d.id, text, sizeof d.id - 1);
  return d;
}

// A group that has no database: the tracker stays at "unknown".
TEST(DiskSpaceTrackerTest, UnknownUsageOnlyAccumulatesPendingBytes) {
  Tav_UUID group{};
  const Tav_DiskUUID disk = DiskId("tracker-disk-1");
  int calls = 0;
  auto t = DiskSpaceTracker::Create(group, disk, [&] { ++calls; });
  ASSERT_TRUE(t);
  EXPECT_EQ(TrackerQueue::Get().Find(disk).get(), t.get());
  EXPECT_EQ(t->AddPendingBytes(3ull << 30), 3ull << 30);
  EXPECT_EQ(t->GetSpaceUsed(), 0u);
  t->RefreshUsage();  // no row to measure from: nothing changes
  EXPECT_EQ(t->GetSpaceUsed(), 0u);
  // A second tracker of the same disk replaces the first.
  auto t2 = DiskSpaceTracker::Create(group, disk, nullptr);
  EXPECT_EQ(TrackerQueue::Get().Find(disk).get(), t2.get());
  t2->Unregister();
  EXPECT_FALSE(TrackerQueue::Get().Find(disk));
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace TavServer

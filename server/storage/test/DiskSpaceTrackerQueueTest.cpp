// The measurement queue runs each measurement inside an operation of its
// own, so that what a measurement logs and asks of the database is told
// apart from the caller's work.
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <string>

#include "server/core/OpIdUtil.h"
#include "server/storage/DiskSpaceTracker.h"

namespace TavServer {
namespace {

class RecordingTracker : public DiskSpaceTracker {
public:
   void Refresh() override {}
   void Unregister() override {}
   uint64_t GetSpaceUsed() override { return 0; }
   void CheckAndFireUsageUpdate() override {}
   void ScheduleDbUpdate() override {}
   void RefreshUsage() override { opId.set_value(GetLogContextOpId()); }

   std::promise<std::string> opId;
};

TEST(DiskSpaceTrackerQueueTest, MeasurementsRunInAFreshOperation)
{
   Tav_DiskUUID disk{};
   std::strncpy(disk.id, "queue-opid-disk", sizeof disk.id - 1);
   Kernix::Ref<RecordingTracker> t(new RecordingTracker());
   auto measured = t->opId.get_future();
   TrackerQueue::Get().Register(disk, Kernix::Ref<DiskSpaceTracker>(t.get()));
   TrackerQueue::Get().Refresh(disk);
   const std::string id = measured.get();
   EXPECT_EQ(id.rfind("tv-", 0), 0u) << id;
   EXPECT_GT(id.size(), 3u);
   TrackerQueue::Get().Unregister(disk);
}

} // namespace
} // namespace TavServer

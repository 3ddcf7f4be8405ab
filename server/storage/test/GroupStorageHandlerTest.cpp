// The group storage handler against a real group database.
#include "server/storage/GroupStorageHandler.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "server/storage/DiskSpaceTracker.h"
#include "tests/support/GroupDbTestEnv.h"
#include "tests/support/TavTestSupport.h"

using namespace TavServer;

namespace {

// Runs the group storage handler over a real database with one disk row, while a hook answers the
// host requirement with 5 and counts how often it is asked. The tests hand the row to CreateDisk
// and look at what comes of it: the disk object, the requirement stored in the row and the tracker
// queue. Hook and queue are shared by the whole process, so TearDown resets both.
class GroupStorageHandlerTest : public StorageTest::GroupDbTest {
protected:
   void SetUp() override
   {
      // Calls DbTest's SetUp directly, passing over GroupDbTest's, because the group is made here
      // under its own name.
      DbTest::SetUp();
      MakeGroup("gsh");
      ASSERT_OK(db.AddDisk(g, d, dir.Join("base.zimg"), "cid", false, 1, false, std::nullopt));
      handler = Kernix::Ref<GroupStorageHandler>(new GroupStorageHandler(g));
      StorageManagerHooks hooks;
      hooks.getDiskHostRequirement = [this](const Path& p, bool, uint32_t& req) {
         ++asked;
         askedPath = p.FullPath();
         req = 5;
         return TavError::NONE;
      };
      StorageManagerHooks::Install(hooks);
   }
   void TearDown() override
   {
      // The installed hook captures this fixture and must be replaced before the fixture goes.
      StorageManagerHooks::Install(StorageManagerHooks());
      TrackerQueue::Get().Unregister(d);
      // The state is reached through the handler, so it is released before the handler is dropped.
      handler->GetGroupState()->Release();
      handler = nullptr;
      GroupDbTest::TearDown();
   }

   Kernix::Ref<GroupStorageHandler> handler;
   int asked = 0;
   std::string askedPath;
};

TEST_F(GroupStorageHandlerTest, UnknownHostRequirementIsAskedOnceAndStored)
{
   Kernix::Ref<TargetDisk> disk;
   ASSERT_OK(handler->CreateDisk(Row(), disk));
   ASSERT_TRUE(disk);
   EXPECT_EQ(disk->GetPath().FullPath(), dir.Join("base.zimg").FullPath());
   EXPECT_EQ(asked, 1);
   EXPECT_EQ(askedPath, dir.Join("base.zimg").FullPath());
   EXPECT_EQ(Row().diskType, 5);

   // Row() now carries the stored 5, which spares the second question.
   ASSERT_OK(handler->CreateDisk(Row(), disk)); // known now: not asked again
   EXPECT_EQ(asked, 1);
}

TEST_F(GroupStorageHandlerTest, AReplicaDiskLeavesItsTrackerToTheReplicatedDiskObject)
{
   // The replicated-disk object registers the tracker and unregisters it
   // when the disk goes: a replica disk made without one leaves none behind.
   Kernix::Ref<TargetDisk> disk;
   ASSERT_OK(handler->CreateDisk(Row(), disk));
   EXPECT_FALSE(TrackerQueue::Get().Find(d));

   auto tracker = DiskSpaceTracker::Create(g, d, DiskSpaceTracker::UsageCallback());
   ASSERT_OK(handler->CreateDisk(Row(), disk));
   EXPECT_EQ(TrackerQueue::Get().Find(d).get(), tracker.get());
   tracker->Unregister();
   EXPECT_FALSE(TrackerQueue::Get().Find(d));
}

TEST_F(GroupStorageHandlerTest, MissingInstanceRowCreatesNoDisk)
{
   DbDiskInfo row = Row();
   // No instance has this key, so CreateDisk fails before it comes to ask the host.
   row.currentInstanceKey = DbKey(987654);
   Kernix::Ref<TargetDisk> disk;
   TavError err = handler->CreateDisk(row, disk);
   ASSERT_ERR(err);
   EXPECT_FALSE(disk);
   EXPECT_NE(err.Summarize().find("Getting base instance information (diskID=" + ToString(d) + ")"), std::string::npos);
   EXPECT_EQ(asked, 0);
}

TEST(GroupStorageHandlerText, HostRequirementNames)
{
   // The value is a set of bits: 5 is 4 + 1 and gives two names, 2 gives one, and 0 reads as
   // unknown.
   EXPECT_EQ(GroupStorageHandler::HostRequirementText(0), "(UNKNOWN)");
   EXPECT_EQ(GroupStorageHandler::HostRequirementText(5), "(basic,copyonwrite-snapshots)");
   EXPECT_EQ(GroupStorageHandler::HostRequirementText(2), "(over-64TB)");
}

} // namespace

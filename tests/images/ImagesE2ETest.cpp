// Group images through tavd-bin: a source sends two instances with their
// configuration file; a test-bubble image of the older one and then a
// failover image of the newest read back their instance's data, writes to
// the test bubble never reach the replica, and reverting each image leaves
// the group as it was, ready for the next image.
#include "tests/support/ImagesE2EFixture.h"

namespace {

TEST_F(ImagesE2E, TestBubbleThenFailoverImageReadTheirInstanceAndRevertCleanly)
{
   using State = Tav::Replica::TaskInfo::State;
   const int port = FreeLocalPort();
   auto tavd = Start(port);
   {
      Client c(port);
      const uint64_t sid = c.Session();
      uint32_t cmd = 10;
      SendInstance(c, sid, cmd, "pit1", 1);
      SendInstance(c, sid, cmd, "pit2", 2);
   }
   ASSERT_TRUE(tavd->WaitForLog("\"eventID\":\"instanceComplete\"")) << tavd->Stderr();
   // The database lists pit2 a little before the group object does, and the
   // image is made from the group object's list.
   WaitForNewest("pit2");

   // Without a retention policy only the newest instance stays. A test
   // bubble of it, in a directory of its own.
   auto info = WaitTask(_client.Call<Tav::Replica::ReplicationGroup>(
      kMoId, "createTestBubbleImage",
      {Zulat::Box::Of(std::string("pit2")), Zulat::Box::Of(false), Locations("tb"), Zulat::Box::Of(false),
       Zulat::Box::Of(false), nullptr}));
   ASSERT_TRUE(info);
   ASSERT_EQ(info->state, State::success) << Zulat::FormatObject(info->error.get(), 0) << tavd->Stderr();
   auto image = ActiveInfo();
   ASSERT_TRUE(image);
   EXPECT_EQ(image->instanceId, "pit2");
   EXPECT_TRUE(image->testBubble);
   EXPECT_EQ(_sim->CountCalls("MakeDirectory"), 1u) << "the host agent made the test bubble's folder";
   const std::string tbDisk = ImageDiskPath(*image);
   EXPECT_EQ(tbDisk, _host.Path("/kvol/volumes/ds1/tb/tavimagedisk.disk-a.zimg"));
   EXPECT_EQ(ReadDiskFile(tbDisk, 0, 4096), Pattern(4096, 2));
   // The test run writes to its disk; the replica does not see it.
   WriteDiskFile(tbDisk, 0, Pattern(4096, 9));
   EXPECT_EQ(ReadDiskFile(tbDisk, 0, 4096), Pattern(4096, 9));
   EXPECT_EQ(_group->ReadDisk("disk-a", 0, 4096), Pattern(4096, 2));
   EXPECT_NE(ReadText(_host.Path("/kvol/volumes/ds1/tb/vm.qcf")).find(tbDisk), std::string::npos);

   // A second image while this one stands is refused.
   std::filesystem::create_directories(_host.Path("/kvol/volumes/ds1/fo"));
   auto refused = WaitTask(_client.Call<Tav::Replica::ReplicationGroup>(
      kMoId, "createFailoverImage",
      {nullptr, Zulat::Box::Of(false), Locations("fo"), Zulat::Box::Of(false), Zulat::Box::Of(false), nullptr}));
   ASSERT_TRUE(refused);
   EXPECT_EQ(refused->state, State::error);

   auto reverted = Revert(*image);
   ASSERT_TRUE(reverted);
   ASSERT_EQ(reverted->state, State::success) << tavd->Stderr();
   EXPECT_FALSE(ActiveInfo());
   // Its disk goes at once; the directory's own removal follows through
   // the host agent.
   for (int i = 0; i < 100 && std::filesystem::exists(tbDisk); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
   EXPECT_FALSE(std::filesystem::exists(tbDisk));
   EXPECT_EQ(_group->ReadDisk("disk-a", 0, 4096), Pattern(4096, 2));

   // A failover image of the newest instance runs on the replica's own disk.
   info = WaitTask(_client.Call<Tav::Replica::ReplicationGroup>(
      kMoId, "createFailoverImage",
      {nullptr, Zulat::Box::Of(false), Locations("fo"), Zulat::Box::Of(false), Zulat::Box::Of(false), nullptr}));
   ASSERT_TRUE(info);
   ASSERT_EQ(info->state, State::success) << tavd->Stderr();
   image = ActiveInfo();
   ASSERT_TRUE(image);
   EXPECT_EQ(image->instanceId, "pit2");
   EXPECT_FALSE(image->testBubble);
   EXPECT_EQ(ReadDiskFile(ImageDiskPath(*image), 0, 4096), Pattern(4096, 2));
   EXPECT_NE(ReadText(_host.Path("/kvol/volumes/ds1/fo/vm.qcf")).find(ImageDiskPath(*image)), std::string::npos);
   reverted = Revert(*image);
   ASSERT_TRUE(reverted);
   ASSERT_EQ(reverted->state, State::success) << tavd->Stderr();
   EXPECT_FALSE(ActiveInfo());
   EXPECT_EQ(_group->ReadDisk("disk-a", 0, 4096), Pattern(4096, 2));

   tavd->Signal(SIGTERM);
   auto status = tavd->Wait();
   ASSERT_TRUE(status.has_value());
   EXPECT_EQ(status->code, 0) << tavd->Stderr();
}

} // namespace

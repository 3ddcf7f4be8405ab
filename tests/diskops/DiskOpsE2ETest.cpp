// tavd-bin writing a group's replica disk for one delta session: the disk's
// space used reaches its database row, its open is logged as an event, and
// with --fake-diskops the updates are answered without reaching the disk.
#include "tests/support/WireSessionClient.h"
#include "tests/support/TavdProcess.h"
#include "tests/support/TempGroup.h"
#include "tests/support/TestManagementService.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <thread>

#include "tests/support/WireFrames.h"

using namespace TavTest;
using namespace WireTest;

namespace {

const char* kGroup = "diskops-group-1";
constexpr uint64_t kDiskSize = 8 << 20;

class DiskOpsE2E : public ::testing::Test {
protected:
   DiskOpsE2E()
      : group(host, "ds1", kGroup, {{"disk-a", kDiskSize}})
   {
      host.SetConfig("tavd/datapathTunnelEnabled", "false");
      host.SetConfig("log/level", "verbose");
   }

   // A session writing 16 updates of 8 KiB into disk-a, sealed as one
   // instance; every answer must be a success.
   void WriteOneInstance(int port)
   {
      WireSessionClient c(port, kGroup, 20);
      const uint64_t sid = c.Session();
      ASSERT_NE(sid, 0u);
      c.Send(Frame(TAV_WIRE_PROTOCOL_REPLICA_START, 2, sid, ReplicaStartBody("hourly", 1, {"disk-a"})));
      auto start = c.Read();
      ASSERT_EQ(start.header.code, 0u) << start.Message();
      for (uint32_t i = 0; i < 16; ++i) {
         c.Send(Frame(TAV_WIRE_PROTOCOL_REPLICA_UPDATE, 100 + i, sid,
                      UpdateBody("disk-a", uint64_t{i} * 8192, Pattern(8192, uint8_t(i + 1)), i % 2 == 1)));
         auto r = c.Read();
         EXPECT_EQ(r.header.code, 0u) << r.Message();
      }
      c.Send(Frame(TAV_WIRE_PROTOCOL_REPLICA_SNAPSHOT, 3, sid, SnapshotBody("disk-a")));
      auto snap = c.Read();
      EXPECT_EQ(snap.header.code, 0u) << snap.Message();
   }

   TempHostLayout host;
   TestManagementService mgmt{host};
   TempGroup group;
};

TEST_F(DiskOpsE2E, TheReplicaDiskKeepsItsSpaceUsedAndPostsItsOpen)
{
   ASSERT_EQ(group.DiskRow("disk-a").spaceUsed, 0);
   const int port = FreeLocalPort();
   TavdProcess tavd(host, {"--mdvport", std::to_string(port)});
   ASSERT_TRUE(tavd.WaitForLog("Start-up complete.")) << tavd.Stderr();
   ASSERT_EQ(mgmt.Serve(tavd, group), "") << tavd.Stderr();
   WriteOneInstance(port);
   EXPECT_TRUE(tavd.WaitForLog("TavEvent: {\"diskID\":\"disk-a\",\"eventID\":\"diskOpen\"")) << tavd.Stderr();
   // Measured in the background once the disk is first built.
   auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
   while (group.DiskRow("disk-a").spaceUsed == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
   }
   EXPECT_GT(group.DiskRow("disk-a").spaceUsed, 0);
   ExpectCleanStop(tavd);
   EXPECT_EQ(group.ReadDisk("disk-a", 8192, 8192), Pattern(8192, 2));
}

TEST_F(DiskOpsE2E, FakeDiskOpsAnswerUpdatesWithoutWritingTheReplica)
{
   const int port = FreeLocalPort();
   TavdProcess tavd(host, {"--mdvport", std::to_string(port), "--fake-diskops"});
   ASSERT_TRUE(tavd.WaitForLog("Start-up complete.")) << tavd.Stderr();
   ASSERT_EQ(mgmt.Serve(tavd, group), "") << tavd.Stderr();
   EXPECT_NE(tavd.Stderr().find("WARNING: faking disk operations.\n"), std::string::npos);
   WriteOneInstance(port);
   ExpectCleanStop(tavd);
   EXPECT_EQ(group.ReadDisk("disk-a", 0, 16 * 8192), std::vector<uint8_t>(16 * 8192, 0));
}

} // namespace

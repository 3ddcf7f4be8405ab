// The durable host id as owner: a server stamps the groups it loads with its
// machine's id, in the mapping database and in the group's own database,
// loads them again by itself at its next start, and a second machine sharing
// the datastore leaves them alone.
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "server/db/DistDb.h"
#include "server/db/MappingDb.h"
#include "tests/support/TavTestSupport.h"
#include "tests/support/TavdProcess.h"
#include "tests/support/TempGroup.h"
#include "tests/support/TestManagementService.h"

using namespace TavTest;

namespace {

const char* kGroup = "owned-group-1";
const char* kHostA = "0a0a0a0a-0000-4000-8000-00000000000a";
const char* kHostB = "0b0b0b0b-0000-4000-8000-00000000000b";

void SetBiosUuid(const TempHostLayout& host, const std::string& uuid)
{
   ASSERT_TRUE(WriteFile(host.Path("/etc/korvan/bios-uuid"), uuid + "\n"));
}

class OwnershipE2E : public ::testing::Test {
protected:
   OwnershipE2E()
      : group(hostA, "ds1", kGroup, {{"disk-a", 1 << 20}})
   {}

   std::string MappingOwner() const { return group.MappingOwner(); }

   std::string GroupDbOwner() const
   {
      DistDb db;
      TavError err = DistDb::OpenAtPath(group.GroupDbPath(), db);
      EXPECT_OK(err);
      return err ? "<unreadable>" : db.ReadOwnerId();
   }

   TempHostLayout hostA;
   TempHostLayout hostB;
   TestManagementService mgmtA{hostA};
   TestManagementService mgmtB{hostB};
   TempGroup group;
};

TEST_F(OwnershipE2E, TheLoadingServerOwnsTheGroupAndAnotherMachineDoesNotServeIt)
{
   EXPECT_EQ(MappingOwner(), "");
   SetBiosUuid(hostA, kHostA);
   {
      TavdProcess tavd(hostA, {"--mdvport", std::to_string(FreeLocalPort())});
      ASSERT_TRUE(tavd.WaitForLog("Start-up complete.")) << tavd.Stderr();
      ASSERT_EQ(mgmtA.LoadGroup(tavd, group), "") << tavd.Stderr();
      ExpectCleanStop(tavd);
   }
   EXPECT_EQ(MappingOwner(), kHostA);
   EXPECT_EQ(GroupDbOwner(), kHostA);
   {
      // Its owner loads it again at start-up, with no call.
      TavdProcess tavd(hostA, {"--mdvport", std::to_string(FreeLocalPort())});
      ASSERT_TRUE(tavd.WaitForLog("Start-up complete.")) << tavd.Stderr();
      EXPECT_TRUE(WaitForGroupLoaded(tavd, kGroup)) << tavd.Stderr();
      ExpectCleanStop(tavd);
   }

   // Machine B sees the same datastore through its own volumes folder.
   SetBiosUuid(hostB, kHostB);
   std::filesystem::remove_all(hostB.Path("/kvol/volumes/ds1"));
   std::filesystem::create_directory_symlink(hostA.Path("/kvol/volumes/ds1"), hostB.Path("/kvol/volumes/ds1"));
   {
      TavdProcess tavd(hostB, {"--mdvport", std::to_string(FreeLocalPort())});
      ASSERT_TRUE(tavd.WaitForLog("Start-up complete.")) << tavd.Stderr();
      EXPECT_FALSE(tavd.WaitForLog(std::string("Group ") + kGroup + " loaded", std::chrono::seconds(2)));
      // Asked to, it refuses a group another machine owns.
      EXPECT_NE(mgmtB.LoadGroup(tavd, group), "") << tavd.Stderr();
      ExpectCleanStop(tavd);
   }
   EXPECT_EQ(MappingOwner(), kHostA);
   EXPECT_EQ(GroupDbOwner(), kHostA);
}

} // namespace

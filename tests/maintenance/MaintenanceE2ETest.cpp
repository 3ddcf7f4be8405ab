// The owner-update maintenance modes, run by tavd-bin on a host folder that
// holds one unowned group: the exit code, and the owner the mapping database
// and the group database hold afterwards.
#include "server/db/DistDb.h"
#include "server/db/MappingDb.h"
#include "tests/support/TavdProcess.h"
#include "tests/support/TempGroup.h"
#include "tests/support/TavTestSupport.h"

#include <gtest/gtest.h>

using namespace TavTest;

namespace {

const char* kGroup = "maint-group-1";

class MaintenanceE2E : public ::testing::Test {
protected:
   MaintenanceE2E()
      : group(host, "ds1", kGroup, {{"disk-a", 1 << 20}})
   {}

   std::string MappingOwner() const
   {
      Tav_UUID g{};
      EXPECT_OK(StringToGroupID(kGroup, g));
      MappingDb mapping(group.Datastore(), TempGroup::kServiceId, false);
      MappingDb::GroupMapping row;
      TavError err = mapping.GetMapping(g, row);
      EXPECT_OK(err);
      return row.ownerId;
   }

   std::string GroupDbOwner() const
   {
      DistDb db;
      TavError err = DistDb::OpenAtPath(group.GroupDbPath(), db);
      EXPECT_OK(err);
      return err ? "<unreadable>" : db.ReadOwnerId();
   }

   TavdRun Run(const char* option, const std::string& values) { return RunTavd(host, {option, values}); }

   TempHostLayout host;
   TempGroup group;
};

TEST_F(MaintenanceE2E, MappingOwnerUpdateChangesOnlyTheMapping)
{
   ASSERT_EQ(MappingOwner(), "");
   auto run = Run("--update-mapping-owner", std::string(kGroup) + ",host-b");
   EXPECT_TRUE(run.status.exited);
   EXPECT_EQ(run.status.code, 0) << run.err;
   EXPECT_NE(run.err.find(std::string("RunSingleOp: updateMappingOwner '") + kGroup + "' - 'host-b'"),
             std::string::npos);
   EXPECT_EQ(MappingOwner(), "host-b");
   EXPECT_EQ(GroupDbOwner(), "");
}

TEST_F(MaintenanceE2E, GroupOwnerUpdateRestampsTheGroupDatabase)
{
   // From no owner to one, and from that owner to another: each stamp
   // starts from the owner the header holds.
   for (const char* owner : {"host-b", "host-c"}) {
      SCOPED_TRACE(owner);
      auto run = Run("--update-group-owner", std::string(kGroup) + "," + owner);
      EXPECT_TRUE(run.status.exited);
      EXPECT_EQ(run.status.code, 0) << run.err;
      EXPECT_EQ(GroupDbOwner(), owner);
   }
   EXPECT_EQ(MappingOwner(), "");
}

TEST_F(MaintenanceE2E, UnknownGroupEnds33AndChangesNothing)
{
   struct Case {
      const char* option;
      const char* comment;
   } cases[] = {
      {"--update-mapping-owner", "While performing updateMappingOwner"},
      {"--update-group-owner", "While performing updateGroupOwner"},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.option);
      auto run = Run(c.option, "no-such-group,host-b");
      EXPECT_TRUE(run.status.exited);
      EXPECT_EQ(run.status.code, 33) << run.err;
      EXPECT_NE(run.err.find(c.comment), std::string::npos) << run.err;
      EXPECT_EQ(run.err.find("not available in this build"), std::string::npos) << run.err;
   }
   // One value only: refused before any database is touched.
   auto run = Run("--update-group-owner", kGroup);
   EXPECT_EQ(run.status.code, 33) << run.err;
   EXPECT_EQ(MappingOwner(), "");
   EXPECT_EQ(GroupDbOwner(), "");
}

} // namespace

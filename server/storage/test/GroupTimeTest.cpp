// Times read from a group's database are kept from lying ahead of the
// group's clock: the stored adjustment moves instead.
#include <gtest/gtest.h>

#include <ctime>
#include <vector>

#include "server/db/DbServices.h"
#include "server/storage/GroupState.h"
#include "tests/support/GroupDbTestEnv.h"

using namespace TavServer;

namespace {

class GroupTimeTest : public StorageTest::GroupDbTest {
protected:
   void SetUp() override
   {
      DbTest::SetUp();
      MakeGroup("time");
      DbServices::Hooks hooks = DbServices::Get();
      hooks.ensureNotInFuture = &EnsureGroupTimeNotInFuture;
      DbServices::Install(hooks);
   }
   int64_t Adjustment()
   {
      int64_t adjustment = 0;
      EXPECT_OK(db.GetTimeAdjustment(adjustment));
      return adjustment;
   }
   std::vector<DbGroupInstance> Instances()
   {
      std::vector<DbGroupInstance> out;
      EXPECT_OK(db.GetGroupInstances(g, DbInstanceFilter(), out));
      return out;
   }
};

TEST_F(GroupTimeTest, AnInstanceFromTheFutureMovesTheGroupsClockAndAPastOneDoesNot)
{
   const int64_t now = static_cast<int64_t>(std::time(nullptr));
   DbKey past;
   ASSERT_OK(db.StartNewInstance(g, "past", 1, 0, 1, Timestamp(now - 600, 0), "", past));
   ASSERT_OK(db.ClearGroupCurrentInstanceKey(g));
   Instances();
   EXPECT_EQ(Adjustment(), 0);

   DbKey ahead;
   ASSERT_OK(db.StartNewInstance(g, "ahead", 2, 0, 1, Timestamp(now + 3600, 0), "", ahead));
   Instances();
   // The group's present is now at least the instance's time: the stored
   // adjustment went back by about the hour the instance lay ahead.
   const int64_t adjustment = Adjustment();
   EXPECT_LE(adjustment, -3590);
   EXPECT_GE(adjustment, -3600);
   Instances();
   EXPECT_EQ(Adjustment(), adjustment) << "a time no longer ahead changes nothing";
}

} // namespace

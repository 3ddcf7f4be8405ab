/*
 * Runs group writes against a real database file while hooks stand in for the making and storing
 * of the recovery file. The build hook turns the group's state into a short text, and the write
 * hook records that text, counts attempts and fails on demand. Tests set failWrites or loaded,
 * perform a write, then compare the attempts and texts with what the database file holds. SetUp
 * leaves a group with an rpo of 15, the value a refused write must leave behind.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "server/core/RetryHelper.h"
#include "server/db/BackupStateHolder.h"
#include "server/db/DbEngineCache.h"
#include "server/db/DistDb.h"
#include "server/db/GroupBackupState.h"
#include "server/db/ReplicatedDbEngineSQLite.h"
#include "tests/support/DbTestEnv.h"
#include "tests/support/TavTestSupport.h"

// The mirroring engine: the recovery file is written with the group's state
// after the write before the write is committed, and a write whose file
// cannot be written is refused.
class BackedUpWriteTest : public DbTest {
protected:
   void SetUp() override
   {
      DbTest::SetUp();
      // The mode is set before the database is created; the engine check below makes sure that the
      // mirroring engine was picked, as otherwise the tests would exercise a plain one.
      DbSettings::OverrideTextForTest("backupMode", "backup_mode_on");
      g = Gid("backup-" + std::to_string(++counter));
      dir = Path("ds1", "bgrp" + std::to_string(counter));
      dbFile = dir.Join(DistDb::GroupDbFileName).FullPath();
      ASSERT_OK(DistDb::NewAtPath(g, dir.FullPath(), kHostA, db));
      ASSERT_NE(dynamic_cast<ReplicatedDbEngineSQLite*>(db.Engine()), nullptr);
      DbServices::Hooks hooks;
      hooks.groupLoaded = [this](const Tav_UUID& id) { return loaded && id == g; };
      hooks.buildRecovery = [](const Tav_UUID&, const GroupBackupState& s, std::string& text) {
         text =
            "rpo=" + std::to_string(s.group.rpo) + ";disks=" + std::to_string(s.disks.size()) + ";op=" + s.opInProgress;
         return TavError::NONE;
      };
      hooks.writeRecovery = [this](const DbGroupInfo&, const std::string& text, std::string& path) {
         // Counted before the failure check, so refused attempts are included; written grows only
         // on success.
         ++attempts;
         // What the database holds while the file is written.
         committedAtWrite.push_back(Scalar(dbFile, "SELECT IFNULL(MAX(rpo), 'none') FROM ReplicationGroup;"));
         if (failWrites > 0) {
            --failWrites;
            return TavError::New().Comment("disk full");
         }
         written.push_back(text);
         path = "recovery";
         return TavError::NONE;
      };
      DbServices::Install(hooks);
      ASSERT_OK(db.AddGroup(g, dir, 15, RetentionPolicyRef(), false, "", false, 30));
      // Adding the group is itself a write that can reach the hooks, so its traces are dropped and
      // tests count from zero.
      written.clear();
      committedAtWrite.clear();
      attempts = 0;
   }
   void TearDown() override
   {
      // The handle is given up before the cached engine is removed and before the base class tears
      // down its environment.
      db.Release();
      DbEngineCache::Get().RemoveGroup(g);
      DbTest::TearDown();
   }
   std::string Q(const std::string& sql) { return Scalar(dbFile, sql); }

   // Shared by all tests of the class, so each gets a group id and folder of its own, such as
   // "backup-1" and "bgrp1", and finds no engine cached for an earlier test.
   static inline int counter = 0;
   Tav_UUID g;
   Path dir;
   std::string dbFile;
   DistDb db;
   bool loaded = true;
   // How many of the next write attempts fail; each failure takes one off.
   int failWrites = 0;
   int attempts = 0;
   std::vector<std::string> written;
   // One entry per attempt, failed ones too; "none" if the table had no rows at that moment.
   std::vector<std::string> committedAtWrite;
};

TEST_F(BackedUpWriteTest, RecoveryFileIsWrittenBeforeTheCommit)
{
   ASSERT_OK(db.SetGroupRpo(g, 45));
   ASSERT_EQ(written.size(), 1u);
   EXPECT_EQ(written[0], "rpo=45;disks=0;op=ADD"); // the state after the write
   EXPECT_EQ(committedAtWrite[0], "15");           // not yet in the database
   EXPECT_EQ(Q("SELECT rpo FROM ReplicationGroup;"), "45");
}

TEST_F(BackedUpWriteTest, UnwritableRecoveryFileRefusesTheWrite)
{
   // More failures than the retries can use up: five attempts leave 95, so the second write below
   // fails as well.
   failWrites = 100;
   TavError err = db.SetGroupRpo(g, 45);
   EXPECT_ERR(err);
   EXPECT_NE(err.Summarize().find("Failed to update recovery file after retrying."), std::string::npos);
   EXPECT_EQ(attempts, 5);
   EXPECT_EQ(Q("SELECT rpo FROM ReplicationGroup;"), "15");
   // A retry count of 0 still tries once and still refuses.
   DbSettings::OverrideForTest("backupNumRetries", 0);
   attempts = 0;
   EXPECT_ERR(db.SetGroupRpo(g, 46));
   EXPECT_EQ(attempts, 1);
   EXPECT_EQ(Q("SELECT rpo FROM ReplicationGroup;"), "15");
}

TEST_F(BackedUpWriteTest, TransientFailureIsRetried)
{
   // Attempts one and two fail and the third succeeds, so the write commits.
   failWrites = 2;
   ASSERT_OK(db.SetGroupRpo(g, 50));
   EXPECT_EQ(attempts, 3);
   EXPECT_EQ(Q("SELECT rpo FROM ReplicationGroup;"), "50");
}

// The hook keeps failing throughout, so a write that succeeds either tolerated the failure or
// never tried the file; the attempts count tells which. Each workflow object sits in its own block
// so that it ends before the next case.
TEST_F(BackedUpWriteTest, WorkflowClassesAndExemptions)
{
   failWrites = 100;
   {
      TavServer::WorkflowClassObj wf(5, "test"); // local database may run ahead of the file
      EXPECT_OK(db.SetGroupRpo(g, 51));
   }
   EXPECT_EQ(Q("SELECT rpo FROM ReplicationGroup;"), "51");
   // The class 5 write did try the file, so the count starts again for the cases that must not.
   attempts = 0;
   {
      TavServer::WorkflowClassObj wf(4, "test"); // never backed up
      EXPECT_OK(db.SetGroupRpo(g, 52));
   }
   EXPECT_EQ(attempts, 0);
   EXPECT_OK(db.UpdateGroupSessionId(g, 9)); // skip-backup writer
   EXPECT_OK(db.SetTimeAdjustment(3));       // not group data
   EXPECT_EQ(attempts, 0);
   // In this mode class 5 no longer tries the file at all, while class 3 still needs it: its write
   // is refused after five attempts and the rpo stays 53.
   DbSettings::OverrideForTest("backupCriticalMode", 1);
   {
      TavServer::WorkflowClassObj wf(5, "test");
      EXPECT_OK(db.SetGroupRpo(g, 53));
   }
   EXPECT_EQ(attempts, 0);
   {
      TavServer::WorkflowClassObj wf(3, "test");
      EXPECT_ERR(db.SetGroupRpo(g, 54));
   }
   EXPECT_EQ(attempts, 5);
   EXPECT_EQ(Q("SELECT rpo FROM ReplicationGroup;"), "53");
}

// The prune-phase call names only a disk instance, no group, so the engine has to work out the
// group from the key. The text with one disk and an rpo of 15 shows that it found the right one.
TEST_F(BackedUpWriteTest, GroupFoundThroughADiskInstanceKey)
{
   Tav_DiskUUID d = Did("bd1");
   ASSERT_OK(db.AddDisk(g, d, Path("ds1", "bd/bd1.vmdk"), "c", false, 1, false, std::nullopt));
   DbDiskInfo disk;
   ASSERT_OK(db.GetDiskInfo(d, disk));
   // Drops what AddDisk mirrored, so that the single entry expected below belongs to the
   // prune-phase write.
   written.clear();
   ASSERT_OK(db.SetDiskInstancePrunePhase(disk.baseInstanceKey, 2));
   ASSERT_EQ(written.size(), 1u);
   EXPECT_EQ(written[0], "rpo=15;disks=1;op=ADD");
}

TEST_F(BackedUpWriteTest, NotLoadedOrDisabledGroupsAreNotMirrored)
{
   loaded = false;
   ASSERT_OK(db.SetGroupRpo(g, 60));
   EXPECT_EQ(attempts, 0);
   // Loaded again, so that only the disabled backup can explain the missing attempt in the second
   // half.
   loaded = true;
   Kernix::Ref<BackupStateHolder> holder = BackupStateHolder::Get(g, false);
   {
      BackupStateLock lock(holder.get());
      holder->DisableBackup();
   }
   ASSERT_OK(db.SetGroupRpo(g, 61));
   EXPECT_EQ(attempts, 0);
   EXPECT_EQ(Q("SELECT rpo FROM ReplicationGroup;"), "61");
}

// Were the owner checked after the file was written, the recovery file would say 70 while the
// database still said 15.
TEST_F(BackedUpWriteTest, OwnerBarrierFailsBeforeAnyFileIsWritten)
{
   ASSERT_OK(db.StampOwnerId(kHostA, kHostB));
   TavError err = db.SetGroupRpo(g, 70);
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::GroupHasOwner);
   EXPECT_EQ(attempts, 0);
   EXPECT_EQ(Q("SELECT rpo FROM ReplicationGroup;"), "15");
}

// A database closed by the idle purge and routed again keeps mirroring, or
// the recovery file would go stale without a word.
TEST_F(BackedUpWriteTest, ReopenedAfterTheIdlePurgeStillMirrors)
{
   // Route is given only the group id, so the mapping has to tell it where the database lies.
   maps->AddMapping(g, "svc", Path(), dir, kHostA, DistDb::NewestVersion());
   DbSettings::OverrideForTest("maxDbIdleTimeSec", 0);
   // The fixture's own handle goes first, so that the purge finds the database idle; the holder
   // count of 0 below confirms the close, without which Route could simply return the old engine.
   db.Release();
   std::this_thread::sleep_for(std::chrono::milliseconds(1100)); // idle must exceed 0 whole seconds
   DbEngineCache::Get().PurgePassForTest();
   EXPECT_EQ(DbEngineCache::Get().HoldersForTest(g), 0u); // closed
   DistDb again;
   ASSERT_OK(DistDb::Route(again, g));
   EXPECT_NE(dynamic_cast<ReplicatedDbEngineSQLite*>(again.Engine()), nullptr);
   again.Release();
   DbEngineCache::Get().RemoveGroup(g);
}

/*
 * Runs DistDb against real SQLite files and checks the schema, the shared engine cache, the owner
 * barrier and the rows kept for groups, disks, instances, files and cleanups. The fixture gives
 * each test its own group id, directory and file; tests write through a bound handle and often
 * read the result back with plain SQL on the file, so a mistake in DistDb's readers cannot hide
 * one in its writers. Engines live in a process-wide cache, where a group's holder count is the
 * cache's own hold plus one per bound handle. Both kinds of hold must be gone before a file counts
 * as closed, which is why teardown and several tests release the handle and also remove the group
 * from the cache.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "server/db/DbEngineCache.h"
#include "server/db/DistDb.h"
#include "server/db/GroupBackupState.h"
#include "tests/support/DbTestEnv.h"
#include "tests/support/TavTestSupport.h"

namespace {

bool HasComment(const TavError& err, const std::string& text)
{
   return err.Summarize().find(text) != std::string::npos;
}

} // namespace

// Owns the handle that Create binds. Tests that need the file closed, or opened by someone else,
// must release this handle themselves.
class GroupDbTest : public DbTest {
protected:
   void SetUp() override
   {
      DbTest::SetUp();
      g = Gid("group-" + std::to_string(++counter));
      dir = Path("ds1", "grp" + std::to_string(counter));
      dbFile = dir.Join(DistDb::GroupDbFileName).FullPath();
   }
   void TearDown() override
   {
      // The handle and the cache each hold the engine, so both give it up before the base class
      // tears down the environment.
      db.Release();
      DbEngineCache::Get().RemoveGroup(g);
      DbTest::TearDown();
   }
   // Makes an empty group database owned by kHostA and enters it in the in-process map, so that
   // Route can find the file again once the cache has dropped it. No row is written to a mapping
   // database on the datastore.
   void Create()
   {
      ASSERT_OK(DistDb::NewAtPath(g, dir.FullPath(), kHostA, db));
      maps->AddMapping(g, "svc", Path(), dir, kHostA, 30009);
   }
   // Adds the group row with an rpo of 15. Tests rely on that value and on the "ADD" operation
   // that AddGroup leaves in progress.
   void CreateWithGroup()
   {
      Create();
      ASSERT_OK(db.AddGroup(g, dir, 15, RetentionPolicyRef(), false, "site", false, 30));
   }
   // Adds a disk whose file is disks/<name>.vmdk on ds1. It uses EXPECT because GoogleTest's
   // ASSERT macros cannot be used in a function that returns a value.
   Tav_DiskUUID AddDisk(const std::string& name)
   {
      Tav_DiskUUID d = Did(name);
      EXPECT_OK(db.AddDisk(g, d, Path("ds1", "disks/" + name + ".vmdk"), "cid", false, 1, false, std::nullopt));
      return d;
   }
   // Works on the path from SetUp, so after a database move the new path has to be queried with
   // Scalar directly.
   std::string Q(const std::string& sql) { return Scalar(dbFile, sql); }

   static inline int counter = 0;
   Tav_UUID g;
   Path dir;
   std::string dbFile;
   DistDb db;
};

TEST_F(GroupDbTest, NewDatabaseHasTheTwelveTablesOwnerAndCounters)
{
   Create();
   // Ordering by rowid lists the tables in the order they were created. SQLite makes
   // sqlite_sequence itself for AUTOINCREMENT keys, so it is left out.
   EXPECT_EQ(Q("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type='table' AND name != "
               "'sqlite_sequence' ORDER BY rowid);"),
             "DistDbHeader,ReplicationGroup,ReplicatedDisk,ReplicatedFile,DiskInstance,GroupInstance,GroupImage,"
             "HostInfo,OpInProgress,PersistentCleanups,GlobalInt,GroupInstanceFile");
   EXPECT_EQ(Q("PRAGMA user_version;"), "30009");
   // The pattern finds a key declared as a table constraint. A key declared inline on its column
   // has no parenthesis after PRIMARY KEY and does not match, so these five tables must give 0.
   EXPECT_EQ(Q("SELECT COUNT(*) FROM sqlite_master WHERE sql LIKE '%PRIMARY KEY (%' AND name IN "
               "('DistDbHeader','ReplicatedFile','DiskInstance','GroupInstance','PersistentCleanups');"),
             "0");
   EXPECT_EQ(Q("SELECT sql LIKE '%PRIMARY KEY (groupInstanceKey, fileKey)%' FROM sqlite_master WHERE "
               "name='GroupInstanceFile';"),
             "1");
   EXPECT_EQ(db.ReadOwnerId(), kHostA);
   EXPECT_EQ(Q("SELECT group_concat(key || '=' || value) FROM GlobalInt;"), "instanceCounter=0,timeAdjustment=0");
   // Starting from -1 proves that the call really wrote the 0.
   int64_t seq = -1;
   ASSERT_OK(db.GetInstanceSequence(seq));
   EXPECT_EQ(seq, 0);
   EXPECT_EQ(db.GetVersion(), 30009u);
   EXPECT_EQ(DistDb::NewestVersion(), 30009u);
}

TEST_F(GroupDbTest, HandlesShareOneEngineAndTheCacheKeepsItsHold)
{
   Create();
   // With the fixture's handle gone, the count of 1 is the cache alone; routing a and b then makes
   // 3.
   db.Release();
   EXPECT_EQ(DbEngineCache::Get().HoldersForTest(g), 1u);
   DistDb a, b;
   ASSERT_OK(a.Route(g));
   ASSERT_OK(b.Route(g));
   EXPECT_EQ(a.Engine(), b.Engine());
   EXPECT_EQ(DbEngineCache::Get().HoldersForTest(g), 3u);
   a.Release();
   a.Release(); // releasing an unbound handle does nothing
   b.Release();
   EXPECT_EQ(DbEngineCache::Get().HoldersForTest(g), 1u);
   EXPECT_EQ(a.GetDatastore(), "");
}

TEST_F(GroupDbTest, ConcurrentRoutersOpenTheFileOnce)
{
   Create();
   // Both holds have to go, or the threads would find an engine that is already open and the race
   // to open the file would not take place.
   DbEngineCache::Get().RemoveGroup(g);
   db.Release();
   ASSERT_EQ(DbEngineCache::Get().HoldersForTest(g), 0u);
   DistDb handles[4];
   std::atomic<int> failures{0};
   std::vector<std::thread> threads;
   // Each thread binds its own handle, so the atomic failure count is the one thing they all
   // write.
   for (auto& h : handles)
      threads.emplace_back([&] { failures += h.Route(g) ? 1 : 0; });
   for (auto& t : threads)
      t.join();
   EXPECT_EQ(failures.load(), 0);
   for (auto& h : handles)
      EXPECT_EQ(h.Engine(), handles[0].Engine());
   // Four handles and the single hold of the cache. A second open would show up as a different
   // engine or a different count.
   EXPECT_EQ(DbEngineCache::Get().HoldersForTest(g), 5u);
}

TEST_F(GroupDbTest, RoutingAnUnknownGroupLeavesNoEntry)
{
   DistDb h;
   TavError err = h.Route(Gid("unknown"));
   EXPECT_TRUE(HasComment(err, "While performing distdb route")) << err.Summarize();
   // A failed route must leave no holder behind for the group, not even the cache's own.
   EXPECT_EQ(DbEngineCache::Get().HoldersForTest(Gid("unknown")), 0u);
   EXPECT_FALSE(h.IsBound());
}

TEST_F(GroupDbTest, IdlePurgeDropsOnlyTheCacheHold)
{
   Create();
   // With a limit of 0 seconds, a pass may purge an engine as soon as it counts as idle.
   DbSettings::OverrideForTest("maxDbIdleTimeSec", 0);
   DistDb other;
   ASSERT_OK(other.Route(g));
   db.Release();
   std::this_thread::sleep_for(std::chrono::milliseconds(1100)); // idle must exceed 0 whole seconds
   DbEngineCache::Get().PurgePassForTest();
   EXPECT_EQ(DbEngineCache::Get().HoldersForTest(g), 1u); // only the bound handle
   // The engine lives on through the other handle, so a new route joins it and does not open the
   // file a second time.
   DistDb third;
   ASSERT_OK(third.Route(g));
   EXPECT_EQ(third.Engine(), other.Engine());
   other.Release();
   third.Release();
   // Joining the existing engine did not give the cache its hold back: 1 after the purge, 2 with
   // the third handle, 0 once both are released.
   EXPECT_EQ(DbEngineCache::Get().HoldersForTest(g), 0u);
}

TEST_F(GroupDbTest, NewAtPathRefusesAGroupWhoseDatabaseIsOpen)
{
   CreateWithGroup();
   // The fixture's handle is still bound here, so the refusal is met with the database open. The
   // next test covers the same call on a closed file.
   DistDb second;
   TavError err = DistDb::NewAtPath(g, dir.FullPath(), kHostA, second);
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::GroupAlreadyExists);
   EXPECT_EQ(Q("SELECT COUNT(*) FROM ReplicationGroup;"), "1"); // not purged
}

// Creating over a database of the group that opens, passes its integrity
// check and holds the group's row is refused, and nothing is purged; a file
// that is no database of the group is replaced as before.
TEST_F(GroupDbTest, NewAtPathRefusesAnIntactDatabaseOfTheGroup)
{
   CreateWithGroup();
   // Closes the database fully, so the refusal must come from examining the file and not from
   // finding an open engine.
   db.Release();
   DbEngineCache::Get().RemoveGroup(g);
   DistDb again;
   TavError err = DistDb::NewAtPath(g, dir.FullPath(), kHostA, again);
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::GroupAlreadyExists);
   EXPECT_NE(TavTest::ErrorText(err).find("recover the group"), std::string::npos) << TavTest::ErrorText(err);
   EXPECT_EQ(Q("SELECT COUNT(*) FROM ReplicationGroup;"), "1");

   std::filesystem::remove(dbFile);
   // The temporary stream closes at the end of the statement, so the text is on disk before
   // NewAtPath looks at it.
   std::ofstream(dbFile) << "not a database";
   ASSERT_OK(DistDb::NewAtPath(g, dir.FullPath(), kHostA, db));
   // The new database starts without a group row, as NewAtPath adds none.
   EXPECT_EQ(Q("SELECT COUNT(*) FROM ReplicationGroup;"), "0");
}

TEST_F(GroupDbTest, OwnerBarrierRefusesWritesOfAnotherOwner)
{
   CreateWithGroup();
   ASSERT_OK(db.SetGroupRpo(g, 30));
   std::vector<std::pair<Tav_UUID, std::string>> events;
   DbServices::Hooks hooks;
   // Collects the owner changes that the database layer reports, so the test can count them and
   // see the owner they name.
   hooks.ownerChange = [&](const Tav_UUID& gid, const std::string& owner) { events.emplace_back(gid, owner); };
   DbServices::Install(hooks);
   // The first argument is the owner expected in the file, the second the one to store.
   ASSERT_OK(db.StampOwnerId(kHostA, kHostB));
   TavError err = db.SetGroupRpo(g, 60);
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::GroupHasOwner);
   EXPECT_EQ(Q("SELECT rpo FROM ReplicationGroup;"), "30");
   // The stamp and the refused write together report a single change, naming the new owner.
   ASSERT_EQ(events.size(), 1u);
   EXPECT_EQ(events[0].second, kHostB);
   EXPECT_EQ(DbEngineCache::Get().HoldersForTest(g), 1u); // cache gave up its hold
   // Compare-and-set: a stamp expecting the wrong owner changes nothing.
   err = db.StampOwnerId(kHostA, kHostA);
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::DbObjectNotFound);
   EXPECT_TRUE(HasComment(err, "OwnerId mismatch"));
   // An empty owner is stored as NULL. A group row without an owner still blocks guarded writes,
   // and the stamp that follows must expect "" to match that NULL.
   ASSERT_OK(db.StampOwnerId(kHostB, ""));
   EXPECT_EQ(Q("SELECT ownerId IS NULL FROM DistDbHeader;"), "1");
   EXPECT_TAV_CODE(db.SetGroupRpo(g, 60), TavErrorClass::Tav, TavErrorCode::GroupHasOwner);
   ASSERT_OK(db.StampOwnerId("", kHostA));
   EXPECT_OK(db.SetGroupRpo(g, 60));
   // Plain writes do not run the barrier.
   ASSERT_OK(db.StampOwnerId(kHostA, kHostB));
   EXPECT_OK(db.SetTimeAdjustment(-5));
}

TEST_F(GroupDbTest, GroupAndOperationRows)
{
   CreateWithGroup();
   // Nearly every value differs from the first call, so an rpo still at 15 shows that the refused
   // add did not overwrite the row.
   TavError err = db.AddGroup(g, dir, 1, RetentionPolicyRef(), true, "", true, 1);
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::GroupAlreadyExists);
   EXPECT_TRUE(HasComment(err, "Group ID already in database!"));
   EXPECT_EQ(Q("SELECT rpo FROM ReplicationGroup;"), "15");
   std::string op;
   ASSERT_OK(db.GetOpInProgress(g, op));
   EXPECT_EQ(op, "ADD");
   // Clearing names the operation it means to end. Another name succeeds but leaves "ADD" in
   // place, so a caller cannot clear an operation that is not its own.
   ASSERT_OK(db.ClearOpInProgress(g, "Remove"));
   ASSERT_OK(db.GetOpInProgress(g, op));
   EXPECT_EQ(op, "ADD");
   // One operation at a time: a second is refused while "ADD" is still recorded.
   EXPECT_TAV_CODE(db.AddOpInProgress(g, "Remove"), TavErrorClass::Tav, TavErrorCode::GroupAlreadyExists);
   ASSERT_OK(db.ClearOpInProgress(g, "ADD"));
   EXPECT_TAV_CODE(db.GetOpInProgress(g, op), TavErrorClass::Tav, TavErrorCode::DbObjectNotFound);

   DbGroupInfo info;
   ASSERT_OK(db.GetGroupInfo(g, info));
   EXPECT_EQ(info.rpo, 15);
   EXPECT_EQ(info.trustedSite, "site");
   EXPECT_FALSE(info.biosUuid.has_value());
   // An empty BIOS UUID is a stored value and reads back as present, unlike the NULL of a new
   // group, which reads back as no value.
   ASSERT_OK(db.SetGroupBiosUuid(g, ""));
   ASSERT_OK(db.GetGroupInfo(g, info));
   EXPECT_TRUE(info.biosUuid.has_value());
   EXPECT_TAV_CODE(db.GetGroupInfo(Gid("nope"), info), TavErrorClass::Tav, TavErrorCode::NoSuchGroup);
   ASSERT_OK(db.RemoveGroup(g));
   EXPECT_EQ(Q("SELECT COUNT(*) FROM ReplicationGroup;"), "0");
}

TEST_F(GroupDbTest, CommitToImageStepsOnlyMoveFromTheStepBefore)
{
   CreateWithGroup();
   // The group row is still 'ADD': moving to prepared is refused, not faked.
   TavError err = db.SetPreparedCommitToImage(g);
   EXPECT_ERR(err) << "a transition from the wrong state must fail";
   std::string op;
   ASSERT_OK(db.GetOpInProgress(g, op));
   EXPECT_EQ(op, "ADD");
   // The operation must be cleared first; the chain then runs preparing, prepared, finalizing.
   ASSERT_OK(db.ClearOpInProgress(g, "ADD"));
   ASSERT_OK(db.SetPreparingCommitToImage(g, DbKey(12)));
   // Jumping from preparing straight to finalizing is refused and leaves the state as it was,
   // since the prepared step succeeds right after it.
   EXPECT_ERR(db.SetFinalizingCommitToImage(g));
   ASSERT_OK(db.SetPreparedCommitToImage(g));
   ASSERT_OK(db.SetFinalizingCommitToImage(g));
   ASSERT_OK(db.GetOpInProgress(g, op));
   EXPECT_EQ(op, "FinalizingCTI");
   DbKey k;
   // The operation has moved past preparing, so asking for a preparing one fails.
   EXPECT_ERR(db.GetPreparingCtiOp(g, k));
   Kernix::Ref<GroupBackupState> state;
   ASSERT_OK(db.SelectGroupState(g, state));
   EXPECT_EQ(state->opInProgress, "FinalizingCTI");
   // The instance key given at the preparing step survives the later transitions.
   EXPECT_EQ(state->ctiInstanceKey, DbKey(12));
}

TEST_F(GroupDbTest, DiskRows)
{
   CreateWithGroup();
   Tav_DiskUUID d = AddDisk("d1");
   DbDiskInfo disk;
   ASSERT_OK(db.GetDiskInfo(d, disk));
   // Adding a disk also creates its first instance, which is base and current at once. The
   // directory is kept with the disk, while the file name belongs to the instance.
   EXPECT_TRUE(disk.baseInstanceKey.Valid());
   EXPECT_EQ(disk.baseInstanceKey, disk.currentInstanceKey);
   EXPECT_EQ(disk.relPath, "disks");
   EXPECT_FALSE(disk.capacity.has_value());
   // Another disk on the same file, and the same disk id again.
   TavError err = db.AddDisk(g, Did("d2"), Path("ds1", "disks/d1.vmdk"), "", false, 1, false, std::nullopt);
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::ReplicatedDiskInUse);
   err = db.AddDisk(g, d, Path("ds1", "disks/other.vmdk"), "", false, 1, false, std::nullopt);
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::DiskAlreadyExists);
   // Neither refused add may leave behind the instance row it would have brought along.
   EXPECT_EQ(Q("SELECT COUNT(*) FROM DiskInstance;"), "1");
   EXPECT_TAV_CODE(db.GetDiskInfo(Did("zz"), disk), TavErrorClass::Tav, TavErrorCode::NoSuchReplicatedDisk);

   ASSERT_OK(db.SetDiskNewBorn(d, true));
   ASSERT_OK(db.SetDiskFullSync(d, true));
   // Joins the two flags into one text, so "11" means both are set and "00" neither.
   EXPECT_EQ(Q("SELECT newBorn || fullSync FROM ReplicatedDisk;"), "11");
   ASSERT_OK(db.SetDiskFullSync(d, false));
   EXPECT_EQ(Q("SELECT newBorn || fullSync FROM ReplicatedDisk;"), "00");

   // A move first records its target beside the live location. The commit turns the pending values
   // into the live ones and clears the pending ones, so ds2 and native snapshots are in force
   // afterwards.
   ASSERT_OK(db.SetDiskMovePath(d, Path("ds2", "moved"), true, std::nullopt));
   ASSERT_OK(db.SetDiskInstanceMovePhase(disk.baseInstanceKey, 4));
   ASSERT_OK(db.CommitDiskMove(d, Path("ds2", "moved/new.vmdk"), 2));
   ASSERT_OK(db.GetDiskInfo(d, disk));
   EXPECT_EQ(disk.dsPath, "ds2");
   EXPECT_TRUE(disk.useNativeSnapshots);
   EXPECT_FALSE(disk.moveUseNativeSnapshots);
   EXPECT_EQ(disk.moveDsPath, "");
   EXPECT_EQ(disk.diskType, 2);
   DbDiskInfo joined;
   DbDiskInstance base;
   ASSERT_OK(db.GetBaseInstanceInfo(d, joined, base));
   // The commit splits the path: "moved/new.vmdk" gives the base instance the name new.vmdk. It
   // also resets the move phase from 4 to 0.
   EXPECT_EQ(base.basename, "new.vmdk");
   EXPECT_EQ(base.movePhase, 0);
   EXPECT_TAV_CODE(db.GetBaseInstanceInfo(Did("zz"), joined, base), TavErrorClass::Tav,
                   TavErrorCode::NoSuchReplicatedDisk);
}

TEST_F(GroupDbTest, ASpaceUsageAlreadyStoredIsNotWrittenAgain)
{
   CreateWithGroup();
   Tav_DiskUUID d = AddDisk("d1");
   // The counter goes up by one per stored write, so an unchanged value proves that the repeated
   // figure caused no write, which reading the column back could not show.
   auto counter = [&] { return ChangeCounter(dbFile); };
   const uint32_t start = counter();
   ASSERT_OK(db.SetDiskSpaceUsed(d, 1024));
   EXPECT_EQ(counter(), start + 1);
   ASSERT_OK(db.SetDiskSpaceUsed(d, 1024));
   EXPECT_EQ(counter(), start + 1);
   EXPECT_EQ(Q("SELECT spaceUsed FROM ReplicatedDisk;"), "1024");
   ASSERT_OK(db.SetDiskSpaceUsed(d, 4096));
   EXPECT_EQ(counter(), start + 2);
   EXPECT_EQ(Q("SELECT spaceUsed FROM ReplicatedDisk;"), "4096");
}

TEST_F(GroupDbTest, ArchivalLinks)
{
   CreateWithGroup();
   Tav_UUID a = Gid("archive");
   // The archive is a second group row in the same database, and g then points to it.
   // HasSourceGroup asks from the archive's side whether some group does.
   ASSERT_OK(db.AddGroup(a, dir, 0, RetentionPolicyRef(), false, "", false, 30));
   ASSERT_OK(db.SetGroupArchivalIds(g, a));
   bool has = false;
   ASSERT_OK(db.HasSourceGroup(a, has));
   EXPECT_TRUE(has);
   ASSERT_OK(db.ClearGroupArchivalIds(g));
   ASSERT_OK(db.HasSourceGroup(a, has));
   EXPECT_FALSE(has);
   EXPECT_EQ(Q("SELECT COUNT(*) FROM ReplicationGroup WHERE archivalGroupID IS NOT NULL;"), "0");
}

TEST_F(GroupDbTest, InstanceRows)
{
   CreateWithGroup();
   DbKey k1;
   ASSERT_OK(db.StartNewInstance(g, "L1", 7, 2, 1, Timestamp(1000, 0), "snap", k1));
   EXPECT_EQ(Q("SELECT currentInstanceKey FROM ReplicationGroup;"), std::to_string(k1.value));
   DbGroupInstance inst;
   ASSERT_OK(db.GetGroupInstance(k1, inst));
   // Until an instance completes, -1 stands for a violation not yet worked out.
   EXPECT_EQ(inst.rpoViolation, -1);
   struct Case {
      int64_t duration;
      int32_t rpo;
      int violation;
   };
   // The violation is the whole minutes by which the duration exceeds the rpo: 960 s is 16
   // minutes, 1 over 15; 1019 s still counts as 16, and 1020 s makes 17, so 2. An rpo of 0 gives
   // no violation.
   const Case cases[] = {{960, 0, 0}, {960, 15, 1}, {900, 15, 0}, {1019, 15, 1}, {1020, 15, 2}};
   int64_t counter = 0;
   for (const auto& c : cases) {
      DbKey k;
      std::string label = "C" + std::to_string(++counter);
      ASSERT_OK(db.StartNewInstance(g, label, counter, 0, 0, Timestamp(1000, 0), "s", k));
      ASSERT_OK(
         db.CompleteInstance(g, k, 10, Timestamp(1000, 0), Timestamp(1000 + c.duration, 0), 5, c.rpo, false, false));
      ASSERT_OK(db.GetGroupInstance(k, inst));
      EXPECT_EQ(inst.rpoViolation, c.violation) << c.duration << " s against " << c.rpo << " min";
      EXPECT_EQ(inst.counterValue, counter);
      // The transfer time passed in is 5 seconds, less than any duration used here, so the
      // duration is stored in its place.
      EXPECT_EQ(inst.transferSeconds, c.duration); // raised to the duration
   }
   DbKey dup;
   // C1 has completed, so its label is taken and cannot be started again.
   TavError err = db.StartNewInstance(g, "C1", 0, 0, 0, Timestamp(1000, 0), "s", dup);
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::InstanceAborted);
   // An aborted (in-progress) label may start again.
   ASSERT_OK(db.AbortCurrentInstance(g));
   // Aborting sets the flag and clears the current instance, so the joined text reads 1 followed
   // by null.
   EXPECT_EQ(Q("SELECT instanceAborted || IFNULL(currentInstanceKey, 'null') FROM ReplicationGroup;"), "1null");
   ASSERT_OK(db.StartNewInstance(g, "L1", 8, 0, 0, Timestamp(1000, 0), "s", dup));
   // The first L1 row is still there under its own key after the label was started again.
   ASSERT_OK(db.PinInstance(k1));
   ASSERT_OK(db.MarkInstancePromoted(k1, true));
   ASSERT_OK(db.GetPromotedInstance(g, inst));
   EXPECT_EQ(inst.groupInstanceKey, k1);
   ASSERT_OK(db.MarkInstancePromoted(k1, false));
   // Without a promoted instance the lookup reports NoSuchGroup, although the group itself exists.
   EXPECT_TAV_CODE(db.GetPromotedInstance(g, inst), TavErrorClass::Tav, TavErrorCode::NoSuchGroup);
   std::vector<DbGroupInstance> done;
   DbInstanceFilter completed;
   completed.completed = 1;
   ASSERT_OK(db.GetGroupInstances(g, completed, done));
   // The five C labels. Neither start of L1 was completed.
   EXPECT_EQ(done.size(), 5u);
   ASSERT_OK(db.RemoveGroupInstance(k1));
   int64_t seq = 0;
   ASSERT_OK(db.GetInstanceSequence(seq));
   // Seven starts succeeded: L1, C1 to C5 and L1 again. The refused C1 is not counted, and
   // removing k1 does not lower the sequence.
   EXPECT_EQ(seq, 7);
}

TEST_F(GroupDbTest, ImageAndFileRows)
{
   CreateWithGroup();
   DbKey k;
   // The 10 is the number of files the instance still expects; the counts below go down from it.
   ASSERT_OK(db.StartNewInstance(g, "L", 1, 10, 0, Timestamp(1000, 0), "s", k));
   ASSERT_OK(db.AddFile(g, k, 1, "vm.qcfx", 0, "ignored", Timestamp(1000, 0)));
   DbFileInfo f;
   ASSERT_OK(db.GetInstanceFileByIdentifier(k, 1, "vm.qcfx", f));
   // The file is named after the group, the instance key, the extension of the identifier and its
   // own file key, so the name can be complete only once the row has its key.
   EXPECT_EQ(f.basename,
             "tavcfg." + ToString(g) + "." + std::to_string(k.value) + ".qcfx." + std::to_string(f.fileKey.value));
   EXPECT_EQ(Q("SELECT digest IS NULL FROM ReplicatedFile;"), "1");
   EXPECT_ERR(db.AddFile(g, DbKey(), 9, "x", 0, "", Timestamp(1000, 0))); // NULL instance key breaks NOT NULL
   // The failed add must not leave a file row without an instance.
   EXPECT_EQ(Q("SELECT COUNT(*) FROM ReplicatedFile;"), "1");
   ASSERT_OK(db.AddFileWithInstance(g, k, 2, "nv", "vm.nvram", Timestamp(1000, 0), 1, "abc", true, Timestamp(), 55));
   // Two files were added to the current instance, which takes 10 down to 8. The failed add took
   // nothing off.
   EXPECT_EQ(Q("SELECT currentFilesRemaining FROM ReplicationGroup;"), "8");
   // The row starts open, with size 0 and no completion time, until the file is marked complete.
   EXPECT_EQ(Q("SELECT sizeBytes || IFNULL(completionTime, 'null') FROM ReplicatedFile WHERE identifier='nv';"),
             "0null");
   EXPECT_ERR(db.AddFileToInstance(g, k, false, f.fileKey)); // AddFile linked it already
   // The same file may be linked under another instance key. That key is not the current instance,
   // so the remaining count stays at 8.
   ASSERT_OK(db.AddFileToInstance(g, DbKey(k.value + 100), false, f.fileKey));
   EXPECT_EQ(Q("SELECT currentFilesRemaining FROM ReplicationGroup;"), "8");
   ASSERT_OK(db.MarkFileComplete(g, f.fileKey, 99, Timestamp(1100, 0)));
   // Completing a file takes one more off the count of the running instance.
   EXPECT_EQ(Q("SELECT currentFilesRemaining FROM ReplicationGroup;"), "7");
   DbFileInfo byDigest;
   ASSERT_OK(db.GetGroupFileByDigest(g, 1, "abc", byDigest));
   EXPECT_EQ(byDigest.identifier, "nv");

   DbGroupInstance withImage;
   EXPECT_TAV_CODE(db.GetGroupInstanceWithImage(g, withImage), TavErrorClass::Tav, TavErrorCode::DbObjectNotFound);
   ASSERT_OK(db.AddGroupImage(g, k, Path("ds2", "img"), true, false, true, false));
   // An instance has at most one image, so a second add is refused.
   EXPECT_ERR(db.AddGroupImage(g, k, Path("ds2", "img2"), false, false, false, false));
   DbGroupImage image;
   ASSERT_OK(db.GetGroupImage(k, image));
   EXPECT_EQ(image.relPath, "img");
   EXPECT_FALSE(image.isTestBubble);
   EXPECT_TRUE(image.isReapable);
   ASSERT_OK(db.GetGroupInstanceWithImage(g, withImage));
   EXPECT_EQ(withImage.groupInstanceKey, k);
}

TEST_F(GroupDbTest, DiskInstanceChain)
{
   CreateWithGroup();
   Tav_DiskUUID d = AddDisk("c1");
   DbKey gik;
   ASSERT_OK(db.StartNewInstance(g, "L", 1, 0, 1, Timestamp(1000, 0), "s", gik));
   DbDiskInfo disk;
   ASSERT_OK(db.GetDiskInfo(d, disk));
   DbKey base = disk.baseInstanceKey;
   // A new instance starts as the disk's temporary child, and the call refreshes the disk record
   // so its key can be read from there.
   ASSERT_OK(db.AddDiskInstance(d, false, base, 1, std::string("cookie"), disk));
   ASSERT_TRUE(disk.tempInstanceKey.Valid());
   DbKey child = disk.tempInstanceKey;
   // The commit makes the temporary child current and seals the instance below it, which gets the
   // group instance, the link to its child and the quiesced type. The transfer figures thus belong
   // to the sealed instance, not to the new top.
   ASSERT_OK(db.CommitDiskInstance(d, false, 3, 4096, gik, 2, std::nullopt, std::nullopt));
   ASSERT_OK(db.GetDiskInfo(d, disk));
   EXPECT_EQ(disk.currentInstanceKey, child);
   EXPECT_FALSE(disk.tempInstanceKey.Valid());
   DbDiskInstance sealed;
   ASSERT_OK(db.GetDiskInstance(base, sealed));
   EXPECT_TRUE(sealed.isComplete);
   EXPECT_EQ(sealed.groupInstanceKey, gik);
   EXPECT_EQ(sealed.childInstanceKey, child);
   EXPECT_EQ(sealed.quiescedType, 2);
   EXPECT_FALSE(sealed.backingObjectUri.has_value());
   // One disk was expected at the start, so this commit brings the count from 1 to 0.
   EXPECT_EQ(Q("SELECT currentDisksRemaining FROM ReplicationGroup;"), "0");

   // A helper child moves the top but seals nothing and counts no disk.
   ASSERT_OK(db.AddDiskInstance(d, true, child, 2, std::nullopt, disk));
   DbKey helper = disk.tempInstanceKey;
   ASSERT_OK(db.CommitDiskInstance(d, true, 0, 0, gik, 0, std::nullopt, std::nullopt));
   EXPECT_EQ(Q("SELECT currentDisksRemaining FROM ReplicationGroup;"), "0");
   DbDiskInstance mid;
   ASSERT_OK(db.GetDiskInstance(child, mid));
   EXPECT_FALSE(mid.isComplete);

   // Committing without a temporary child fails as a whole.
   EXPECT_ERR(db.CommitDiskInstance(d, false, 0, 0, gik, 0, std::nullopt, std::nullopt));
   ASSERT_OK(db.GetDiskInfo(d, disk));
   EXPECT_EQ(disk.currentInstanceKey, helper);
   ASSERT_OK(db.AbortDiskInstance(d)); // nothing to abort

   // An instance of an unknown disk is not committed.
   DbDiskInfo none;
   TavError err = db.AddDiskInstance(Did("ghost"), false, DbKey(), 0, std::nullopt, none);
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::NoSuchReplicatedDisk);
   EXPECT_EQ(Q("SELECT COUNT(*) FROM DiskInstance WHERE diskID='ghost';"), "0");

   // Zombify the base: the disk's base moves to its child, which loses its parent.
   DbDiskInstance t, c;
   // ZombifyCollapsedInstance works on records the caller has loaded. It changes the rows and also
   // these copies, as the checks on disk and c show.
   ASSERT_OK(db.GetDiskInstance(base, t));
   ASSERT_OK(db.GetDiskInstance(child, c));
   ASSERT_OK(db.GetDiskInfo(d, disk));
   ASSERT_OK(db.ZombifyCollapsedInstance(disk, t, c));
   EXPECT_EQ(disk.baseInstanceKey, child);
   EXPECT_FALSE(c.parentInstanceKey.Valid());
   EXPECT_EQ(c.basename, "c1.vmdk"); // depth 1 takes the parent's name
   EXPECT_EQ(Q("SELECT baseInstanceKey FROM ReplicatedDisk;"), std::to_string(child.value));
   // The collapsed row is not deleted at once. It stays in prune phase 3 until
   // RemoveZombieInstance takes it out.
   EXPECT_EQ(Q("SELECT prunePhase FROM DiskInstance WHERE diskInstanceKey=" + std::to_string(base.value) + ";"), "3");
   ASSERT_OK(db.RemoveZombieInstance(base));

   // The base is now the former child, so the disk goes back to that instance and its content id
   // is emptied.
   ASSERT_OK(db.ResetDiskToBaseInstance(d));
   ASSERT_OK(db.GetDiskInfo(d, disk));
   EXPECT_EQ(disk.currentInstanceKey, disk.baseInstanceKey);
   EXPECT_EQ(disk.longContentId, "");
   Kernix::Ref<GroupBackupState> state;
   ASSERT_OK(db.SelectGroupState(g, state));
   ASSERT_EQ(state->disks.size(), 1u);
   // Three instances were made and the zombie was removed, which leaves the child and the helper.
   EXPECT_EQ(state->diskInstancesByDisk[0].size(), 2u);
}

// The writes of an instance's last disk: the new instance named as it is
// added, and the commit that completes the group instance with it.
TEST_F(GroupDbTest, ALastDiskCommitCompletesItsInstanceOrNothing)
{
   CreateWithGroup();
   const Tav_DiskUUID a = AddDisk("la"), b = AddDisk("lb");
   DbKey gik;
   ASSERT_OK(db.StartNewInstance(g, "L", 1, 0, 2, Timestamp(1000, 0), "s", gik));
   DbDiskInfo disk;
   ASSERT_OK(db.GetDiskInfo(a, disk));
   // The name contains the row's own key, which exists only after the insert: key 3 would give
   // "it's.3.zimg". The apostrophe makes sure that the text is quoted properly on its way into
   // SQL.
   ASSERT_OK(db.AddDiskInstance(a, false, disk.currentInstanceKey, 1, std::nullopt, disk,
                                DistDb::KeyedBasename{"it's.", ".zimg"}));
   const std::string key = std::to_string(disk.tempInstanceKey.value);
   EXPECT_EQ(Q("SELECT basename FROM DiskInstance WHERE diskInstanceKey = " + key), "it's." + key + ".zimg");
   // The first of two disks commits without completion data, so the group instance stays open with
   // one disk remaining.
   ASSERT_OK(db.CommitDiskInstance(a, false, 7, 100, gik, 0, std::nullopt, std::nullopt));

   DistDb::InstanceCompletion done;
   done.group = g;
   done.start = Timestamp(1000, 0);
   // 1960 - 1000 is 960 seconds or 16 minutes, one over the rpo of 15, so a violation of 1 is
   // expected below.
   done.completion = Timestamp(1960, 0);
   done.rpoMinutes = 15;
   done.pinned = true;
   // Without a new instance to commit, neither is written.
   EXPECT_ERR(db.CommitDiskInstance(b, false, 3, 50, gik, 0, std::nullopt, std::nullopt, &done));
   EXPECT_EQ(Q("SELECT IFNULL(completionTime, 'open') || counterValue FROM GroupInstance"), "open0");
   EXPECT_EQ(Q("SELECT currentDisksRemaining FROM ReplicationGroup"), "1");

   ASSERT_OK(db.GetDiskInfo(b, disk));
   ASSERT_OK(db.AddDiskInstance(b, false, disk.currentInstanceKey, 1, std::nullopt, disk));
   ASSERT_OK(db.CommitDiskInstance(b, false, 3, 50, gik, 0, std::nullopt, std::nullopt, &done));
   // The figures are both disks': bytes added up, the longest time.
   EXPECT_EQ(Q("SELECT transferBytes || ' ' || transferSeconds || ' ' || rpoViolation || ' ' || isPinned || ' ' || "
               "counterValue || ' ' || (completionTime IS NOT NULL) FROM GroupInstance"),
             "150 7 1 1 1 1");
   // Completion also frees the group for its next instance.
   EXPECT_EQ(Q("SELECT IFNULL(currentInstanceKey, 'none') || currentDisksRemaining FROM ReplicationGroup"), "none0");
   ASSERT_OK(db.GetDiskInfo(b, disk));
   EXPECT_FALSE(disk.tempInstanceKey.Valid());
   // Both disks have one sealed instance that points to the completed group instance.
   EXPECT_EQ(Q("SELECT COUNT(*) FROM DiskInstance WHERE isComplete = 1 AND groupInstanceKey = " + gik.ToSql()), "2");
}

TEST_F(GroupDbTest, PersistentCleanupRows)
{
   Create();
   DbKey k1, k2, k3;
   // Without a batch a cleanup need not wait for a commit; with one it waits until its batch is
   // committed.
   ASSERT_OK(db.AddPersistentCleanup(0, Path("ds1", "a"), Path(), 0, false, "", false, std::nullopt, k1));
   ASSERT_OK(
      db.AddPersistentCleanup(1, Path("ds2", "b"), Path("ds2", "b/c"), 1, true, "b1", true, std::string(""), k2));
   ASSERT_OK(db.AddPersistentCleanup(2, Path("ds2", "d"), Path(), 0, false, "b2", false, std::nullopt, k3));
   std::vector<DbPersistentCleanup> rows;
   ASSERT_OK(db.GetCleanups("", rows));
   ASSERT_EQ(rows.size(), 3u);
   EXPECT_EQ(rows[0].batchID, "");
   EXPECT_FALSE(rows[0].waitCommit);
   EXPECT_EQ(rows[0].childPath, "");
   EXPECT_FALSE(rows[0].snapshotCookie.has_value());
   EXPECT_TRUE(rows[1].waitCommit);
   // An empty cookie is kept apart from no cookie: the empty string reads back as a value, the
   // missing one as none.
   EXPECT_TRUE(rows[1].snapshotCookie.has_value());
   ASSERT_OK(db.CommitPersistentCleanupBatch("b1"));
   // Only the row of batch b1 is freed. The third row belongs to b2 and goes on waiting.
   EXPECT_EQ(Q("SELECT group_concat(waitCommit) FROM PersistentCleanups;"), "0,0,1");
   std::set<std::string> ds;
   ASSERT_OK(db.GetDsPathList(ds));
   EXPECT_EQ(ds, (std::set<std::string>{"ds1", "ds2"}));
   // Both ds2 rows go and the ds1 row stays. The name with an apostrophe matches nothing but must
   // not break the statement.
   ASSERT_OK(db.RemovePersistentCleanupsForDsPaths({"ds2", "it's"}));
   EXPECT_EQ(Q("SELECT COUNT(*) FROM PersistentCleanups;"), "1");
   // Values outside the known types get a fallback name, negative ones included.
   EXPECT_STREQ(DistDb::ToCleanupTypeName(5), "unknown");
   EXPECT_STREQ(DistDb::ToCleanupTypeName(-1), "unknown");
   // A start value other than 0 shows that the stored default was really read.
   int64_t adj = 1;
   ASSERT_OK(db.GetTimeAdjustment(adj));
   EXPECT_EQ(adj, 0);
   ASSERT_OK(db.SetTimeAdjustment(-3600));
   ASSERT_OK(db.GetTimeAdjustment(adj));
   EXPECT_EQ(adj, -3600);
}

TEST_F(GroupDbTest, ShutdownDropsUnboundEntriesAndKeepsBoundHandles)
{
   Create();
   Tav_UUID other = Gid("shutdown-other");
   Path otherDir("ds1", "other-group");
   DistDb idle;
   ASSERT_OK(DistDb::NewAtPath(other, otherDir.FullPath(), kHostA, idle));
   // Leaves this second database with the cache as its sole holder, in contrast to the one the
   // fixture still has bound.
   idle.Release();
   ASSERT_EQ(DbEngineCache::Get().HoldersForTest(other), 1u);
   // Without a purge thread there is no one to wait for.
   DbEngineCache::Get().Shutdown();
   EXPECT_EQ(DbEngineCache::Get().HoldersForTest(other), 0u);
   EXPECT_EQ(DbEngineCache::Get().HoldersForTest(g), 1u); // only our handle
   // A handle bound before the shutdown goes on writing afterwards.
   EXPECT_OK(db.SetTimeAdjustment(1));
   // The cache can be used again after a shutdown, this time with a purge thread to stop.
   DbEngineCache::Get().StartPurgeThread();
   DbEngineCache::Get().Shutdown(); // returns once the purge thread has left
   db.Release();
   EXPECT_EQ(DbEngineCache::Get().HoldersForTest(g), 0u);
}

TEST_F(GroupDbTest, HandleMoveFollowsTheDatabaseToItsNewPlace)
{
   CreateWithGroup();
   Path target("ds2", "moved/groupdb.db");
   // The target directory has to exist beforehand: the prepare that follows fails for a missing
   // one.
   std::filesystem::create_directories(target.Dirname().FullPath());
   EXPECT_ERR(db.MovePrepare(Full("ds2/missing-dir/x.db")));
   // Cancelling after a failed prepare succeeds and leaves no target behind, so another move can
   // be prepared.
   ASSERT_OK(db.MoveCancel());
   EXPECT_EQ(db.MoveTarget(), "");
   ASSERT_OK(db.MovePrepare(target.FullPath()));
   ASSERT_OK(db.MoveCommit());
   // The bound handle follows the move without being routed again: its path and datastore change
   // and the old file is gone.
   EXPECT_EQ(db.GetDbFilePath(), target.FullPath());
   EXPECT_EQ(db.GetDatastore(), "ds2");
   EXPECT_FALSE(std::filesystem::exists(dbFile));
   // The write has to be looked up at the new path, since the fixture's dbFile still names the old
   // one.
   ASSERT_OK(db.SetGroupRpo(g, 77));
   EXPECT_EQ(Scalar(target.FullPath(), "SELECT rpo FROM ReplicationGroup;"), "77");
   DistDb other;
   // Points the in-process map at the new directory, so that routing another handle agrees with
   // the place the database moved to.
   maps->AddMapping(g, "svc", Path(), target.Dirname(), kHostA, 30009);
   ASSERT_OK(other.Route(g));
   EXPECT_EQ(other.GetDbFilePath(), target.FullPath());
}

TEST_F(GroupDbTest, StateAndOwnerQueries)
{
   CreateWithGroup();
   DistDbState st = DistDb::GetDbState(g, "svc", dir);
   EXPECT_TRUE(st.open);
   EXPECT_TRUE(st.fileExists);
   EXPECT_EQ(st.dbOwner, kHostA);
   EXPECT_TRUE(st.inMappingCache);
   EXPECT_FALSE(st.inMapping); // no mapping database on the datastore
   DistDbState none = DistDb::GetDbState(Gid("absent"), "svc", Path("ds1", "nowhere"));
   EXPECT_FALSE(none.open || none.fileExists || none.inMappingCache);
   // The owner check before an upgrade reads a file of an older version.
   db.Release();
   DbEngineCache::Get().RemoveGroup(g);
   // Only the version stamp is changed, and with the database closed, so the probe has to open the
   // file itself and read the older version from it.
   Scalar(dbFile, "PRAGMA user_version = 30005;");
   DistDb probe;
   EXPECT_OK(probe.CheckOwnerForUpgrade(g, kHostA));
   TavError err = probe.CheckOwnerForUpgrade(g, kHostB);
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::GroupHasOwner);
   EXPECT_FALSE(probe.IsBound());
   // A version below the oldest supported one is refused even when the owner matches.
   Scalar(dbFile, "PRAGMA user_version = 29000;");
   EXPECT_ERR(probe.CheckOwnerForUpgrade(g, kHostA));
}

TEST_F(GroupDbTest, ZombifyAMiddleInstanceAndSwapNames)
{
   CreateWithGroup();
   Tav_DiskUUID d = AddDisk("z1");
   DbKey gik;
   ASSERT_OK(db.StartNewInstance(g, "L", 1, 0, 3, Timestamp(1000, 0), "s", gik));
   DbDiskInfo disk;
   ASSERT_OK(db.GetDiskInfo(d, disk));
   // Builds base, middle and top under the names z1.vmdk, z1-001.vmdk and z1-002.vmdk. The new
   // instances are added with depth 0, which matters for the name check below.
   std::vector<DbKey> chain{disk.baseInstanceKey};
   for (int i = 0; i < 2; ++i) {
      ASSERT_OK(db.AddDiskInstance(d, false, chain.back(), 0, std::nullopt, disk));
      chain.push_back(disk.tempInstanceKey);
      ASSERT_OK(db.SetDiskInstanceBasename(chain.back(), "z1-00" + std::to_string(i + 1) + ".vmdk"));
      // The object URI goes to the instance being sealed, so the middle one gets it in the second
      // pass.
      ASSERT_OK(db.CommitDiskInstance(d, false, 1, 1, gik, 1, std::nullopt, std::string("obj://x")));
   }
   DbDiskInstance t, c;
   ASSERT_OK(db.GetDiskInstance(chain[1], t));
   ASSERT_OK(db.GetDiskInstance(chain[2], c));
   EXPECT_EQ(t.backingObjectUri.value_or(""), "obj://x");
   ASSERT_OK(db.GetDiskInfo(d, disk));
   // Taking out the middle one joins its neighbours, so the base and the top must now point at
   // each other in both directions.
   ASSERT_OK(db.ZombifyCollapsedInstance(disk, t, c));
   DbDiskInstance parent;
   ASSERT_OK(db.GetDiskInstance(chain[0], parent));
   EXPECT_EQ(parent.childInstanceKey, chain[2]);
   ASSERT_OK(db.GetDiskInstance(chain[2], c));
   EXPECT_EQ(c.parentInstanceKey, chain[0]);
   EXPECT_EQ(c.basename, "z1-002.vmdk"); // depth 0 keeps its own name
   ASSERT_OK(db.GetDiskInstance(chain[1], t));
   EXPECT_EQ(t.prunePhase, 3);
   // A copy, so that the swap's change to the record passed in can be told from the row read
   // before.
   DbDiskInstance a = parent;
   ASSERT_OK(db.SwapInstanceBasenames(d, a, c));
   EXPECT_EQ(a.basename, "z1-002.vmdk");
   ASSERT_OK(db.GetDiskInstance(chain[2], c));
   EXPECT_EQ(c.basename, "z1.vmdk");
   // The swap also moves the second instance on to prune phase 5, in the same call that exchanges
   // the names.
   EXPECT_EQ(c.prunePhase, 5);
}

TEST_F(GroupDbTest, OwnerBarrierCornerCases)
{
   CreateWithGroup();
   std::vector<std::string> owners;
   DbServices::Hooks hooks;
   hooks.ownerChange = [&](const Tav_UUID&, const std::string& owner) { owners.push_back(owner); };
   // From here on the refused writes report the owner they found. The rows are changed with plain
   // SQL, so the handle has to notice the change by itself.
   DbServices::Install(hooks);
   // Header row missing while the group row exists: refused, event with no owner.
   Scalar(dbFile, "DELETE FROM DistDbHeader;");
   EXPECT_EQ(db.ReadOwnerId(), "");
   EXPECT_TAV_CODE(db.SetGroupRpo(g, 1), TavErrorClass::Tav, TavErrorCode::GroupHasOwner);
   ASSERT_EQ(owners.size(), 1u);
   EXPECT_EQ(owners[0], "");
   // Another owner and no group row: refused without an event.
   Scalar(dbFile, "INSERT INTO DistDbHeader (ownerId) VALUES ('" + std::string(kHostB) + "');");
   Scalar(dbFile, "DELETE FROM ReplicationGroup;");
   EXPECT_TAV_CODE(db.SetGroupRpo(g, 1), TavErrorClass::Tav, TavErrorCode::GroupHasOwner);
   EXPECT_EQ(owners.size(), 1u);
   // Both tables empty: the barrier lets the write through.
   Scalar(dbFile, "DELETE FROM DistDbHeader;");
   // The update finds no group row to change and still returns success.
   EXPECT_OK(db.SetGroupRpo(g, 1));
}

TEST_F(GroupDbTest, BulkQueriesAndRemovingASharedFile)
{
   CreateWithGroup();
   DbKey k1, k2;
   ASSERT_OK(db.StartNewInstance(g, "L1", 1, 10, 0, Timestamp(1000, 0), "s", k1));
   ASSERT_OK(db.AddFile(g, k1, 1, "vm.qcfx", 0, "", Timestamp(1000, 0)));
   DbFileInfo f;
   ASSERT_OK(db.GetInstanceFileByIdentifier(k1, 1, "vm.qcfx", f));
   ASSERT_OK(db.StartNewInstance(g, "L2", 2, 10, 0, Timestamp(1001, 0), "s", k2));
   // Links the existing file to the second instance, so one file row is now shared by two
   // instances.
   ASSERT_OK(db.AddFileToInstance(g, k2, false, f.fileKey));
   AddDisk("d1");

   // Starts with one element to show that results are appended and not put in its place.
   std::vector<DbFileInfo> files(1);
   ASSERT_OK(db.GetConfiguredFiles(g, 1, files));
   ASSERT_EQ(files.size(), 2u); // appended after what was there
   EXPECT_EQ(files[1].identifier, "vm.qcfx");
   files.clear();
   // The file was added with type 1, so asking for type 2 finds nothing, and that is no error.
   ASSERT_OK(db.GetConfiguredFiles(g, 2, files));
   EXPECT_TRUE(files.empty());
   std::vector<DbGroupInstance> instances;
   ASSERT_OK(db.GetInstancesOfFile(f.fileKey, instances));
   EXPECT_EQ(instances.size(), 2u);
   std::vector<DbDiskInfo> disks;
   ASSERT_OK(db.GetConfiguredDisks(g, disks));
   EXPECT_EQ(disks.size(), 1u);
   disks.clear();
   ASSERT_OK(db.GetAllDisksForDsPath("ds1", disks));
   EXPECT_EQ(disks.size(), 1u);
   std::vector<DbGroupInfo> vms;
   ASSERT_OK(db.GetAllVmsForDsPath(dir.Datastore(), vms));
   EXPECT_EQ(vms.size(), 1u);

   // Another instance still lists the file: its row stays.
   ASSERT_OK(db.RemoveFile(f.fileKey, k1));
   EXPECT_EQ(Q("SELECT COUNT(*) FROM ReplicatedFile;"), "1");
   ASSERT_OK(db.RemoveFile(f.fileKey, k2));
   EXPECT_EQ(Q("SELECT COUNT(*) FROM ReplicatedFile;"), "0");
}

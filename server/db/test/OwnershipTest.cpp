// Loading, releasing and erasing group databases, and two processes racing
// to own one group.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/nep/Nep.h"
#include "server/db/DbEngineCache.h"
#include "server/db/DistDb.h"
#include "server/db/MappingDb.h"
#include "tests/support/DbTestEnv.h"
#include "tests/support/TavTestSupport.h"

namespace {

// Builds a group on disk as another server would leave it, then loads, releases, marks or erases
// it through DistDb and checks each place that records ownership. Those places are the mapping
// row, the header of the group's own database and the process's mapping cache, and an operation
// has to leave them in agreement. MakeGroup prepares the first two and empties the cache, while
// MappingOwner and DbOwner read the databases directly, so a stale cache cannot hide a wrong row.
// Tests with several cases or rounds call TearDown and then SetUp between them to move on to a new
// group.
class OwnershipTest : public DbTest {
protected:
   // The counter gives each call a new group id and directory, so a test may call this repeatedly.
   // The paths are built from ds as it stands at the call, so a test that changes ds has to run
   // SetUp again before using dir or dbFile.
   void SetUp() override
   {
      DbTest::SetUp();
      g = Gid("owned-group-" + std::to_string(++counter));
      dir = Path(ds, "grp" + std::to_string(counter));
      dbFile = dir.Join(DistDb::GroupDbFileName).FullPath();
   }
   // The cached engine is dropped while g still names it; a SetUp that follows replaces g, and the
   // old group could no longer be reached through it.
   void TearDown() override
   {
      DbEngineCache::Get().RemoveGroup(g);
      DbTest::TearDown();
   }
   // A group as another server left it: database and mapping naming owner
   // (empty: unowned), nothing open or cached here.
   void MakeGroup(const std::string& mappingOwner, const std::string& dbOwner, bool twoGroups = false)
   {
      {
         DistDb db;
         ASSERT_OK(DistDb::NewAtPath(g, dir.FullPath(), kHostA, db));
         // This cache entry serves only while the database is being made and is taken out again
         // below.
         maps->AddMapping(g, "svc", Path(), dir, kHostA, DistDb::NewestVersion());
         ASSERT_OK(db.AddGroup(g, dir, 15, RetentionPolicyRef(), false, "site", false, 30));
         if (twoGroups) {
            Tav_UUID other = Gid("stray-group");
            ASSERT_OK(db.AddGroup(other, dir, 15, RetentionPolicyRef(), false, "site", false, 30));
         }
      }
      // The handle's scope has ended, so the engine can be dropped before the header is changed by
      // plain SQL behind its back.
      DbEngineCache::Get().RemoveGroup(g);
      maps->RemoveMapping(g);
      // No owner is written as NULL in the database header but as empty text in the mapping row:
      // an empty dbOwner gives "SET ownerId = NULL", a host id is put in quotes.
      std::string owner = dbOwner.empty() ? "NULL" : "'" + dbOwner + "'";
      Scalar(dbFile, "UPDATE DistDbHeader SET ownerId = " + owner);
      ASSERT_EQ(DbOwner(), dbOwner.empty() ? "NULL" : dbOwner);
      // The row goes straight to the mapping database, so the cache does not know the group and a
      // load has to find it on disk.
      MappingDb mdb(ds, "svc", true);
      ASSERT_OK(mdb.AddMapping(g, dir, mappingOwner, DistDb::NewestVersion(), true));
   }
   std::string MappingOwner()
   {
      MappingDb mdb(ds, "svc", false);
      MappingDb::GroupMapping row;
      EXPECT_OK(mdb.GetMapping(g, row));
      return row.ownerId;
   }
   std::string DbOwner() { return Scalar(dbFile, "SELECT ownerId FROM DistDbHeader"); }
   // Two servers see one datastore and load the same unowned group at the
   // same moment: exactly one of them ends up the owner.
   void Race(int rounds)
   {
      for (int round = 0; round < rounds; ++round) {
         SCOPED_TRACE(round);
         // TearDown has to come first, as it drops the engine of the current g before SetUp picks
         // the next group.
         TearDown();
         SetUp();
         MakeGroup("", "");
         // The pipe is a starting gate. Nothing is ever written to it; both children block in read
         // until the last write end is closed.
         int go[2];
         ASSERT_EQ(pipe(go), 0);
         const char* hosts[2] = {kHostA, kHostB};
         pid_t kids[2];
         for (int i = 0; i < 2; ++i) {
            kids[i] = fork();
            ASSERT_GE(kids[i], 0);
            if (kids[i] == 0) {
               // A child that kept its own copy of the write end would never see end-of-file and
               // would wait forever.
               close(go[1]);
               char c;
               // A read that returns anything but end-of-file exits with 3, which counts neither
               // as a win nor as a refusal and so fails the round.
               if (read(go[0], &c, 1) != 0)
                  _exit(3);
               DbSettings::ClearOverridesForTest(); // the real retry policy: the two contend
               // Each child takes its own host id and an empty mapping cache before it loads, so
               // the two meet only through the databases on disk.
               DbServices::SetDurableHostId(hosts[i]);
               GroupMapCache::SetProcessCache(Kernix::Ref<GroupMapCache>(new GroupMapCache()));
               TavError err = DistDb::LoadGroupDb(g, ds, "svc", false, false);
               if (err && !err.IsTavCode(TavErrorCode::GroupHasOwner)) {
                  fprintf(stderr, "loader: %s\n", err.Summarize().c_str());
               }
               // The exit code carries the result to the parent: 0 for the owner, 1 for a refusal
               // because the group has an owner, 2 for another error. _exit skips the exit
               // handlers inherited from the test process.
               _exit(!err ? 0 : err.IsTavCode(TavErrorCode::GroupHasOwner) ? 1 : 2);
            }
         }
         close(go[0]);
         close(go[1]); // both start on end-of-file
         int wins = 0, refused = 0;
         std::string winner;
         for (int i = 0; i < 2; ++i) {
            int status = 0;
            ASSERT_EQ(waitpid(kids[i], &status, 0), kids[i]);
            ASSERT_TRUE(WIFEXITED(status));
            if (WEXITSTATUS(status) == 0) {
               ++wins;
               winner = hosts[i];
            }
            refused += WEXITSTATUS(status) == 1;
         }
         // Both counts are needed: one winner beside a child that failed with 2 gives one win but
         // no refusal, and that is not a clean race.
         EXPECT_EQ(wins, 1);
         EXPECT_EQ(refused, 1);
         // The mapping and the header must name the same host, the one whose process reported
         // success.
         EXPECT_EQ(MappingOwner(), winner);
         EXPECT_EQ(DbOwner(), winner);
      }
   }


   static inline int counter = 0;
   std::string ds = "ds1";
   Tav_UUID g;
   Path dir;
   std::string dbFile;
};

TEST_F(OwnershipTest, LoadTakesAnUnownedGroupAndReleaseGivesItBack)
{
   MakeGroup("", "");
   TavError err = DistDb::LoadGroupDb(g, "ds1", "svc", false, false);
   ASSERT_OK(err);
   // One load claims the group in the mapping row, the database header and the cache.
   EXPECT_EQ(MappingOwner(), kHostA);
   EXPECT_EQ(DbOwner(), kHostA);
   GroupMapCache::Mapping m;
   ASSERT_OK(maps->Lookup(g, m));
   EXPECT_EQ(m.ownerId, kHostA);

   err = DistDb::ReleaseOwner(g, true);
   ASSERT_OK(err);
   // Release undoes all three: empty text in the mapping, NULL in the header and no cache entry.
   EXPECT_EQ(MappingOwner(), "");
   EXPECT_EQ(DbOwner(), "NULL");
   EXPECT_ERR(maps->Lookup(g, m));
}

TEST_F(OwnershipTest, AnotherOwnerIsRefusedUnlessForced)
{
   MakeGroup(kHostB, kHostB);
   TavError err = DistDb::LoadGroupDb(g, "ds1", "svc", false, false);
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::GroupHasOwner);
   // The refused load must leave both records as they were; only the call with true as its fourth
   // argument takes the group over.
   EXPECT_EQ(MappingOwner(), kHostB);
   EXPECT_EQ(DbOwner(), kHostB);

   err = DistDb::LoadGroupDb(g, "ds1", "svc", true, false);
   ASSERT_OK(err);
   EXPECT_EQ(MappingOwner(), kHostA);
   EXPECT_EQ(DbOwner(), kHostA);
}

TEST_F(OwnershipTest, AFailedLoadHandsTheMappingBack)
{
   struct Case {
      const char* name;
      bool twoGroups;
      const char* dbOwner;
      TavErrorCode::ErrNum code;
   };
   // In both cases the mapping is free and the obstacle lies in the database: a second group row,
   // or a header that names kHostB. The load must then leave the mapping unowned and the cache
   // without an entry.
   const Case cases[] = {
      {"two group rows", true, "", TavErrorCode::DbCorrupted},
      {"database owned elsewhere", false, kHostB, TavErrorCode::GroupHasOwner},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      TearDown();
      SetUp();
      MakeGroup("", c.dbOwner, c.twoGroups);
      TavError err = DistDb::LoadGroupDb(g, "ds1", "svc", false, false);
      EXPECT_TAV_CODE(err, TavErrorClass::Tav, c.code);
      EXPECT_EQ(MappingOwner(), "");
      GroupMapCache::Mapping m;
      EXPECT_ERR(maps->Lookup(g, m));
   }
}

TEST_F(OwnershipTest, ZapRefusesABoundDatabaseAndErasesAnIdleOne)
{
   MakeGroup("", "");
   ASSERT_OK(DistDb::LoadGroupDb(g, "ds1", "svc", false, false));
   {
      // This handle keeps the database bound, so the erase is refused and file and owner stay. The
      // same call succeeds once the scope has ended.
      DistDb bound;
      ASSERT_OK(DistDb::Route(bound, g));
      TavError err = DistDb::ZapGroup(g);
      EXPECT_ERR(err);
      EXPECT_NE(err.Summarize().find("is currently opened, doing nothing."), std::string::npos);
      EXPECT_TRUE(std::filesystem::exists(dbFile));
      EXPECT_EQ(MappingOwner(), kHostA);
   }
   TavError err = DistDb::ZapGroup(g);
   ASSERT_OK(err);
   EXPECT_FALSE(std::filesystem::exists(dbFile));
   MappingDb mdb("ds1", "svc", false);
   MappingDb::GroupMapping row;
   EXPECT_ERR(mdb.GetMapping(g, row));
   GroupMapCache::Mapping m;
   EXPECT_ERR(maps->Lookup(g, m));
}

TEST_F(OwnershipTest, ZapReportsAFileItCouldNotDelete)
{
   // In the database file's place, something unlink cannot remove.
   std::filesystem::create_directories(dbFile + "/stuck");
   {
      MappingDb mdb(ds, "svc", true);
      ASSERT_OK(mdb.AddMapping(g, dir, "", DistDb::NewestVersion(), true));
   }
   // Service and datastore are passed in because the group was mapped only on disk and has no
   // cache entry.
   TavError err = DistDb::ZapGroupOnDatastore(g, "svc", ds);
   EXPECT_ERR(err);
   EXPECT_NE(err.Summarize().find("While deleting the database of group"), std::string::npos) << err.Summarize();
   MappingDb mdb(ds, "svc", false);
   MappingDb::GroupMapping row;
   EXPECT_ERR(mdb.GetMapping(g, row)); // the other steps still ran
}

// A removal marks the mapping, then its rows and files go, then the
// mapping: cut short at any of those, the marked mapping keeps new handles
// off the database and the next load (at start-up or through the API)
// finishes the removal from what is left.
TEST_F(OwnershipTest, AMarkedRemovalIsFinishedFromWhateverItLeft)
{
   // Each case says how far the removal got before it was cut short, and which way the next load
   // comes.
   struct Case {
      const char* name;
      bool rowsGone;
      bool filesGone;
      bool throughTheApi;
   };
   const Case cases[] = {
      {"marked only", false, false, false},
      {"rows gone", true, false, false},
      {"files gone", true, true, false},
      {"rows gone, loaded through the API", true, false, true},
      {"files gone, loaded through the API", true, true, true},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      TearDown();
      SetUp();
      MakeGroup("", "");
      ASSERT_OK(DistDb::LoadGroupDb(g, "ds1", "svc", false, false));
      {
         DistDb db;
         // The handle must be bound before the mark, since Route refuses a marked group. The bound
         // one still works afterwards and removes the rows.
         ASSERT_OK(DistDb::Route(db, g));
         ASSERT_OK(DistDb::MarkRemoving(g));
         if (c.rowsGone) {
            ASSERT_OK(db.RemoveGroup(g));
         }
      }
      DbEngineCache::Get().RemoveGroup(g);
      {
         MappingDb mdb(ds, "svc", false);
         MappingDb::GroupMapping row;
         ASSERT_OK(mdb.GetMapping(g, row));
         // The mark is a reserved version number in the mapping row; the row itself stays, so the
         // removal can still be found and finished.
         EXPECT_EQ(row.version, static_cast<int32_t>(DistDb::kRemovingMappingVersion));
      }
      DistDb refused;
      EXPECT_TAV_CODE(DistDb::Route(refused, g), TavErrorClass::Tav, TavErrorCode::DbObjectNotFound);
      if (c.filesGone) {
         ASSERT_OK(DistDb::UnlinkDbFiles(Path(dbFile)));
      }
      bool finished = false;
      if (c.throughTheApi) {
         // As a restarted server finds it: nothing cached.
         maps->RemoveMapping(g);
         // The load reports that there is no such group, yet it has finished the removal on the
         // way: the checks below find neither files nor mapping.
         EXPECT_TAV_CODE(DistDb::LoadGroupDb(g, "ds1", "svc", false, false), TavErrorClass::Tav,
                         TavErrorCode::NoSuchGroup);
      } else {
         ASSERT_OK(DistDb::FinishMarkedRemoval(g, finished));
         EXPECT_TRUE(finished);
      }
      EXPECT_FALSE(std::filesystem::exists(dbFile));
      EXPECT_FALSE(std::filesystem::exists(dbFile + "-journal"));
      MappingDb mdb(ds, "svc", false);
      MappingDb::GroupMapping row;
      EXPECT_ERR(mdb.GetMapping(g, row));
      GroupMapCache::Mapping m;
      EXPECT_ERR(maps->Lookup(g, m));
   }
}

TEST_F(OwnershipTest, AnUnmarkedGroupIsNoRemovalToFinish)
{
   MakeGroup("", "");
   ASSERT_OK(DistDb::LoadGroupDb(g, "ds1", "svc", false, false));
   // Starting from true shows that the call itself sets the flag to false.
   bool finished = true;
   ASSERT_OK(DistDb::FinishMarkedRemoval(g, finished));
   EXPECT_FALSE(finished);
   EXPECT_TRUE(std::filesystem::exists(dbFile));
   EXPECT_EQ(MappingOwner(), kHostA);
}

TEST_F(OwnershipTest, ScrubKeepsTheHeaderAndCounters)
{
   MakeGroup("", "");
   ASSERT_OK(DistDb::LoadGroupDb(g, "ds1", "svc", false, false));
   DistDb db;
   ASSERT_OK(DistDb::Route(db, g));
   TavError err = db.ScrubGroup(g);
   ASSERT_OK(err);
   // The group's row is gone, but the header still names its owner and the two GlobalInt rows
   // remain.
   EXPECT_EQ(Scalar(dbFile, "SELECT count(*) FROM ReplicationGroup"), "0");
   EXPECT_EQ(DbOwner(), kHostA);
   EXPECT_EQ(Scalar(dbFile, "SELECT count(*) FROM GlobalInt"), "2");
}

TEST_F(OwnershipTest, UpdateDbOwnerRescansTheHostsDatastoresForAnUnknownGroup)
{
   MakeGroup(kHostA, kHostA);
   TavError err = DistDb::UpdateDbOwner(g, kHostB);
   EXPECT_ERR(err); // no datastore known: the group cannot be found
   DbServices::Hooks hooks;
   // With this hook the same call can learn of ds1, scan it and find the group that the first
   // attempt could not.
   hooks.localDatastores = [](std::set<std::string>& out) {
      out = {"ds1"};
      return TavError::NONE;
   };
   DbServices::Install(hooks);
   err = DistDb::UpdateDbOwner(g, kHostB);
   ASSERT_OK(err);
   EXPECT_EQ(DbOwner(), kHostB);
}

TEST_F(OwnershipTest, MappingOwnerUpdateRescansAndAnEmptyOwnerTextIsNoOwner)
{
   MakeGroup("", "");
   Scalar(dbFile, "UPDATE DistDbHeader SET ownerId = ''"); // as earlier builds made an unowned group
   DbServices::Hooks hooks;
   hooks.localDatastores = [](std::set<std::string>& out) {
      out = {"ds1"};
      return TavError::NONE;
   };
   DbServices::Install(hooks);
   // The group is not cached here either, so this call also depends on the hook to find the
   // mapping.
   TavError err = DistDb::UpdateMappingOwner(g, kHostB);
   ASSERT_OK(err);
   EXPECT_EQ(MappingOwner(), kHostB);
   // The header holds empty text, not NULL, and must still count as unowned for kHostB to be
   // written.
   err = DistDb::UpdateDbOwner(g, kHostB);
   ASSERT_OK(err);
   EXPECT_EQ(DbOwner(), kHostB);
}

TEST_F(OwnershipTest, TwoProcessesRacingForOneGroupHaveOneWinner) { Race(4); }

// The same on a datastore that reports NFS: the databases go through the NFS
// layer and its platform locks.
TEST_F(OwnershipTest, TwoProcessesRacingOnNfsHaveOneWinner)
{
   // Race starts with TearDown and SetUp, which rebuild dir and dbFile from this new ds; the paths
   // made before still point into ds1.
   ds = "nfs1";
   std::filesystem::create_directories(root + "/nfs1/x");
   // The override is set before Race forks, so both children inherit it.
   Nep_SetFsTypeOverride((root + "/nfs1").c_str(), "NFS");
   bool nfs = false;
   TavError err = Path("nfs1", "x").IsOnNFSDatastore(nfs);
   ASSERT_OK(err);
   // Two stand-ins answer the volume query; only one of them honours the
   // override.
   if (!nfs)
      GTEST_SKIP() << "the volume query linked in does not honour the NFS override";
   Race(2);
}

} // namespace

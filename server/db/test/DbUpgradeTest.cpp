// Upgrades of group database files of every older schema version, made here
// from the current schema minus the columns each later release added.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <set>

#include "server/db/DistDb.h"
#include "server/db/MappingDb.h"
#include "tests/support/DbTestEnv.h"
#include "tests/support/TavTestSupport.h"

namespace {

// One column that a release introduced: the schema version that brought it, the table it belongs
// to and its name.
struct Added {
   uint32_t version;
   const char* table;
   const char* column;
};

// The columns each version added, as the releases wrote them.
const Added kAdded[] = {
   {30003, "PersistentCleanups", "cleanupOnInit"}, {30004, "DiskInstance", "backingObjectUri"},
   {30004, "GroupInstance", "isPrepared"},         {30004, "ReplicatedDisk", "runningPointObjectUri"},
   {30005, "DiskInstance", "snapshotCookie"},      {30006, "PersistentCleanups", "snapshotCookie"},
   {30007, "DiskInstance", "promotedName"},        {30007, "GroupInstance", "isPromoted"},
   {30007, "ReplicationGroup", "biosUuid"},        {30008, "GroupInstance", "isReleased"},
};

// A column definition begins with the name, so the text before the first space is enough:
// "isPrepared INTEGER NOT NULL DEFAULT 0" gives "isPrepared". A definition without a space comes
// back whole.
std::string ColumnName(const std::string& def) { return def.substr(0, def.find(' ')); }

// Tells whether a file of the given version still lacks the column. The comparison is strict
// because a release's own columns belong to its files: isPrepared (30004) is missing at 30003 and
// present at 30004. A column not listed in kAdded counts as present in every version.
bool AddedAfter(uint32_t version, const std::string& table, const std::string& column)
{
   for (const Added& a : kAdded) {
      if (a.version > version && table == a.table && column == a.column)
         return true;
   }
   return false;
}

// Reads the column names straight from the file, without DistDb. The read-only open cannot create
// a missing file. If the statement cannot be prepared, st stays null, the loop is skipped and an
// empty set comes back.
std::set<std::string> Columns(const std::string& file, const std::string& table)
{
   std::set<std::string> out;
   sqlite3* db = nullptr;
   sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
   sqlite3_stmt* st = nullptr;
   sqlite3_prepare_v2(db, ("PRAGMA table_info(" + table + ")").c_str(), -1, &st, nullptr);
   // Field 1 of a table_info row is the column name.
   while (st && sqlite3_step(st) == SQLITE_ROW)
      out.insert(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
   sqlite3_finalize(st);
   sqlite3_close(db);
   return out;
}

class DbUpgradeTest : public DbTest {
protected:
   void SetUp() override
   {
      DbTest::SetUp();
      // SetUp also runs in the middle of tests that loop over versions, so the number makes a new
      // group id, directory and file for each pass.
      g = Gid("upgrade-group-" + std::to_string(++counter));
      dir = Path("ds1", "grp" + std::to_string(counter));
      dbFile = dir.Join(DistDb::GroupDbFileName).FullPath();
      std::filesystem::create_directories(dir.FullPath());
   }
   void TearDown() override
   {
      // The engine cache outlives a test, so its hold on this group has to be dropped here.
      DbEngineCache::Get().RemoveGroup(g);
      DbTest::TearDown();
   }

   // A file as the release of `version` left it, with its mapping row.
   void MakeOldFile(uint32_t version, const std::string& owner, const std::string& extraSql = "")
   {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(dbFile.c_str(), &db), SQLITE_OK);
      std::string sql;
      // Building from the current schema keeps the old files in step with it; a column added by a
      // later release must be listed in kAdded, or old files would already contain it.
      for (const DbTableSchema& t : DistDb::GetSchema().tables) {
         std::string cols;
         for (const std::string& def : t.columns) {
            if (AddedAfter(version, t.name, ColumnName(def)))
               continue;
            cols += (cols.empty() ? "" : ", ") + def;
         }
         // The key is written as a table constraint, which SQL accepts only after the column
         // definitions. It also covers keys of several columns.
         if (!t.primaryKey.empty()) {
            std::string pk;
            for (const std::string& c : t.primaryKey)
               pk += (pk.empty() ? "" : ", ") + c;
            cols += ", PRIMARY KEY (" + pk + ")";
         }
         sql += "CREATE TABLE " + t.name + " (" + cols + ");";
      }
      // A file of version 30000 gets the header table but no owner row, which is what the owner
      // check test relies on.
      if (version >= 30001)
         sql += "INSERT INTO DistDbHeader (ownerId) VALUES ('" + owner + "');";
      // The extra SQL comes after the tables, so it can alter or fill them.
      sql += extraSql;
      sql += "PRAGMA user_version=" + std::to_string(version) + ";";
      char* msg = nullptr;
      ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
      sqlite3_close(db);
      // The old version goes both into the mapping database on the datastore and into the
      // in-process map, so a test can see whether an upgrade raises the two of them.
      MappingDb mdb("ds1", "svc", true);
      ASSERT_OK(mdb.AddMapping(g, dir, owner, version, false));
      maps->AddMapping(g, "svc", mdb.GetRootDir(), dir, owner, version);
   }

   // Reads the row from the mapping database itself, not from the in-process map.
   uint32_t MappingVersion()
   {
      MappingDb mdb("ds1", "svc", false);
      MappingDb::GroupMapping row;
      EXPECT_OK(mdb.GetMapping(g, row));
      return static_cast<uint32_t>(row.version);
   }

   bool HasComment(const TavError& err, const std::string& text)
   {
      return err.Summarize().find(text) != std::string::npos;
   }

   // Shared by all tests of the fixture, since GoogleTest constructs a new fixture object for each
   // test.
   static inline int counter = 0;
   Tav_UUID g;
   Path dir;
   std::string dbFile;
};

TEST_F(DbUpgradeTest, EveryOlderVersionReachesTheNewestWithEveryColumn)
{
   for (uint32_t from = 30000; from < 30009; ++from) {
      SCOPED_TRACE(from);
      // GoogleTest has already called SetUp and will call TearDown after the body, so tearing down
      // first keeps the calls paired in every pass.
      TearDown();
      SetUp();
      MakeOldFile(from, kHostA);
      {
         // An old file is refused by plain routing. The inner scope ends the probe before the
         // upgrade starts.
         DistDb probe;
         TavError err = DistDb::Route(probe, g);
         EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::DbSchemaNeedsUpdate);
      }
      DistDb scratch;
      TavError err = DistDb::UpgradeGroupDb(scratch, g, "svc", "ds1");
      ASSERT_OK(err);
      EXPECT_FALSE(scratch.IsBound());
      EXPECT_EQ(Scalar(dbFile, "PRAGMA user_version"), "30009");
      // Sets are compared, so column order is free, but one missing or one surplus column fails
      // the check.
      for (const DbTableSchema& t : DistDb::GetSchema().tables) {
         std::set<std::string> want;
         for (const std::string& def : t.columns)
            want.insert(ColumnName(def));
         EXPECT_EQ(Columns(dbFile, t.name), want) << t.name;
      }
      EXPECT_FALSE(std::filesystem::exists(dir.Join(DistDb::UpgradeTempName).FullPath()));
      EXPECT_EQ(MappingVersion(), 30009u);
      // The in-process map must follow the stored row; otherwise later routing would go by the old
      // version.
      GroupMapCache::Mapping m;
      ASSERT_OK(maps->Lookup(g, m));
      EXPECT_EQ(m.version, 30009u);
      DistDb db;
      err = DistDb::Route(db, g);
      EXPECT_OK(err);
   }
}

// 29999 lies just below 30000, the oldest version that can be upgraded. The refusal must leave the
// file and its mapping row at the old version.
TEST_F(DbUpgradeTest, TooOldAFileIsRefusedBeforeAnythingIsCopied)
{
   MakeOldFile(29999, kHostA);
   DistDb scratch;
   TavError err = DistDb::UpgradeGroupDb(scratch, g, "svc", "ds1");
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::DbSchemaVersionMismatch);
   EXPECT_TRUE(HasComment(err, "Unsupported old database version '29999'")) << err.Summarize();
   EXPECT_FALSE(std::filesystem::exists(dir.Join(DistDb::UpgradeTempName).FullPath()));
   EXPECT_EQ(Scalar(dbFile, "PRAGMA user_version"), "29999");
   EXPECT_EQ(MappingVersion(), 29999u);
}

TEST_F(DbUpgradeTest, AFailedStepLeavesTheLiveFileAsItWas)
{
   // A GroupInstance that already has the column 30004 adds.
   MakeOldFile(30003, kHostA, "ALTER TABLE GroupInstance ADD COLUMN isPrepared INTEGER;");
   DistDb scratch;
   TavError err = DistDb::UpgradeGroupDb(scratch, g, "svc", "ds1");
   ASSERT_ERR(err);
   EXPECT_TRUE(
      HasComment(err, "On adding column(s) isPrepared INTEGER NOT NULL DEFAULT 0 to GroupInstance for ver 30004"))
      << err.Summarize();
   EXPECT_TRUE(HasComment(err, "While upgrading version '30003' database to version '30004'")) << err.Summarize();
   EXPECT_EQ(Scalar(dbFile, "PRAGMA user_version"), "30003");
   // Version 30004 adds this column too. Its absence shows that no part of the failed step reached
   // the live file.
   EXPECT_EQ(Columns(dbFile, "DiskInstance").count("backingObjectUri"), 0u);
   EXPECT_FALSE(std::filesystem::exists(dir.Join(DistDb::UpgradeTempName).FullPath()));
   EXPECT_EQ(MappingVersion(), 30003u);
}

TEST_F(DbUpgradeTest, OwnerCheckReadsEveryVersionWithAHeader)
{
   struct Case {
      uint32_t version;
      const char* owner;
      bool ok;
      TavErrorCode::ErrNum code;
   };
   // A code of 0 means that no error code is compared. The 30000 case fails without an owner row
   // and is recognised by its text instead.
   const Case cases[] = {
      {30000, kHostA, false, TavErrorCode::ErrNum(0)}, {30001, kHostA, true, TavErrorCode::ErrNum(0)},
      {30006, kHostA, true, TavErrorCode::ErrNum(0)},  {30007, kHostA, true, TavErrorCode::ErrNum(0)},
      {30008, kHostA, true, TavErrorCode::ErrNum(0)},  {30008, kHostB, false, TavErrorCode::GroupHasOwner},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.version);
      TearDown();
      SetUp();
      MakeOldFile(c.version, c.owner);
      DistDb scratch;
      TavError err = scratch.CheckOwnerForUpgrade(g, kHostA);
      EXPECT_EQ(!err, c.ok) << err.Summarize();
      if (c.code != 0) {
         EXPECT_TAV_CODE(err, TavErrorClass::Tav, c.code);
      }
      if (c.version == 30000) {
         EXPECT_TRUE(HasComment(err, "Unexpected version '30000'")) << err.Summarize();
      }
      EXPECT_FALSE(scratch.IsBound());
      // Checking the owner must not upgrade the file as a side effect.
      EXPECT_EQ(Scalar(dbFile, "PRAGMA user_version"), std::to_string(c.version));
   }
}

TEST_F(DbUpgradeTest, UnknownTargetVersionIsRefused)
{
   EXPECT_FALSE(DistDb::CanUpgradeFrom(29999));
   EXPECT_TRUE(DistDb::CanUpgradeFrom(30000));
   EXPECT_EQ(DistDb::NewestVersion(), 30009u);
   // The target version is refused even though the handle is bound to no database.
   DistDb none;
   TavError err = DistDb::ApplyUpgradeStep(none, 30010);
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::DbSchemaVersionMismatch);
   EXPECT_TRUE(HasComment(err, "Unknown target db version '30010'"));
}

} // namespace

namespace {

// A group written by the previous release (30007, 30008) loads without force
// and is upgraded on the way; without the upgrade flag it is not loadable.
TEST_F(DbUpgradeTest, LoadingUpgradesFilesOfThePreviousReleases)
{
   for (uint32_t from : {30007u, 30008u}) {
      SCOPED_TRACE(from);
      TearDown();
      SetUp();
      const std::string row = "INSERT INTO ReplicationGroup (groupID, configDirDsPath, configDirRelPath) VALUES ('" +
                              ::ToString(g) + "', 'ds1', 'cfg');";
      MakeOldFile(from, kHostA, row);
      // Takes away the in-process entry that MakeOldFile made, while the stored mapping row stays.
      maps->RemoveMapping(g);
      // The two load calls differ in their last argument alone: false leaves the file at its old
      // version, true upgrades it and the mapping row.
      TavError err = DistDb::LoadGroupDb(g, "ds1", "svc", false, false);
      EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::NoSuchGroup);
      EXPECT_EQ(Scalar(dbFile, "PRAGMA user_version"), std::to_string(from));
      err = DistDb::LoadGroupDb(g, "ds1", "svc", false, true);
      ASSERT_OK(err);
      EXPECT_EQ(Scalar(dbFile, "PRAGMA user_version"), "30009");
      EXPECT_EQ(MappingVersion(), 30009u);
   }
}

} // namespace

// The directory half of a group move: the group database's file and
// mapping, and the instance files of the configuration directory.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>

#include "server/db/DbServices.h"
#include "server/db/MappingDb.h"
#include "server/lro/InstanceFilesMoveLro.h"
#include "server/lro/LroStorageServices.h"
#include "server/lro/PersistentStateMoveLro.h"
#include "server/storage/GroupState.h"
#include "tests/support/GroupDbTestEnv.h"
#include "tests/support/TavTestSupport.h"
#include "types/TavReplica.h"

namespace {

using namespace TavServer;

class GroupDirMoveTest : public StorageTest::GroupDbTest {
protected:
   void SetUp() override
   {
      DbTest::SetUp();
      MakeGroup("gdm");
      // The group as a real load maps it: a row in the service's mapping
      // database and the cache entry under its root.
      MappingDb mapping("ds1", "svc", true);
      ASSERT_OK(mapping.AddMappingNoForce(g, dir, kHostA, DistDb::NewestVersion()));
      maps->AddMapping(g, "svc", mapping.GetRootDir(), dir, kHostA, DistDb::NewestVersion());
      group = Kernix::Ref<GroupState>(new GroupState(g));
      dest = Path("ds2", "gdm-moved" + seq);
      std::filesystem::create_directories(dest.FullPath());
   }
   void TearDown() override
   {
      LroStorageServices::Reset();
      group = nullptr;
      GroupDbTest::TearDown();
   }

   Path MappedDir()
   {
      GroupMapCache::Mapping m;
      EXPECT_OK(maps->Lookup(g, m));
      return m.groupDir;
   }
   bool Mapped(const std::string& datastore)
   {
      MappingDb mapping(datastore, "svc", false);
      MappingDb::GroupMapping row;
      return !mapping.GetMapping(g, row);
   }
   void AddInstanceFile(const std::string& name, const std::string& content)
   {
      DbKey gik;
      ASSERT_OK(db.StartNewInstance(g, "L" + name, ++instances, 1, 0, Timestamp(100, 0), "s", gik));
      ASSERT_OK(db.AddFileWithInstance(g, gik, 0, name, name, Timestamp(100, 0), 1, "d", true, Timestamp(101, 0),
                                       static_cast<int64_t>(content.size())));
      std::ofstream(dir.Join(name).FullPath()) << content;
   }
   static std::string ReadFile(const Path& p)
   {
      std::ifstream in(p.FullPath());
      return std::string(std::istreambuf_iterator<char>(in), {});
   }

   // A journal as SQLite leaves it when the process dies in a transaction
   // (its header set, the pages it would restore in it), of a database of
   // its own, written to journal.
   static void WriteHotJournal(const std::string& scratch, const std::string& journal)
   {
      sqlite3* conn = nullptr;
      ASSERT_EQ(sqlite3_open(scratch.c_str(), &conn), SQLITE_OK);
      const std::string fill = "PRAGMA journal_mode=persist; PRAGMA cache_size=1; CREATE TABLE t(v TEXT);"
                               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                               "INSERT INTO t SELECT hex(randomblob(64)) FROM n;"
                               "BEGIN; UPDATE t SET v = v || 'x';";
      ASSERT_EQ(sqlite3_exec(conn, fill.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(conn);
      std::filesystem::copy_file(scratch + "-journal", journal, std::filesystem::copy_options::overwrite_existing);
      sqlite3_exec(conn, "ROLLBACK;", nullptr, nullptr, nullptr);
      sqlite3_close(conn);
      ASSERT_TRUE(TavTest::IsHotJournal(journal));
   }

   Kernix::Ref<GroupState> group;
   Path dest;
   int64_t instances = 0;
};

TEST_F(GroupDirMoveTest, DatabaseMovesAndTheGroupIsFoundThere)
{
   ASSERT_OK(PersistentStateMoveLro::Create(group, dest)->RunInt());
   EXPECT_EQ(MappedDir().FullPath(), dest.FullPath());
   EXPECT_TRUE(Mapped("ds2"));
   EXPECT_FALSE(Mapped("ds1"));
   EXPECT_TRUE(std::filesystem::exists(dest.Join(DistDb::GroupDbFileName).FullPath()));
}

// A move cut short by a crash runs its database step again from whatever
// the crash left; each case arranges one such state and the step must end
// with the group mapped at the destination only, one database there and
// nothing of it left at the source.
TEST_F(GroupDirMoveTest, TheDatabaseStepRunsAgainFromWhatACrashLeft)
{
   const Path sourceFile = dir.Join(DistDb::GroupDbFileName);
   const Path destFile = dest.Join(DistDb::GroupDbFileName);
   struct Case {
      const char* name;
      std::function<void()> arrange;
   };
   const Case cases[] = {
      // Killed while copying, before the mapping switched: a copy (here a
      // partial one) lies at the destination and nothing names it.
      {"a copy at the destination", [&] { std::ofstream(destFile.FullPath()) << "SQLite format 3"; }},
      // Killed between mapping the destination and dropping the source
      // mapping: the copy and its mapping row are there, the group still
      // runs from the source.
      {"a copy mapped at the destination",
       [&] {
          std::filesystem::copy_file(sourceFile.FullPath(), destFile.FullPath());
          MappingDb other("ds2", "svc", true);
          ASSERT_OK(other.AddMappingNoForce(g, dest, kHostA, DistDb::NewestVersion()));
       }},
      // Killed after the switch: the database answers at the destination;
      // the next step would copy it onto itself.
      {"the database moved", [&] { ASSERT_OK(PersistentStateMoveLro::Create(group, dest, dir)->RunInt()); }},
      // Killed in the switch after the source file went and before its
      // journal did: a journal left alone at the old place would be rolled
      // into whatever database took that name next.
      {"the database moved, the source's journal left",
       [&] {
          ASSERT_OK(PersistentStateMoveLro::Create(group, dest, dir)->RunInt());
          WriteHotJournal(dest.Join("scratch.db").FullPath(), sourceFile.FullPath() + "-journal");
       }},
      // The same, killed before the source mapping and file went.
      {"the database moved, the source still mapped",
       [&] {
          ASSERT_OK(PersistentStateMoveLro::Create(group, dest, dir)->RunInt());
          std::filesystem::copy_file(destFile.FullPath(), sourceFile.FullPath());
          MappingDb old("ds1", "svc", false);
          ASSERT_OK(old.AddMappingNoForce(g, dir, kHostA, DistDb::NewestVersion()));
       }},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      c.arrange();
      ASSERT_OK(PersistentStateMoveLro::Create(group, dest, dir)->RunInt());
      EXPECT_EQ(MappedDir().FullPath(), dest.FullPath());
      EXPECT_TRUE(Mapped("ds2"));
      EXPECT_FALSE(Mapped("ds1"));
      EXPECT_FALSE(std::filesystem::exists(sourceFile.FullPath()));
      EXPECT_FALSE(TavTest::IsHotJournal(sourceFile.FullPath() + "-journal"));
      DistDb moved;
      ASSERT_OK(DistDb::Route(moved, g));
      EXPECT_EQ(moved.GetDbFilePath(), destFile.FullPath());
      DbGroupInfo info;
      EXPECT_OK(moved.GetGroupInfo(g, info));
      // Back to the source for the next case, the same way.
      ASSERT_OK(PersistentStateMoveLro::Create(group, dir, dest)->RunInt());
      EXPECT_EQ(MappedDir().FullPath(), dir.FullPath());
      EXPECT_FALSE(std::filesystem::exists(destFile.FullPath()));
      // Back at the source, the group opens its own database whole.
      DistDb back;
      ASSERT_OK(DistDb::Route(back, g));
      EXPECT_OK(back.GetGroupInfo(g, info));
      sqlite3* conn = nullptr;
      ASSERT_EQ(sqlite3_open_v2(sourceFile.FullPath().c_str(), &conn, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
      sqlite3_stmt* check = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(conn, "PRAGMA integrity_check", -1, &check, nullptr), SQLITE_OK);
      ASSERT_EQ(sqlite3_step(check), SQLITE_ROW);
      EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(check, 0)), "ok");
      sqlite3_finalize(check);
      sqlite3_close(conn);
      std::filesystem::remove(dest.Join("scratch.db").FullPath());
      std::filesystem::remove(dest.Join("scratch.db-journal").FullPath());
   }
}

TEST_F(GroupDirMoveTest, ADestinationHoldingAnotherGroupsDatabaseIsRefused)
{
   Tav_UUID other{};
   ASSERT_OK(StringToGroupID("77777777-2222-3333-4444-555555555555", other));
   MappingDb mapping("ds2", "svc", true);
   ASSERT_OK(mapping.AddMappingNoForce(other, dest, kHostA, DistDb::NewestVersion()));
   std::ofstream(dest.Join(DistDb::GroupDbFileName).FullPath()) << "another group's";
   TavError err = PersistentStateMoveLro::Create(group, dest, dir)->RunInt();
   ASSERT_ERR(err);
   EXPECT_NE(err.Summarize().find("holds the database of group 77777777"), std::string::npos) << err.Summarize();
   EXPECT_EQ(MappedDir().FullPath(), dir.FullPath());
   EXPECT_EQ(ReadFile(dest.Join(DistDb::GroupDbFileName)), "another group's");
}

TEST_F(GroupDirMoveTest, ARefusedMoveLeavesTheGroupWhereItWas)
{
   struct Case {
      const char* name;
      std::function<void()> arrange;
      const char* comment;
   };
   const Case cases[] = {
      {"owned by another server", [] { DbServices::SetDurableHostId("99999999-2222-3333-4444-555555555555"); },
       "Group owned by other TAV (11111111-2222-3333-4444-555555555555)"},
      // The destination's mapping already names the group elsewhere: once
      // the source mapping is gone it must come back.
      {"destination mapping refuses",
       [this] {
          MappingDb other("ds2", "svc", true);
          ASSERT_OK(other.AddMappingNoForce(g, Path("ds2", "elsewhere"), kHostA, DistDb::NewestVersion()));
       },
       "On persistent state files move"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      c.arrange();
      TavError err = PersistentStateMoveLro::Create(group, dest)->RunInt();
      DbServices::SetDurableHostId(kHostA);
      ASSERT_ERR(err);
      EXPECT_NE(err.Summarize().find(c.comment), std::string::npos) << err.Summarize();
      EXPECT_EQ(MappedDir().FullPath(), dir.FullPath());
      EXPECT_TRUE(Mapped("ds1"));
      EXPECT_FALSE(std::filesystem::exists(dest.Join(DistDb::GroupDbFileName).FullPath()));
      DbGroupInfo info;
      EXPECT_OK(db.GetGroupInfo(g, info)) << "the database still answers at its place";
   }
}

TEST_F(GroupDirMoveTest, InstanceFilesMoveAndTheOldOnesGo)
{
   AddInstanceFile("vm-1.qcf", "one");
   AddInstanceFile("vm-2.qcf", "two");
   std::ofstream(dir.Join("tavgrp." + ::ToString(g) + ".txt").FullPath()) << "recovery";
   ASSERT_OK(InstanceFilesMoveLro::Create(group, dest, false)->RunInt());
   DbGroupInfo info;
   ASSERT_OK(db.GetGroupInfo(g, info));
   EXPECT_EQ(Path(info.configDirDsPath, info.configDirRelPath).FullPath(), dest.FullPath());
   EXPECT_TRUE(info.moveDsPath.empty());
   EXPECT_EQ(ReadFile(dest.Join("vm-1.qcf")), "one");
   EXPECT_EQ(ReadFile(dest.Join("vm-2.qcf")), "two");
   for (const char* old : {"vm-1.qcf", "vm-2.qcf"}) {
      EXPECT_FALSE(std::filesystem::exists(dir.Join(old).FullPath())) << old;
   }
   EXPECT_FALSE(std::filesystem::exists(dir.Join("tavgrp." + ::ToString(g) + ".txt").FullPath()));
}

TEST_F(GroupDirMoveTest, AFailedCopyKeepsTheDirectoryAndNamesTheGroup)
{
   AddInstanceFile("vm-1.qcf", "one");
   LroStorageServices::Hooks h;
   h.copy = [](auto&&...) { return TavError::NewTav(TavErrorCode::NoSingleHostForOlt); };
   LroStorageServices::Install(h);
   TavError err = InstanceFilesMoveLro::Create(group, dest, false)->RunInt();
   ASSERT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::NoSingleHostForOlt);
   EXPECT_NE(err.Summarize().find("In InstanceFilesMoveLro for path " + dir.FullPath() + " to " + dest.FullPath()),
             std::string::npos);
   auto spec = err.GetSpec();
   ASSERT_TRUE(spec.has_value());
   const auto* ident = dynamic_cast<const Tav::Replica::IdentSpec*>(spec->get());
   ASSERT_NE(ident, nullptr);
   EXPECT_EQ(ident->id, ::ToString(g));
   DbGroupInfo info;
   ASSERT_OK(db.GetGroupInfo(g, info));
   EXPECT_EQ(Path(info.configDirDsPath, info.configDirRelPath).FullPath(), dir.FullPath());
   EXPECT_TRUE(info.moveDsPath.empty());
   EXPECT_EQ(ReadFile(dir.Join("vm-1.qcf")), "one");
}

TEST_F(GroupDirMoveTest, AGroupWithoutFilesStillSwitchesItsDirectory)
{
   ASSERT_OK(InstanceFilesMoveLro::Create(group, dest, false)->RunInt());
   DbGroupInfo info;
   ASSERT_OK(db.GetGroupInfo(g, info));
   EXPECT_EQ(Path(info.configDirDsPath, info.configDirRelPath).FullPath(), dest.FullPath());
}

} // namespace

/*
 * Drives DbEngine against real SQLite files under ds1 and ds2. Tests get an engine from
 * DbEngine::Create, write through Execute, and then mostly read the file by its path with Scalar
 * or ChangeCounter, so what is judged is what reached the disk and not what the engine reports.
 * Moves and upgrades run in two steps, a prepare that makes a copy and a commit or cancel that
 * settles which file remains. Some tests also change shared state, such as DbSettings, the log
 * level or the FileEvents record, to force a failure or to see the order of file operations.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "server/db/DbEngine.h"
#include "server/db/DbEngineSQLite.h"
#include "server/db/DistDbPreCheck.h"
#include "tests/support/DbTestEnv.h"
#include "shared/TavLogger.h"
#include "tests/support/FileEvents.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TavTestSupport.h"

namespace {

// Column k is the primary key, so a second row with the same k is the easy way to force a
// constraint error; v may be null and can be left out of an insert.
DbSchema PlainSchema(uint32_t version)
{
   DbSchema s;
   s.tables = {{"T", {"k INTEGER NOT NULL", "v TEXT"}, {"k"}}};
   s.version = version;
   return s;
}

// The major number sits above the low 24 bits and the minor number within them: MajorMinor(1, 2)
// stores 0x01000002. The flag is what makes the two halves count separately when a file is opened.
DbSchema MajorMinor(uint32_t major, uint32_t minor)
{
   DbSchema s = PlainSchema((major << 24) | minor);
   s.versionIsMajorMinor = true;
   return s;
}

// SetValue takes SQL text and not raw values, so the number and the string must each be turned
// into a literal first; unquoted text would become part of the statement.
DbSqlSequence Insert(int k, const std::string& v)
{
   DbSqlStmt st(DbSqlStmtType::InsertAbort, "T");
   st.SetValue("k", DbSql::Int32Literal(k)).SetValue("v", DbSql::Quote(v));
   return DbSqlSequence(st);
}

// This searches the whole summary, so the text is found wherever in the error it stands.
bool HasComment(const TavError& err, const std::string& text)
{
   return err.Summarize().find(text) != std::string::npos;
}

// Refuses a sequence once T already holds limit rows. With limit 1 an empty table gives n = 0 and
// passes, while one row gives n = 1 and is refused with GroupHasOwner. The count does not include
// the row the guarded sequence is about to insert, or the very first insert would fail.
class CountingPreCheck : public DistDbPreCheck {
public:
   std::string GetSql() const override { return "SELECT COUNT(*) AS n FROM T;"; }
   TavError Check(const std::string&, const DbRowSet& rows) const override
   {
      ++calls;
      if (rows.rows.at(0).Get("n").AsInt64() >= limit) {
         TavError err = TavError::NewTav(TavErrorCode::GroupHasOwner);
         return err.Comment("refused by precheck");
      }
      return TavError::NONE;
   }
   // Check is const, so the counter has to be mutable; being atomic, it counts correctly whichever
   // thread runs the check.
   mutable std::atomic<int> calls{0};
   int64_t limit = 1;
};

namespace FileEvents = TavTest::FileEvents;

// The position of the first event from `from` on that starts with head, or
// npos.
size_t Find(const std::vector<std::string>& events, const std::string& head, size_t from = 0)
{
   for (size_t i = from; i < events.size(); ++i) {
      // An event shorter than head compares unequal, so no length check is needed.
      if (events[i].compare(0, head.size(), head) == 0)
         return i;
   }
   return std::string::npos;
}

// Whether a folder flush's listing holds name.
bool Lists(const std::string& event, const std::string& name)
{
   // The listing starts after the first ": " and separates names by spaces. Padding both the
   // listing and the name with spaces makes only whole names match: "fm.db" is not found in a
   // listing that holds just "fm.db-journal". An event without ": " lists nothing.
   const size_t colon = event.find(": ");
   return colon != std::string::npos &&
          (" " + event.substr(colon + 2) + " ").find(" " + name + " ") != std::string::npos;
}

// This asks through the engine's own connection, which matters for settings such as cache_size
// that belong to a connection and are not kept in the file. It returns -1 when no row comes back,
// a value none of the callers expects. EXPECT_OK is used because the fatal ASSERT form cannot
// stand in a function that returns a value.
int32_t PragmaValue(DbEngine& e, const std::string& pragma)
{
   DbRowSet rows;
   EXPECT_OK(e.Execute(DbSqlSequence(DbSqlStmt(DbSqlStmtType::Pragma).SetPragma(pragma)), rows, false));
   return rows.rows.empty() ? -1 : rows.rows.at(0).values.at(0).AsInt32();
}

} // namespace

class DbEngineTest : public DbTest {};

TEST_F(DbEngineTest, ANewFileGetsItsTablesAndFirstRowsInOneCommit)
{
   DbSchema schema = PlainSchema(7);
   schema.firstRows = {DbSqlStmt(DbSqlStmtType::InsertAbort, "T").SetValue("k", "1").SetValue("v", "'one'"),
                       DbSqlStmt(DbSqlStmtType::InsertAbort, "T").SetValue("k", "2").SetValue("v", "'two'")};
   Kernix::Ref<DbEngine> e;
   ASSERT_OK(DbEngine::Create(false, Full("ds1/rows.db"), schema, true, {}, e));
   EXPECT_TRUE(e->Created());
   e.Reset();
   // SQLite raises the file's change counter once for each writing transaction, so 1 proves that
   // tables, rows and version went in together; a separate commit for the rows would give 2.
   EXPECT_EQ(ChangeCounter(Full("ds1/rows.db")), 1u);
   EXPECT_EQ(Scalar(Full("ds1/rows.db"), "SELECT group_concat(v) FROM T;"), "one,two");
   EXPECT_EQ(Scalar(Full("ds1/rows.db"), "PRAGMA user_version;"), "7");
   // An existing file is opened as it is.
   ASSERT_OK(DbEngine::Create(false, Full("ds1/rows.db"), schema, true, {}, e));
   EXPECT_FALSE(e->Created());
   e.Reset();
   // The schema still carries its two first rows here, so a count of 2 shows that opening an
   // existing file does not insert them again.
   EXPECT_EQ(Scalar(Full("ds1/rows.db"), "SELECT COUNT(*) FROM T;"), "2");

   // A first row that cannot be written takes the tables with it: no file.
   schema.firstRows.push_back(DbSqlStmt(DbSqlStmtType::InsertAbort, "T").SetValue("k", "1").SetValue("v", "'again'"));
   // The third row repeats k = 1, so it fails after the tables and two good rows have been
   // written, and all of that has to be undone.
   TavError err = DbEngine::Create(false, Full("ds1/refused.db"), schema, true, {}, e);
   // The extended result code tells a duplicate primary key from the other kinds of constraint
   // failure.
   EXPECT_TAV_CODE(err, TavErrorClass::SQLite, SQLITE_CONSTRAINT_PRIMARYKEY);
   EXPECT_FALSE(e);
   EXPECT_FALSE(std::filesystem::exists(Full("ds1/refused.db")));
}

// New files of one schema are made alike, whatever was made before: each
// gets its own first rows, and a file already holding something keeps it.
TEST_F(DbEngineTest, NewFilesGetTheirOwnSchemaAndRows)
{
   // The schemas differ only in the first row, with the same tables and version 9, so anything
   // carried over from an earlier Create would show up as the wrong owner in a later file.
   auto withRow = [](const std::string& v) {
      DbSchema schema = PlainSchema(9);
      schema.firstRows = {DbSqlStmt(DbSqlStmtType::InsertAbort, "T").SetValue("k", "1").SetValue("v", DbSql::Quote(v))};
      return schema;
   };
   const std::vector<std::pair<std::string, std::string>> files = {
      {"ds1/owner-a.db", "a"}, {"ds1/owner-b.db", "b"}, {"ds2/owner-a.db", "a"}};
   for (const auto& [file, owner] : files) {
      Kernix::Ref<DbEngine> e;
      ASSERT_OK(DbEngine::Create(false, Full(file), withRow(owner), true, {}, e));
      EXPECT_TRUE(e->Created());
      ASSERT_OK(e->Execute(Insert(2, file)));
      e.Reset();
      // For the first file this expects "a,ds1/owner-a.db": the row from its schema, then the one
      // inserted through the engine.
      EXPECT_EQ(Scalar(Full(file), "SELECT group_concat(v) FROM T ORDER BY k;"), owner + "," + file);
      EXPECT_EQ(Scalar(Full(file), "PRAGMA user_version;"), "9");
      EXPECT_EQ(Scalar(Full(file), "PRAGMA integrity_check;"), "ok");
      // One commit made the file and one more came from the insert.
      EXPECT_EQ(ChangeCounter(Full(file)), 2u);
   }

   // A file with a table of its own but no version yet is given the schema
   // beside what it holds, not replaced by a new one.
   const std::string odd = Full("ds1/unversioned.db");
   sqlite3* db = nullptr;
   // Plain SQLite makes this file, so its user_version stays at the default 0, which is how the
   // engine finds it without a version.
   ASSERT_EQ(sqlite3_open(odd.c_str(), &db), SQLITE_OK);
   ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE Kept(x); INSERT INTO Kept VALUES (42);", nullptr, nullptr, nullptr),
             SQLITE_OK);
   sqlite3_close(db);
   Kernix::Ref<DbEngine> e;
   ASSERT_OK(DbEngine::Create(false, odd, withRow("c"), true, {}, e));
   e.Reset();
   EXPECT_EQ(Scalar(odd, "SELECT x FROM Kept;"), "42");
   EXPECT_EQ(Scalar(odd, "SELECT v FROM T;"), "c");
   EXPECT_EQ(Scalar(odd, "PRAGMA user_version;"), "9");
}

TEST_F(DbEngineTest, ACacheLimitHoldsOnEveryConnectionOfTheEngine)
{
   DbSchema schema = PlainSchema(1);
   // The limit is set far below what the transaction further down needs, so that the transaction
   // cannot fit in the cache.
   schema.cachePages = 8;
   Kernix::Ref<DbEngine> e;
   ASSERT_OK(DbEngine::Create(false, Full("ds1/c.db"), schema, true, {}, e));
   EXPECT_EQ(PragmaValue(*e, "cache_size"), 8);
   // With spilling off, SQLite does not write changed pages to the file in the middle of a
   // transaction just to free cache space.
   EXPECT_EQ(PragmaValue(*e, "cache_spill"), 0);
   // A transaction larger than the cache still reaches the file in one commit.
   const uint32_t before = ChangeCounter(Full("ds1/c.db"));
   // 200 rows of 2000 bytes make about 400,000 bytes, whereas eight pages of, say, 4096 bytes hold
   // 32,768. The counter must still rise by exactly one.
   DbSqlSequence big;
   for (int k = 0; k < 200; ++k) {
      big.Append(DbSqlStmt(DbSqlStmtType::InsertAbort, "T")
                    .SetValue("k", DbSql::Int32Literal(k))
                    .SetValue("v", DbSql::Quote(std::string(2000, 'x'))));
   }
   ASSERT_OK(e->Execute(big));
   EXPECT_EQ(ChangeCounter(Full("ds1/c.db")), before + 1);
   ASSERT_OK(e->MovePrepare(Full("ds2/c.db")));
   ASSERT_OK(e->MoveCommit(false));
   // Neither setting is stored in the database, so the connection to the moved file must be given
   // both again; without that it would fall back to SQLite's defaults.
   EXPECT_EQ(PragmaValue(*e, "cache_size"), 8);
   EXPECT_EQ(PragmaValue(*e, "cache_spill"), 0);
   e.Reset();
   ASSERT_OK(DbEngine::Create(false, Full("ds2/c.db"), schema, false, {}, e));
   EXPECT_EQ(PragmaValue(*e, "cache_size"), 8);
   EXPECT_EQ(Scalar(Full("ds2/c.db"), "SELECT COUNT(*) FROM T;"), "200");
}

TEST_F(DbEngineTest, OpenCreateMakesSchemaRunsCallbackAndStoresVersion)
{
   int called = 0;
   Kernix::Ref<DbEngine> e;
   // The insert in this callback works only if table T already exists, so Create has to make the
   // tables before it calls init.
   auto init = [&](DbEngine* eng, bool created) -> TavError {
      ++called;
      EXPECT_TRUE(created);
      return eng->Execute(Insert(1, "first"));
   };
   ASSERT_OK(DbEngine::Create(false, Full("ds1/a.db"), PlainSchema(30009), true, init, e));
   EXPECT_EQ(called, 1);
   EXPECT_TRUE(e->Created());
   EXPECT_EQ(e->GetVersion(), 30009u);
   e.Reset();
   EXPECT_EQ(Scalar(Full("ds1/a.db"), "PRAGMA user_version;"), "30009");
   EXPECT_EQ(Scalar(Full("ds1/a.db"), "SELECT v FROM T;"), "first");
   // Reopening an existing file runs no callback and keeps its rows.
   ASSERT_OK(DbEngine::Create(false, Full("ds1/a.db"), PlainSchema(30009), true, init, e));
   EXPECT_EQ(called, 1);
   EXPECT_FALSE(e->Created());
   DbRowSet rows;
   // The synchronous level belongs to the connection too, so it is checked on a reopened file and
   // not just on a new one.
   ASSERT_OK(e->Execute(DbSqlSequence(DbSqlStmt(DbSqlStmtType::Pragma).SetPragma("synchronous")), rows, false));
   EXPECT_EQ(rows.rows.at(0).values.at(0).AsInt32(), 3); // extra
   // Each transaction ends by zeroing the journal it keeps beside the file,
   // cut back to 1 MiB after a large one.
   ASSERT_OK(e->Execute(Insert(2, "second")));
   EXPECT_TRUE(std::filesystem::exists(Full("ds1/a.db-journal")));
   EXPECT_FALSE(TavTest::IsHotJournal(Full("ds1/a.db-journal")));
   // Rows k = 3 to 999 add about 4 MB. Most of that lands on new pages, which have no old content
   // to journal; it is the update after it, rewriting every row, that makes the journal outgrow 1
   // MiB.
   DbSqlSequence big;
   for (int k = 3; k < 1000; ++k) {
      big.Append(DbSqlStmt(DbSqlStmtType::InsertAbort, "T")
                    .SetValue("k", DbSql::Int32Literal(k))
                    .SetValue("v", DbSql::Quote(std::string(4000, 'x'))));
   }
   ASSERT_OK(e->Execute(big));
   ASSERT_OK(e->Execute(DbSqlSequence(DbSqlStmt(DbSqlStmtType::Update, "T").SetValue("v", DbSql::Quote("small")))));
   EXPECT_LE(std::filesystem::file_size(Full("ds1/a.db-journal")), 1024u * 1024u);
   EXPECT_FALSE(TavTest::IsHotJournal(Full("ds1/a.db-journal")));
   e.Reset();
   // 999 is the two single inserts plus the 997 rows of the large sequence, so the update reached
   // all of them.
   EXPECT_EQ(Scalar(Full("ds1/a.db"), "SELECT COUNT(*) FROM T WHERE v = 'small';"), "999");
}

TEST_F(DbEngineTest, FailedInitialisationOfANewFileRemovesIt)
{
   Kernix::Ref<DbEngine> e;
   // The tables exist by the time this callback fails, so Create has real work to undo: it must
   // pass the error on, leave the reference empty and remove the file, or a later open would find
   // a database without its first rows.
   auto init = [](DbEngine*, bool) -> TavError { return TavError::New().Comment("first rows refused"); };
   TavError err = DbEngine::Create(false, Full("ds1/b.db"), PlainSchema(1), true, init, e);
   EXPECT_ERR(err);
   EXPECT_FALSE(e);
   EXPECT_FALSE(std::filesystem::exists(Full("ds1/b.db")));
}

TEST_F(DbEngineTest, OpenOfMissingFileFailsWithCannotOpen)
{
   Kernix::Ref<DbEngine> e;
   // With the create argument false, a missing file is an error, and the attempt must not leave an
   // empty file behind that a later open would find.
   TavError err = DbEngine::Create(false, Full("ds1/none.db"), PlainSchema(1), false, {}, e);
   ASSERT_ERR(err);
   EXPECT_TAV_CODE(err, TavErrorClass::SQLite, SQLITE_CANTOPEN);
   EXPECT_FALSE(e);
   EXPECT_FALSE(std::filesystem::exists(Full("ds1/none.db")));
}

// The engine's path limit is SQLite's (the layer's mxPathname less the
// journal's name): a database at the longest path opens and writes (its
// journal beside it); one a byte longer could never open, so it is refused
// before any attempt, and CheckPathFits tells both apart beforehand.
TEST_F(DbEngineTest, APathPastTheEnginesLimitIsRefusedWithoutAttempts)
{
   // SQLite needs room for the journal's name as well, so the 8 bytes of "-journal" come off the
   // layer's own maximum.
   const size_t limit = static_cast<size_t>(sqlite3_vfs_find("kexstandard")->mxPathname) - std::strlen("-journal");
   // A canonical folder keeps the length as given equal to the length once resolved; a link in the
   // path would shift the boundary this test hits to the byte.
   const std::string ds = std::filesystem::canonical(Full("ds1")).string() + "/";
   // Builds a path of exactly size bytes by adding 201-byte folder parts until at most 201 bytes
   // remain for the file name. With 450 bytes left after ds it adds two folders (450, 249, 48) and
   // ends in a 48-character name. The name is never empty and stays within the usual 255-byte
   // limit for one name. The size must be larger than the folder's own length, since the
   // subtraction is unsigned.
   auto fileOfSize = [&](size_t size, char c) {
      std::string rel;
      while (size - ds.size() - rel.size() > 201)
         rel += std::string(200, c) + "/";
      std::filesystem::create_directories(ds + rel);
      return ds + rel + std::string(size - ds.size() - rel.size(), c);
   };
   Kernix::Service::Logger* log = TavLogger::DbLog();
   const int savedLevel = log->GetLevel();
   // The count of "Opening database" lines below means something only if such lines are being
   // logged, hence the verbose level; the logger is shared, so the old level is put back at the
   // end.
   log->SetLevel(Kernix::Service::Logger::LEVEL_VERBOSE);
   // Several attempts are allowed, so finding no opening line at all shows that the path was
   // refused before the first one.
   DbSettings::OverrideForTest("dbOpenRetryCount", 5);
   for (const bool past : {false, true}) {
      SCOPED_TRACE(past ? "a byte past the limit" : "at the limit");
      // Different fill letters keep the two runs in separate folders.
      const std::string path = fileOfSize(past ? limit + 1 : limit, past ? 'r' : 'a');
      TavTest::LogCapture logs;
      Kernix::Ref<DbEngine> e;
      TavError err = DbEngine::Create(false, path, PlainSchema(1), true, {}, e);
      TavError fits = DbEngineSQLite::CheckPathFits(path, "kexstandard");
      if (!past) {
         EXPECT_OK(err);
         EXPECT_OK(fits);
         ASSERT_TRUE(e);
         EXPECT_OK(e->Execute(Insert(1, "x")));
         continue;
      }
      EXPECT_TAV_CODE(err, TavErrorClass::SQLite, SQLITE_CANTOPEN);
      EXPECT_TAV_CODE(fits, TavErrorClass::SQLite, SQLITE_CANTOPEN);
      EXPECT_TRUE(HasComment(err, "opens no database path of more than " + std::to_string(limit) + " bytes"))
         << err.Summarize();
      EXPECT_EQ(logs.Count("Opening database '" + path + "'"), 0u);
      EXPECT_FALSE(std::filesystem::exists(path));
   }
   log->SetLevel(savedLevel);
}

// The engine takes a path as given before it resolves it: one far past the
// limit as given is refused by CheckPathFits, however short it resolves
// (through "." parts here, as through a link), and the open fails at once.
TEST_F(DbEngineTest, APathLongAsGivenIsRefusedHoweverShortItResolves)
{
   const size_t limit = static_cast<size_t>(sqlite3_vfs_find("kexstandard")->mxPathname);
   const std::string ds = std::filesystem::canonical(Full("ds1")).string() + "/";
   // Each "./" adds two bytes without changing the place, so the path grows past the limit while
   // still naming a file directly in ds1.
   std::string dotted = ds;
   while (dotted.size() < limit + 100)
      dotted += "./";
   const std::string path = dotted + "short.db";
   TavError fits = DbEngineSQLite::CheckPathFits(path, "kexstandard");
   EXPECT_TAV_CODE(fits, TavErrorClass::SQLite, SQLITE_CANTOPEN);
   EXPECT_TRUE(HasComment(fits, "The path is " + std::to_string(path.size()) + " bytes as given")) << fits.Summarize();
   DbSettings::OverrideForTest("dbOpenRetryCount", 5);
   Kernix::Ref<DbEngine> e;
   EXPECT_TAV_CODE(DbEngine::Create(false, path, PlainSchema(1), true, {}, e), TavErrorClass::SQLite, SQLITE_CANTOPEN);
   EXPECT_FALSE(std::filesystem::exists(ds + "short.db"));
   // The same file spelled briefly passes, which shows that only the length as given caused the
   // refusal.
   EXPECT_OK(DbEngineSQLite::CheckPathFits(ds + "short.db", "kexstandard"));
}

TEST_F(DbEngineTest, VersionChecks)
{
   // The file is first created with the file schema and then opened with the other one; create is
   // passed to that second open, and code is the expected error number.
   struct Case {
      DbSchema file, schema;
      bool create;
      int code; // 0 success
      bool tooOldComment;
   };
   // A plain version must match exactly. An older file is "too old" and gives 44, or 43 when the
   // open may create; a newer one gives 43 without that comment. With major and minor, a higher
   // minor is accepted (1.2 against 1.1), a lower minor is too old (1.0 against 1.1), and with an
   // equal minor another major gives 43 (2.1 against 1.1). The minor decides first: 2.0 against
   // 1.1 is reported as too old because 0 is below 1.
   Case cases[] = {
      {PlainSchema(5), PlainSchema(5), false, 0, false},      {PlainSchema(4), PlainSchema(5), true, 43, true},
      {PlainSchema(4), PlainSchema(5), false, 44, true},      {PlainSchema(6), PlainSchema(5), false, 43, false},
      {MajorMinor(1, 2), MajorMinor(1, 1), false, 0, false},  {MajorMinor(1, 0), MajorMinor(1, 1), false, 44, true},
      {MajorMinor(2, 1), MajorMinor(1, 1), false, 43, false}, {MajorMinor(2, 0), MajorMinor(1, 1), false, 44, true},
   };
   int i = 0;
   for (const auto& c : cases) {
      std::string path = Full("ds1/v" + std::to_string(i++) + ".db");
      {
         // The inner scope releases the creating engine before the same file is opened with the
         // second schema.
         Kernix::Ref<DbEngine> e;
         ASSERT_OK(DbEngine::Create(false, path, c.file, true, {}, e));
      }
      Kernix::Ref<DbEngine> e;
      TavError err = DbEngine::Create(false, path, c.schema, c.create, {}, e);
      SCOPED_TRACE(path);
      if (c.code == 0) {
         EXPECT_OK(err);
      } else {
         EXPECT_TAV_CODE(err, TavErrorClass::Tav, static_cast<TavErrorCode::ErrNum>(c.code));
         EXPECT_EQ(HasComment(err, "too old and requires upgrade"), c.tooOldComment) << err.Summarize();
      }
   }
}

TEST_F(DbEngineTest, OpenOfFileWithoutSchemaVersionIsRefused)
{
   {
      // SQLite takes a file of zero bytes for an empty database, so the open itself does not fail;
      // it is the schema version, read as 0, that does not match 3.
      std::ofstream(Full("ds1/empty.db"));
   }
   Kernix::Ref<DbEngine> e;
   TavError err = DbEngine::Create(false, Full("ds1/empty.db"), PlainSchema(3), false, {}, e);
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::DbSchemaVersionMismatch);
}

TEST_F(DbEngineTest, LockedDatabaseIsRetriedThenReported)
{
   Kernix::Ref<DbEngine> e;
   ASSERT_OK(DbEngine::Create(false, Full("ds1/l.db"), PlainSchema(1), true, {}, e));
   sqlite3* other = nullptr;
   ASSERT_EQ(sqlite3_open(Full("ds1/l.db").c_str(), &other), SQLITE_OK);
   // A second connection outside the engine holds the exclusive lock for the whole call, so every
   // attempt meets the same lock and the retries have to run out.
   ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
   TavError err = e->Execute(Insert(1, "x"));
   ASSERT_ERR(err);
   EXPECT_TAV_CLASS(err, TavErrorClass::SQLite);
   EXPECT_TRUE(HasComment(err, "Retries exhausted after '3' attempts")) << err.Summarize();
   sqlite3_exec(other, "ROLLBACK;", nullptr, nullptr, nullptr);
   sqlite3_close(other);
   // The same engine must work again once the lock is gone: exhausted retries may not leave a
   // transaction open or the connection unusable.
   EXPECT_OK(e->Execute(Insert(1, "x")));
}

TEST_F(DbEngineTest, RetryCountBelowOneStillWrites)
{
   DbSettings::OverrideForTest("dbExecRetryCount", 0);
   Kernix::Ref<DbEngine> e;
   ASSERT_OK(DbEngine::Create(false, Full("ds1/r.db"), PlainSchema(1), true, {}, e));
   // A loop that took the 0 literally would run no attempt and could still report success, so the
   // row is read back from the file itself.
   ASSERT_OK(e->Execute(Insert(7, "kept")));
   EXPECT_EQ(Scalar(Full("ds1/r.db"), "SELECT v FROM T WHERE k = 7;"), "kept");
}

TEST_F(DbEngineTest, ConstraintIsNotRetriedAndRollsBackTheSequence)
{
   Kernix::Ref<DbEngine> e;
   ASSERT_OK(DbEngine::Create(false, Full("ds1/c.db"), PlainSchema(1), true, {}, e));
   ASSERT_OK(e->Execute(Insert(1, "a")));
   DbSqlSequence seq = Insert(2, "b");
   // k = 2 goes in first and the repeated k = 1 fails after it. The final count of 1 proves that
   // the good insert was undone with the bad one.
   seq.Append(DbSqlStmt(DbSqlStmtType::InsertAbort, "T").SetValue("k", "1"));
   TavError err = e->Execute(seq);
   ASSERT_ERR(err);
   EXPECT_TRUE(e->IsConstraintError(err));
   // Trying again could only fail in the same way, so a constraint error must come back from the
   // first attempt.
   EXPECT_FALSE(HasComment(err, "Retrying"));
   EXPECT_EQ(Scalar(Full("ds1/c.db"), "SELECT COUNT(*) FROM T;"), "1");
}

TEST_F(DbEngineTest, FailingPrecheckRollsBackWithoutRetry)
{
   Kernix::Ref<DbEngine> e;
   ASSERT_OK(DbEngine::Create(false, Full("ds1/p.db"), PlainSchema(1), true, {}, e));
   CountingPreCheck check;
   DbSqlSequence first = Insert(1, "a");
   // The sequence is given the address of a local object, so check has to outlive both Execute
   // calls.
   first.preCheck = &check;
   ASSERT_OK(e->Execute(first));
   DbSqlSequence second = Insert(2, "b");
   second.preCheck = &check;
   TavError err = e->Execute(second);
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::GroupHasOwner);
   // One call belongs to each Execute; a retried refusal would raise the count above 2.
   EXPECT_EQ(check.calls.load(), 2);
   EXPECT_EQ(Scalar(Full("ds1/p.db"), "SELECT COUNT(*) FROM T;"), "1");
}

TEST_F(DbEngineTest, MoveRefusesStatementsThenFollowsTheNewFile)
{
   Kernix::Ref<DbEngine> e;
   ASSERT_OK(DbEngine::Create(false, Full("ds1/m.db"), PlainSchema(1), true, {}, e));
   ASSERT_OK(e->Execute(Insert(1, "moved")));
   // The apostrophe would end an SQL string early if the path were put into a statement unquoted,
   // and the space tests the file handling.
   const std::string target = Full("ds2/it's moved.db");
   ASSERT_OK(e->MovePrepare(target));
   ASSERT_OK(e->MovePrepare(Full("ds2/other.db"))); // second prepare changes nothing
   EXPECT_FALSE(std::filesystem::exists(Full("ds2/other.db")));
   // The copy already exists at this point, so a row written to the source now could be missing
   // from the file the engine is about to follow. Statements are therefore refused with
   // SQLITE_BUSY until commit or cancel.
   TavError busy = e->Execute(Insert(2, "refused"));
   EXPECT_TAV_CODE(busy, TavErrorClass::SQLite, SQLITE_BUSY);
   EXPECT_TRUE(HasComment(busy, "DistDb move in progress"));
   ASSERT_OK(e->MoveCommit(false));
   EXPECT_FALSE(std::filesystem::exists(Full("ds1/m.db")));
   EXPECT_FALSE(std::filesystem::exists(Full("ds1/m.db-journal")));
   EXPECT_EQ(e->GetPath(), target);
   // k = 2 was refused during the move, so the target holds just k = 1 and k = 3.
   ASSERT_OK(e->Execute(Insert(3, "after")));
   EXPECT_EQ(Scalar(target, "SELECT group_concat(v) FROM T;"), "moved,after");
   DbRowSet rows;
   // The connection to the new file has to be given the synchronous level again, as a new
   // connection starts from the default.
   ASSERT_OK(e->Execute(DbSqlSequence(DbSqlStmt(DbSqlStmtType::Pragma).SetPragma("synchronous")), rows, false));
   EXPECT_EQ(rows.rows.at(0).values.at(0).AsInt32(), 3);
}

TEST_F(DbEngineTest, MoveCancelRemovesTheCopy)
{
   Kernix::Ref<DbEngine> e;
   ASSERT_OK(DbEngine::Create(false, Full("ds1/mc.db"), PlainSchema(1), true, {}, e));
   ASSERT_OK(e->MovePrepare(Full("ds2/mc.db")));
   // The prepare step already makes the target file, so a cancel has something to remove; it must
   // also lift the refusal of statements, which the last insert checks.
   EXPECT_TRUE(std::filesystem::exists(Full("ds2/mc.db")));
   ASSERT_OK(e->MoveCancel());
   EXPECT_FALSE(std::filesystem::exists(Full("ds2/mc.db")));
   EXPECT_OK(e->Execute(Insert(1, "still here")));
}

TEST_F(DbEngineTest, UpgradeWorksOnACopyAndReplacesTheFileOnCommit)
{
   Kernix::Ref<DbEngine> e;
   ASSERT_OK(DbEngine::Create(false, Full("ds1/u.db"), PlainSchema(1), true, {}, e));
   ASSERT_OK(e->Execute(Insert(1, "old")));
   {
      // A leftover from an earlier attempt already sits at the temporary path; its text is no
      // database, so the prepare step must replace it and not build on it.
      std::ofstream(Full("ds1/u.tmp")) << "stale";
   }
   ASSERT_OK(e->UpgradePrepare(Full("ds1/u.tmp"), false));
   // Unlike during a move, statements are accepted after this prepare, and they go to the copy:
   // the original still shows its two columns here, and three only after the commit.
   ASSERT_OK(e->Execute(DbSqlSequence(DbSqlStmt("T", std::vector<std::string>{"extra INTEGER DEFAULT 0"}))));
   EXPECT_EQ(Scalar(Full("ds1/u.db"), "SELECT COUNT(*) FROM pragma_table_info('T');"), "2");
   ASSERT_OK(e->UpgradeCommit());
   EXPECT_FALSE(std::filesystem::exists(Full("ds1/u.tmp")));
   EXPECT_EQ(Scalar(Full("ds1/u.db"), "SELECT COUNT(*) FROM pragma_table_info('T');"), "3");
   EXPECT_EQ(Scalar(Full("ds1/u.db"), "SELECT v FROM T;"), "old");
}

// A file the server relies on is replaced by write aside, flush, rename and
// flush of the folder, and a removal is flushed; a folder flush that fails
// is reported, and a move then keeps its source.
TEST_F(DbEngineTest, AnUpgradedOrMovedDatabaseIsOnDiskBeforeItsOldFileGoes)
{
   // Events are matched by their full text, so the folder names must be in the same canonical form
   // as the recorded ones.
   const std::string ds1 = FileEvents::Canonical(Full("ds1")), ds2 = FileEvents::Canonical(Full("ds2"));
   Kernix::Ref<DbEngine> e;
   ASSERT_OK(DbEngine::Create(false, Full("ds1/fu.db"), PlainSchema(1), true, {}, e));
   ASSERT_OK(e->Execute(Insert(1, "kept")));
   ASSERT_OK(e->UpgradePrepare(Full("ds1/fu.tmp"), false));
   ASSERT_OK(e->Execute(DbSqlSequence(DbSqlStmt("T", std::vector<std::string>{"extra INTEGER DEFAULT 0"}))));
   {
      FileEvents::Scope record(Full(""));
      ASSERT_OK(e->UpgradeCommit());
      const std::vector<std::string> events = FileEvents::Events();
      const size_t flushed = Find(events, "flush " + ds1 + "/fu.tmp");
      const size_t renamed = Find(events, "rename " + ds1 + "/fu.tmp " + ds1 + "/fu.db");
      // Only a folder flush after the rename makes the new name durable, so the search starts at
      // the rename and an earlier flush does not count.
      const size_t folder = Find(events, "flush-folder " + ds1 + ": ", renamed == std::string::npos ? 0 : renamed);
      ASSERT_NE(flushed, std::string::npos) << testing::PrintToString(events);
      ASSERT_NE(renamed, std::string::npos) << testing::PrintToString(events);
      ASSERT_NE(folder, std::string::npos) << testing::PrintToString(events);
      // Were the rename to reach the disk before the copy's content, a crash between the two could
      // leave fu.db incomplete with the old file already replaced.
      EXPECT_LT(flushed, renamed);
      EXPECT_TRUE(Lists(events[folder], "fu.db") && !Lists(events[folder], "fu.tmp")) << events[folder];
   }
   e = nullptr;

   ASSERT_OK(DbEngine::Create(false, Full("ds1/fm.db"), PlainSchema(1), true, {}, e));
   ASSERT_OK(e->Execute(Insert(1, "moved")));
   ASSERT_OK(e->MovePrepare(Full("ds2/fm.db")));
   {
      // The copy's folder cannot be flushed: the move stays prepared and
      // the source stays.
      FileEvents::Scope record(Full(""));
      FileEvents::FailFolderFlushes(Full("ds2"));
      EXPECT_ERR(e->MoveCommit(false));
      EXPECT_TRUE(std::filesystem::exists(Full("ds1/fm.db")));
      // SQLITE_BUSY shows that the failed commit left the move prepared, so the same commit can
      // simply be called again.
      EXPECT_TAV_CODE(e->Execute(Insert(2, "refused")), TavErrorClass::SQLite, SQLITE_BUSY);
      FileEvents::FailFolderFlushes("");

      FileEvents::Record(Full(""));
      ASSERT_OK(e->MoveCommit(false));
      const std::vector<std::string> events = FileEvents::Events();
      const size_t copy = Find(events, "flush " + ds2 + "/fm.db");
      const size_t copyFolder = Find(events, "flush-folder " + ds2 + ": ");
      const size_t sourceFolder = Find(events, "flush-folder " + ds1 + ": ");
      ASSERT_NE(copy, std::string::npos) << testing::PrintToString(events);
      ASSERT_NE(copyFolder, std::string::npos) << testing::PrintToString(events);
      ASSERT_NE(sourceFolder, std::string::npos) << testing::PrintToString(events);
      // The order is the copy, then the copy's folder, then the source's folder. A crash at any
      // point in between leaves at least one complete database that can be found under its name.
      EXPECT_LT(copy, copyFolder);
      EXPECT_LT(copyFolder, sourceFolder);
      EXPECT_TRUE(Lists(events[copyFolder], "fm.db"));
      EXPECT_FALSE(Lists(events[sourceFolder], "fm.db") || Lists(events[sourceFolder], "fm.db-journal"))
         << events[sourceFolder];

      // The removal of a database is flushed too.
      FileEvents::Record(Full(""));
      e = nullptr;
      ASSERT_OK(DbEngineSQLite::DeleteDbFiles(Full("ds2/fm.db"), false));
      const std::vector<std::string> removal = FileEvents::Events();
      // This must be fatal: with an empty list, size() - 1 below would wrap around and back()
      // would be undefined.
      ASSERT_FALSE(removal.empty());
      // Starting at the last index makes the match succeed only if the folder flush is the very
      // last event, with no file operation after it.
      EXPECT_EQ(Find(removal, "flush-folder " + ds2 + ": ", removal.size() - 1), removal.size() - 1)
         << testing::PrintToString(removal);
      EXPECT_FALSE(Lists(removal.back(), "fm.db"));
   }
}

TEST_F(DbEngineTest, DeleteDbFilesOfMissingPathSucceeds)
{
   // Nothing to delete counts as success, so a removal can be repeated, and the call must not
   // create the file by opening it.
   EXPECT_OK(DbEngineSQLite::DeleteDbFiles(Full("ds1/nothing.db"), false));
   EXPECT_FALSE(std::filesystem::exists(Full("ds1/nothing.db")));
}

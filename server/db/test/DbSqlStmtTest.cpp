/*
 * Checks the SQL text that DbSqlStmt and DbSqlSequence produce and how DbValue and DbKey convert
 * results. The first tests work in memory and compare exact strings, down to spaces and
 * semicolons. The last one sends quoted text through DbEngine into a real file and back, which
 * shows that SQLite reads the literals as they were meant.
 */
#include <gtest/gtest.h>

#include "server/db/DbEngine.h"
#include "server/db/DbSqlSequence.h"
#include "server/db/DbSqlStmt.h"
#include "tests/support/DbTestEnv.h"
#include "tests/support/TavTestSupport.h"

TEST(DbSqlStmt, RendersEveryKind)
{
   struct Case {
      DbSqlStmt stmt;
      const char* sql;
   };
   DbSqlStmt ins(DbSqlStmtType::InsertAbort, "T");
   // The columns come out in name order, not call order, and the first value set for a column
   // stays: b remains 2 although 3 is set later.
   ins.SetValue("b", "2").SetValue("a", DbSql::Quote("x")).SetValue("b", "3");
   DbSqlStmt upd(DbSqlStmtType::Update, "T");
   upd.SetValue("a", "1").AddCondition("k", DbCondOp::Ge, "5").AddNullCondition("n", true);
   DbSqlStmt del(DbSqlStmtType::Delete, "T");
   // A default key is null and renders as NULL. In SQL a comparison with NULL is never true, so
   // this DELETE matches no row.
   del.AddCondition("k", DbCondOp::Eq, DbKey().ToSql());
   DbSqlStmt cnt(DbSqlStmtType::Select, "T");
   cnt.SelectCount();
   DbSqlStmt prag(DbSqlStmtType::Pragma);
   prag.SetPragma("user_version");
   // Both InsertAbort and Update render as OR ROLLBACK, so a conflict ends the whole transaction
   // and not just the one statement.
   Case cases[] = {
      {DbSqlStmt(DbSqlStmtType::Select, "T"), "SELECT * FROM T;"},
      {cnt, "SELECT COUNT(*) FROM T;"},
      {ins, "INSERT OR ROLLBACK INTO T (a, b) VALUES ('x', 2);"},
      {upd, "UPDATE OR ROLLBACK T SET a = 1 WHERE (k >= 5) AND (n NOT NULL);"},
      {del, "DELETE FROM T WHERE (k == NULL);"},
      {prag, "PRAGMA user_version;"},
      {DbSqlStmt(DbTableSchema{"T", {"a TEXT", "b INTEGER"}, {}}), "CREATE TABLE T (a TEXT, b INTEGER);"},
      {DbSqlStmt(DbTableSchema{"T", {"a TEXT", "b INTEGER"}, {"a", "b"}}),
       "CREATE TABLE T (a TEXT, b INTEGER, PRIMARY KEY (a, b));"},
      {DbSqlStmt(DbSqlStmtType::LastInsertRowId), "SELECT LAST_INSERT_ROWID();"},
      {DbSqlStmt(DbSqlStmtType::Begin), "BEGIN;"},
      {DbSqlStmt(DbSqlStmtType::Rollback), "ROLLBACK;"},
      {DbSqlStmt(DbSqlStmtType::Changes), "SELECT CHANGES();"},
      {DbSqlStmt("T", std::vector<std::string>{"c INTEGER DEFAULT 0"}),
       "ALTER TABLE T ADD COLUMN c INTEGER DEFAULT 0;"},
      {DbSqlStmt(std::vector<std::string>{"A", "B"}, "k"), "SELECT * FROM A JOIN B USING (k);"},
   };
   for (const auto& c : cases)
      EXPECT_EQ(c.stmt.ToSql(), c.sql);
   // A subquery is put in brackets and has no semicolon, so it can stand inside another statement.
   EXPECT_EQ(DbSqlStmt(DbSqlStmtType::Select, "T").AddColumn("a").ToSubquery(), "(SELECT a FROM T)");
}

TEST(DbSqlStmt, QuotingOfHostileText)
{
   EXPECT_EQ(DbSql::Quote(""), "''");
   EXPECT_EQ(DbSql::Quote("it's"), "'it''s'");
   // Doubling the quote keeps the rest of the text inside the literal; otherwise the literal would
   // end at x and the DROP would run.
   EXPECT_EQ(DbSql::Quote("x'); DROP TABLE T; --"), "'x''); DROP TABLE T; --'");
   EXPECT_EQ(DbSql::QuoteList({"ds1", "d's"}), "('ds1', 'd''s')");
   EXPECT_EQ(DbSql::BoolLiteral(true), "1");
   // This number is one past 2^53 in size, so a detour through a double would change its last
   // digit.
   EXPECT_EQ(DbSql::Int64Literal(-9007199254740993LL), "-9007199254740993");
}

TEST(DbSqlStmt, SequenceFlagsOnlyGrow)
{
   DbSqlSequence seq(DbSqlStmt(DbSqlStmtType::Select, "GroupInstance"));
   EXPECT_TRUE(seq.TouchesGroupData());
   EXPECT_FALSE(seq.ModifiesData());
   // Appending a statement on another table adds the modifying flag and must not clear the group
   // flag set by the first one.
   seq.Append(DbSqlStmt(DbSqlStmtType::Update, "GlobalInt").SetValue("value", "1"));
   EXPECT_TRUE(seq.ModifiesData());
   EXPECT_TRUE(seq.TouchesGroupData());
   EXPECT_EQ(seq.Sql(), "SELECT * FROM GroupInstance;\nUPDATE OR ROLLBACK GlobalInt SET value = 1;");
   // The two flags are independent: this DELETE modifies data, yet its table does not count as
   // group data.
   DbSqlSequence header(DbSqlStmt(DbSqlStmtType::Delete, "DistDbHeader"));
   EXPECT_TRUE(header.ModifiesData());
   EXPECT_FALSE(header.TouchesGroupData());
}

TEST(DbSqlStmt, ValuesKeysAndIds)
{
   EXPECT_TRUE(DbValue(nullptr).isNull);
   // Numbers are read from the leading digits, and text without any gives 0, so a result of 0 does
   // not prove that a number was there.
   EXPECT_EQ(DbValue("12abc").AsInt64(), 12);
   EXPECT_EQ(DbValue("abc").AsInt32(), 0);
   EXPECT_TRUE(DbValue("1").AsBool());
   // AsBool is not a test for non-zero: "2" is false.
   EXPECT_FALSE(DbValue("2").AsBool());
   EXPECT_TRUE(DbKey(DbValue(nullptr)).isNull);
   EXPECT_EQ(DbKey(DbValue(nullptr)).value, -1);
   // A null key sorts before every other key shown. It holds -1, so comparing the bare values
   // would put it after -5 and give 1; the null mark has to be looked at first.
   EXPECT_EQ(DbKey::Compare(DbKey(), DbKey(-5)), -1);
   EXPECT_EQ(DbKey::Compare(DbKey(), DbKey()), 0);
   EXPECT_EQ(DbKey::Compare(DbKey(3), DbKey(-5)), 1);
   // 63 characters and the terminator just fill the buffer. An id of 64 does not fit and gives an
   // empty string, not a shortened id that could be taken for a different one.
   char id[64];
   DbValue::FromText(std::string(63, 'a')).CopyToId(id);
   EXPECT_EQ(std::string(id), std::string(63, 'a'));
   DbValue::FromText(std::string(64, 'a')).CopyToId(id);
   EXPECT_EQ(std::string(id), "");
}

class DbQuotingOnDisk : public DbTest {};

// Hostile text survives a round trip through a real file and changes nothing
// else in it.
TEST_F(DbQuotingOnDisk, HostileTextIsStoredVerbatim)
{
   DbSchema schema;
   schema.tables = {{"T", {"a TEXT"}, {}}};
   schema.version = 7;
   Kernix::Ref<DbEngine> e;
   ASSERT_OK(DbEngine::Create(false, Full("ds1/q.db"), schema, true, {}, e));
   // The text combines a closing quote, a second statement, a comment mark, a line break, a double
   // quote and printf-style specifiers, each of which a careless layer could interpret.
   const std::string hostile = "x'); DROP TABLE T; --\n\"%q%s";
   ASSERT_OK(
      e->Execute(DbSqlSequence(DbSqlStmt(DbSqlStmtType::InsertAbort, "T").SetValue("a", DbSql::Quote(hostile)))));
   DbRowSet rows;
   DbSqlStmt sel(DbSqlStmtType::Select, "T");
   sel.AddCondition("a", DbCondOp::Eq, DbSql::Quote(hostile));
   ASSERT_OK(e->Execute(DbSqlSequence(sel), rows));
   ASSERT_EQ(rows.rows.size(), 1u);
   EXPECT_EQ(rows.rows[0].Get("a").AsString(), hostile);
   EXPECT_FALSE(rows.rows[0].Has("missing"));
   DbRowSet none;
   // Conditions add up with AND, so a would have to equal both texts at once and no row can match.
   sel.AddCondition("a", DbCondOp::Eq, DbSql::Quote("other"));
   ASSERT_OK(e->Execute(DbSqlSequence(sel), none));
   // Without a row the field list is null as well, so callers must test for rows before they use
   // fields.
   EXPECT_FALSE(none.fields);
   EXPECT_TRUE(none.rows.empty());
}

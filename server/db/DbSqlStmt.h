// SQL statements under construction.
//
// The database layer never writes SQL by hand: a DbSqlStmt holds the kind,
// the table, the column values and the conditions of one statement and
// renders them with SQLite's quoting rules. Every value text and condition
// value must come from the DbSql literal functions, a DbKey, one of the
// shared constant texts or ToSubquery(); text from outside is never pasted
// into a statement unquoted.
//
// Statements are values owned by one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

enum class DbSqlStmtType : int {
   Select = 0,
   InsertAbort = 1,   // INSERT OR ROLLBACK
   InsertIgnore = 2,  // INSERT OR IGNORE
   InsertReplace = 3, // INSERT OR REPLACE
   Update = 4,        // UPDATE OR ROLLBACK
   Delete = 5,
   Pragma = 6,
   CreateTable = 7,
   LastInsertRowId = 8,
   Begin = 9,
   Rollback = 10,
   Changes = 11,
   AddColumn = 12,
};

enum class DbCondOp : int { Eq = 0, Ne = 1, Lt = 2, Gt = 3, Le = 4, Ge = 5, In = 6 };

// Shared constant texts of the layer.
namespace DbSqlConst {
extern const char* const kNull;            // "NULL"
extern const char* const kLastInsertRowId; // "LAST_INSERT_ROWID()"
extern const char* const kSqliteSequence;  // "sqlite_sequence"
extern const char* const kSeqName;         // "name"
extern const char* const kSeqValue;        // "seq"
} // namespace DbSqlConst

// Literal functions: each returns the SQL text of one value.
namespace DbSql {
// The text in single quotes with every single quote doubled (SQLite "%q").
std::string Quote(const std::string& text);
// An identifier's text form, quoted.
std::string QuoteId(const char* idText);
inline std::string QuoteId(const std::string& idText) { return Quote(idText); }
std::string Int64Literal(int64_t v);
std::string Int32Literal(int32_t v);
std::string BoolLiteral(bool v);
// "(" + each element quoted + ")" for an IN condition.
// REQUIRES: !items.empty(); callers with an empty list build no statement.
std::string QuoteList(const std::vector<std::string>& items);
} // namespace DbSql

struct DbTableSchema {
   std::string name;
   std::vector<std::string> columns;    // column definitions
   std::vector<std::string> primaryKey; // column names, may be empty
};

class DbSqlStmt {
public:
   explicit DbSqlStmt(DbSqlStmtType type);
   DbSqlStmt(DbSqlStmtType type, const std::string& table);
   // Join select: the tables joined with " JOIN " and " USING (column)".
   DbSqlStmt(const std::vector<std::string>& tables, const std::string& joinColumn);
   // Add column: ALTER TABLE table ADD COLUMN definition.
   DbSqlStmt(const std::string& table, const std::vector<std::string>& definitions);
   // Create table from its schema.
   explicit DbSqlStmt(const DbTableSchema& schema);

   // The first value set for a column stays.
   DbSqlStmt& SetValue(const std::string& column, const std::string& valueText);
   DbSqlStmt& AddCondition(const std::string& column, DbCondOp op, const std::string& valueText);
   DbSqlStmt& AddNullCondition(const std::string& column, bool notNull);
   DbSqlStmt& SetPragma(const std::string& body);
   DbSqlStmt& SetColumns(const std::vector<std::string>& columns);
   DbSqlStmt& AddColumn(const std::string& name);
   DbSqlStmt& SelectCount();

   bool IsWrite() const;
   DbSqlStmtType Type() const { return _type; }
   const std::string& Table() const { return _table; }
   std::string ToSql() const;
   // The rendered form without its final ";" in parentheses.
   std::string ToSubquery() const;

private:
   std::string WhereClause() const;

   DbSqlStmtType _type;
   std::string _table;
   std::map<std::string, std::string> _values; // rendered in key order
   std::vector<std::string> _conditions;
   std::vector<std::string> _columns;
   std::vector<std::string> _primaryKey;
   std::string _pragma;
};

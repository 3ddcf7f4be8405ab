/*
 * Renders a statement gathered piece by piece into SQLite text. Setters store value texts and
 * conditions that are already rendered, and ToSql picks the template for the statement's type and
 * joins the pieces into it. Nothing is escaped at that point, so quoting has to happen earlier, in
 * the DbSql literal functions. Running out of memory in Quote or meeting an unknown type ends the
 * process instead of yielding a damaged statement.
 */
#include "server/db/DbSqlStmt.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>

namespace DbSqlConst {
const char* const kNull = "NULL";
const char* const kLastInsertRowId = "LAST_INSERT_ROWID()";
const char* const kSqliteSequence = "sqlite_sequence";
const char* const kSeqName = "name";
const char* const kSeqValue = "seq";
} // namespace DbSqlConst

namespace {

// No separator goes before the first item, so one item comes back unchanged and an empty list
// gives an empty string.
std::string Join(const std::vector<std::string>& items, const char* sep)
{
   std::string out;
   for (size_t i = 0; i < items.size(); ++i) {
      if (i)
         out += sep;
      out += items[i];
   }
   return out;
}

const char* OpText(DbCondOp op)
{
   switch (op) {
      case DbCondOp::Eq: return "==";
      case DbCondOp::Ne: return "!=";
      case DbCondOp::Lt: return "<";
      case DbCondOp::Gt: return ">";
      case DbCondOp::Le: return "<=";
      case DbCondOp::Ge: return ">=";
      case DbCondOp::In: return "IN";
   }
   // Reached only by a value that is no enumerator; a new operator needs its own case, or it would
   // compare as equality.
   return "==";
}

[[noreturn]] void Fatal(const char* what)
{
   std::fprintf(stderr, "%s\n", what);
   std::abort();
}

} // namespace

namespace DbSql {

std::string Quote(const std::string& text)
{
   // %q stops at an embedded NUL; identifiers and paths never hold one, and
   // cutting there is the safe outcome for anything that does.
   char* q = sqlite3_mprintf("'%q'", text.c_str());
   if (!q)
      Fatal("Out of memory.");
   // Copied before the release, which must go through sqlite3_free because SQLite's allocator made
   // the buffer.
   std::string out(q);
   sqlite3_free(q);
   return out;
}

// A null pointer gives an empty quoted text, not SQL NULL; kNull is the text for that.
std::string QuoteId(const char* idText) { return Quote(idText ? idText : ""); }

std::string Int64Literal(int64_t v) { return std::to_string(v); }

std::string Int32Literal(int32_t v) { return std::to_string(v); }

std::string BoolLiteral(bool v) { return v ? "1" : "0"; }

// The items a and b'c give ('a', 'b''c').
std::string QuoteList(const std::vector<std::string>& items)
{
   std::string out = "(";
   for (size_t i = 0; i < items.size(); ++i) {
      if (i)
         out += ", ";
      out += Quote(items[i]);
   }
   return out + ")";
}

} // namespace DbSql

DbSqlStmt::DbSqlStmt(DbSqlStmtType type)
   : _type(type)
{}

DbSqlStmt::DbSqlStmt(DbSqlStmtType type, const std::string& table)
   : _type(type),
     _table(table)
{}

// Tables A and B with column k make the table text A JOIN B USING (k), which a select puts after
// FROM.
DbSqlStmt::DbSqlStmt(const std::vector<std::string>& tables, const std::string& joinColumn)
   : _type(DbSqlStmtType::Select),
     _table(Join(tables, " JOIN ") + " USING (" + joinColumn + ")")
{}

DbSqlStmt::DbSqlStmt(const std::string& table, const std::vector<std::string>& definitions)
   : _type(DbSqlStmtType::AddColumn),
     _table(table),
     _columns(definitions)
{}

DbSqlStmt::DbSqlStmt(const DbTableSchema& schema)
   : _type(DbSqlStmtType::CreateTable),
     _table(schema.name),
     _columns(schema.columns),
     _primaryKey(schema.primaryKey)
{}

DbSqlStmt& DbSqlStmt::SetValue(const std::string& column, const std::string& valueText)
{
   _values.emplace(column, valueText);
   return *this;
}

DbSqlStmt& DbSqlStmt::AddCondition(const std::string& column, DbCondOp op, const std::string& valueText)
{
   // The parentheses keep each condition whole when WhereClause joins them with AND. Column key,
   // Gt and text 5 give (key > 5).
   _conditions.push_back("(" + column + " " + OpText(op) + " " + valueText + ")");
   return *this;
}

DbSqlStmt& DbSqlStmt::AddNullCondition(const std::string& column, bool notNull)
{
   _conditions.push_back("(" + column + (notNull ? " NOT NULL)" : " IS NULL)"));
   return *this;
}

DbSqlStmt& DbSqlStmt::SetPragma(const std::string& body)
{
   _pragma = body;
   return *this;
}

DbSqlStmt& DbSqlStmt::SetColumns(const std::vector<std::string>& columns)
{
   // Replaces the list, while AddColumn extends it, so calling this after SelectCount drops the
   // COUNT(*).
   _columns = columns;
   return *this;
}

DbSqlStmt& DbSqlStmt::AddColumn(const std::string& name)
{
   _columns.push_back(name);
   return *this;
}

DbSqlStmt& DbSqlStmt::SelectCount() { return AddColumn("COUNT(*)"); }

bool DbSqlStmt::IsWrite() const
{
   switch (_type) {
      case DbSqlStmtType::InsertAbort:
      case DbSqlStmtType::InsertIgnore:
      case DbSqlStmtType::InsertReplace:
      case DbSqlStmtType::Update:
      case DbSqlStmtType::Delete:
      case DbSqlStmtType::AddColumn: return true;
      default: return false;
   }
}

std::string DbSqlStmt::WhereClause() const
{
   if (_conditions.empty())
      return "";
   return " WHERE " + Join(_conditions, " AND ");
}

std::string DbSqlStmt::ToSql() const
{
   // Names and texts are collected in one pass over the map, so each value lines up with its
   // column. Setting b to 2 and then a to 1 gives (a, b) VALUES (1, 2).
   auto insert = [this](const char* conflict) {
      std::vector<std::string> names, texts;
      for (const auto& v : _values) {
         names.push_back(v.first);
         texts.push_back(v.second);
      }
      return std::string("INSERT OR ") + conflict + " INTO " + _table + " (" + Join(names, ", ") + ") VALUES (" +
             Join(texts, ", ") + ");";
   };
   switch (_type) {
      case DbSqlStmtType::Select:
         return "SELECT " + (_columns.empty() ? std::string("*") : Join(_columns, ", ")) + " FROM " + _table +
                WhereClause() + ";";
      // On a uniqueness conflict OR ROLLBACK ends the whole enclosing transaction, OR IGNORE skips
      // the row, and OR REPLACE first deletes the rows in the way.
      case DbSqlStmtType::InsertAbort: return insert("ROLLBACK");
      case DbSqlStmtType::InsertIgnore: return insert("IGNORE");
      case DbSqlStmtType::InsertReplace: return insert("REPLACE");
      case DbSqlStmtType::Update: {
         std::vector<std::string> sets;
         for (const auto& v : _values)
            sets.push_back(v.first + " = " + v.second);
         return "UPDATE OR ROLLBACK " + _table + " SET " + Join(sets, ", ") + WhereClause() + ";";
      }
      // Without conditions WhereClause is empty and the statement covers the whole table, as it
      // does for an update.
      case DbSqlStmtType::Delete: return "DELETE FROM " + _table + WhereClause() + ";";
      case DbSqlStmtType::Pragma: return "PRAGMA " + _pragma + ";";
      case DbSqlStmtType::CreateTable:
         // A schema whose key sits in a column definition, as with INTEGER PRIMARY KEY
         // AUTOINCREMENT, leaves this list empty, since SQLite rejects a table with two primary
         // keys.
         if (_primaryKey.empty())
            return "CREATE TABLE " + _table + " (" + Join(_columns, ", ") + ");";
         return "CREATE TABLE " + _table + " (" + Join(_columns, ", ") + ", PRIMARY KEY (" + Join(_primaryKey, ", ") +
                "));";
      case DbSqlStmtType::LastInsertRowId: return "SELECT LAST_INSERT_ROWID();";
      case DbSqlStmtType::Begin: return "BEGIN;";
      case DbSqlStmtType::Rollback: return "ROLLBACK;";
      case DbSqlStmtType::Changes: return "SELECT CHANGES();";
      case DbSqlStmtType::AddColumn:
         return "ALTER TABLE " + _table + " ADD COLUMN " + (_columns.empty() ? std::string() : _columns.front()) + ";";
   }
   Fatal("Invalid DbSqlStmt type.");
}

std::string DbSqlStmt::ToSubquery() const
{
   std::string s = ToSql();
   // Each template ends in a semicolon, which SQL does not allow inside the parentheses.
   if (!s.empty())
      s.pop_back();
   return "(" + s + ")";
}

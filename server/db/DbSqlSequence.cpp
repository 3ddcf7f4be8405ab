/*
 * Joins rendered statements into one text and gathers from them the flags the mirroring engine
 * reads. Each constructor leaves a precheck set, the no-op one unless a derived class replaces it.
 */
#include "server/db/DbSqlSequence.h"

#include <cstring>

#include "server/db/DistDbOwnerPreCheck.h"
#include "server/db/DistDbPreCheck.h"

TavError DistDbPreCheck::Check(const std::string&, const DbRowSet&) const { return TavError::NONE; }

const DistDbPreCheck* DistDbPreCheck::NoOp()
{
   // One shared instance with static lifetime, so sequences hold the pointer without owning it.
   static const DistDbPreCheck kNoOp;
   return &kNoOp;
}

bool IsGroupDataTable(const std::string& table)
{
   static const char* const kTables[] = {"ReplicationGroup", "ReplicatedDisk", "ReplicatedFile", "DiskInstance",
                                         "GroupInstance",    "GroupImage",     "OpInProgress",   "GroupInstanceFile"};
   for (const char* t : kTables) {
      // Exact, case-sensitive match: a join's table text, "A JOIN B USING (c)", matches no entry.
      if (table == t)
         return true;
   }
   return false;
}

DbSqlSequence::DbSqlSequence()
   : preCheck(DistDbPreCheck::NoOp())
{}

DbSqlSequence::DbSqlSequence(const DbSqlStmt& stmt)
   : DbSqlSequence()
{
   Append(stmt);
}

DbSqlSequence& DbSqlSequence::Append(const DbSqlStmt& stmt)
{
   if (!sql.empty())
      sql += "\n";
   sql += stmt.ToSql();
   if (stmt.IsWrite())
      modifiesData = true;
   if (IsGroupDataTable(stmt.Table()))
      touchesGroupData = true;
   return *this;
}

OwnerCheckedSqlSequence::OwnerCheckedSqlSequence() { preCheck = DistDbOwnerPreCheck::Instance(); }

DbBackupSqlSequence::DbBackupSqlSequence() = default;

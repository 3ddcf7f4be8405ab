// The UPDATE statement of one row of a group database table, found by the
// row's key; the caller adds the values it sets. Shared by the files that
// write the group database's rows.
#pragma once

#include "server/db/DistDb.h"
#include "server/db/GroupBackupState.h"

inline DbSqlStmt GroupUpdate(const Tav_UUID& g)
{
   DbSqlStmt st(DbSqlStmtType::Update, DistDb::ReplicationGroupTable());
   st.AddCondition("groupID", DbCondOp::Eq, QuoteGroupId(g));
   return st;
}

inline DbSqlStmt DiskUpdate(const Tav_DiskUUID& d)
{
   DbSqlStmt st(DbSqlStmtType::Update, DistDb::ReplicatedDiskTable());
   st.AddCondition("diskID", DbCondOp::Eq, QuoteDiskId(d));
   return st;
}

inline DbSqlStmt GroupInstanceUpdate(const DbKey& gik)
{
   DbSqlStmt st(DbSqlStmtType::Update, DistDb::GroupInstanceTable());
   st.AddCondition("groupInstanceKey", DbCondOp::Eq, gik.ToSql());
   return st;
}

inline DbSqlStmt DiskInstanceUpdate(const DbKey& key)
{
   DbSqlStmt st(DbSqlStmtType::Update, DistDb::DiskInstanceTable());
   st.AddCondition("diskInstanceKey", DbCondOp::Eq, key.ToSql());
   return st;
}

inline DbSqlStmt ImageUpdate(const DbKey& gik)
{
   DbSqlStmt st(DbSqlStmtType::Update, DistDb::GroupImageTable());
   st.AddCondition("groupInstanceKey", DbCondOp::Eq, gik.ToSql());
   return st;
}

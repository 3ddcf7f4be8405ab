// Bulk queries other subsystems run on a routed group database. Each
// appends to its output after the rows already there.

#include "server/db/DistDb.h"
#include "server/db/GroupBackupState.h"

namespace {

// Runs the select and converts each row into a fresh R, so no field carries over from the row
// before. R is deduced from the output vector and the reader, which must agree. If the query
// fails, out is left as it was.
template <class R>
TavError SelectInto(DbEngine* engine, const DbSqlStmt& st, std::vector<R>& out, void (*reader)(const DbRow&, R&))
{
   DbRowSet rows;
   TavError err = engine->Execute(DbSqlSequence(st), rows);
   if (err)
      return err;
   for (const DbRow& r : rows.rows) {
      R v;
      reader(r, v);
      out.push_back(std::move(v));
   }
   return TavError::NONE;
}

} // namespace

TavError DistDb::GetConfiguredFiles(const Tav_UUID& g, int32_t fileType, std::vector<DbFileInfo>& out)
{
   // The subquery joins file links to instances to collect the file keys of the group. Using it
   // with In rather than joining directly returns a file once even when, say, three instances link
   // to it.
   DbSqlStmt inGroup({GroupInstanceFileTable(), GroupInstanceTable()}, "groupInstanceKey");
   inGroup.AddColumn("fileKey");
   inGroup.AddCondition("groupID", DbCondOp::Eq, QuoteGroupId(g));
   DbSqlStmt st(DbSqlStmtType::Select, ReplicatedFileTable());
   st.AddCondition("fileKey", DbCondOp::In, inGroup.ToSubquery());
   st.AddCondition("fileType", DbCondOp::Eq, std::to_string(fileType));
   // Marks where this call's rows begin. With 2 entries already in out, the loop below starts at
   // index 2, so rows from an earlier call are not corrected again.
   size_t first = out.size();
   TavError err = SelectInto(_engine.get(), st, out, ReadFileRow);
   if (err)
      return err.Comment("Getting configured files for group %1", ::ToString(g));
   for (size_t i = first; i < out.size(); ++i)
      CorrectTimes(out[i]);
   return TavError::NONE;
}

TavError DistDb::GetInstancesOfFile(const DbKey& fileKey, std::vector<DbGroupInstance>& out)
{
   // The links are joined to the instances by groupInstanceKey, since the file key is stored in
   // the link table.
   DbSqlStmt st({GroupInstanceTable(), GroupInstanceFileTable()}, "groupInstanceKey");
   st.AddCondition("fileKey", DbCondOp::Eq, fileKey.ToSql());
   size_t first = out.size();
   TavError err = SelectInto(_engine.get(), st, out, ReadGroupInstanceRow);
   if (err)
      return err.Comment("Getting instances of file (fileKey=%1)", fileKey.ToSql());
   for (size_t i = first; i < out.size(); ++i)
      CorrectTimes(out[i]);
   return TavError::NONE;
}

TavError DistDb::GetConfiguredDisks(const Tav_UUID& g, std::vector<DbDiskInfo>& out)
{
   DbSqlStmt st(DbSqlStmtType::Select, ReplicatedDiskTable());
   st.AddCondition("groupID", DbCondOp::Eq, QuoteGroupId(g));
   // Leaves out disks flagged as unconfigured.
   st.AddCondition("isUnconfigured", DbCondOp::Eq, "0");
   TavError err = SelectInto(_engine.get(), st, out, ReadDiskRow);
   if (err)
      return err.Comment("Getting configured disks for group %1", ::ToString(g));
   return TavError::NONE;
}

TavError DistDb::GetAllDisksForDsPath(const std::string& dsPath, std::vector<DbDiskInfo>& out)
{
   // There is no group condition: the search covers whatever disks the routed database holds.
   DbSqlStmt st(DbSqlStmtType::Select, ReplicatedDiskTable());
   st.AddCondition("dsPath", DbCondOp::Eq, DbSql::Quote(dsPath));
   TavError err = SelectInto(_engine.get(), st, out, ReadDiskRow);
   if (err)
      return err.Comment("Getting all disks for dsPath %1", dsPath);
   return TavError::NONE;
}

TavError DistDb::GetAllVmsForDsPath(const std::string& dsPath, std::vector<DbGroupInfo>& out)
{
   DbSqlStmt st(DbSqlStmtType::Select, ReplicationGroupTable());
   // Matches the datastore path of the group's configuration directory, not that of its disks.
   st.AddCondition("configDirDsPath", DbCondOp::Eq, DbSql::Quote(dsPath));
   TavError err = SelectInto(_engine.get(), st, out, ReadGroupRow);
   if (err)
      return err.Comment("Getting all VMs for dsPath %1", dsPath);
   return TavError::NONE;
}

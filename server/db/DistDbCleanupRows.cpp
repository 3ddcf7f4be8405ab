// Persistent-cleanup rows and global values: plain sequences, no owner
// barrier and no recovery file.
#include "server/db/DistDb.h"

namespace {

const char* const kTimeAdjustment = "timeAdjustment";
} // namespace

const char* DistDb::ToCleanupTypeName(int32_t type)
{
   switch (type) {
      case 0: return "file";
      case 1: return "disk";
      case 2: return "directory";
      case 3: return "file-fs";
      case 4: return "directory-fs";
      default: return "unknown";
   }
}

TavError DistDb::AddPersistentCleanup(int32_t type, const Path& path, const Path& childPath, int32_t diskHostReq,
                                      bool useNativeSnapshots, const std::string& batchId, bool cleanupOnInit,
                                      const std::optional<std::string>& snapshotCookie, DbKey& newKey)
{
   DbSqlStmt ins(DbSqlStmtType::InsertAbort, PersistentCleanupsTable());
   ins.SetValue("cleanupType", DbSql::Int32Literal(type))
      .SetValue("dsPath", DbSql::Quote(path.Datastore()))
      .SetValue("relPath", DbSql::Quote(path.RelPath()))
      .SetValue("childPath", childPath.IsValid() ? DbSql::Quote(childPath.FullPath()) : DbSqlConst::kNull)
      .SetValue("diskHostReq", DbSql::Int32Literal(diskHostReq))
      .SetValue("useNativeSnapshots", DbSql::BoolLiteral(useNativeSnapshots))
      .SetValue("cleanupOnInit", DbSql::BoolLiteral(cleanupOnInit))
      .SetValue("batchID", batchId.empty() ? std::string(DbSqlConst::kNull) : DbSql::Quote(batchId))
      .SetValue("waitCommit", DbSql::BoolLiteral(!batchId.empty()));
   if (snapshotCookie)
      ins.SetValue("snapshotCookie", DbSql::Quote(*snapshotCookie));
   DbSqlSequence seq(ins);
   seq.Append(DbSqlStmt(DbSqlStmtType::LastInsertRowId));
   DbRowSet rows;
   TavError err = RunPlain(seq, rows);
   if (!err && !rows.rows.empty() && !rows.rows[0].values.empty()) {
      newKey = DbKey(rows.rows[0].values[0]);
      return TavError::NONE;
   }
   if (!err)
      err = TavError::New();
   if (!batchId.empty()) {
      return err.Comment("Schedule persistent cleanup for (batchID: %1) %2 '%3' to database.", batchId,
                         ToCleanupTypeName(type), path.FullPath());
   }
   return err.Comment("Adding persistent cleanup for %1 '%2' to database.", ToCleanupTypeName(type), path.FullPath());
}

TavError DistDb::RemovePersistentCleanup(const DbKey& key)
{
   DbSqlStmt st(DbSqlStmtType::Delete, PersistentCleanupsTable());
   st.AddCondition("key", DbCondOp::Eq, key.ToSql());
   return RunPlain(DbSqlSequence(st)).Comment("Removing persistent cleanup (key = %1) from database.", key.ToSql());
}

TavError DistDb::RemovePersistentCleanupsForDsPaths(const std::vector<std::string>& datastores)
{
   if (datastores.empty())
      return TavError::NONE;
   DbSqlStmt st(DbSqlStmtType::Delete, PersistentCleanupsTable());
   st.AddCondition("dsPath", DbCondOp::In, DbSql::QuoteList(datastores));
   return RunPlain(DbSqlSequence(st)).Comment("Removing persistent cleanups from database.");
}

DbSqlStmt DistDb::CleanupBatchCommit(const std::string& batchId)
{
   DbSqlStmt st(DbSqlStmtType::Update, PersistentCleanupsTable());
   st.SetValue("waitCommit", "0").AddCondition("batchID", DbCondOp::Eq, DbSql::Quote(batchId));
   return st;
}

TavError DistDb::CommitPersistentCleanupBatch(const std::string& batchId)
{
   return RunPlain(DbSqlSequence(CleanupBatchCommit(batchId)))
      .Comment("Commit persistent cleanup for batchID: %1", batchId);
}

TavError DistDb::RemoveUncommittedCleanups(const std::string& batchId)
{
   DbSqlStmt st(DbSqlStmtType::Delete, PersistentCleanupsTable());
   st.AddCondition("batchID", DbCondOp::Eq, DbSql::Quote(batchId)).AddCondition("waitCommit", DbCondOp::Eq, "1");
   return RunPlain(DbSqlSequence(st)).Comment("Removing uncommitted persistent cleanups of batchID: %1", batchId);
}

TavError DistDb::GetDsPathList(std::set<std::string>& out)
{
   DbSqlStmt st(DbSqlStmtType::Select, PersistentCleanupsTable());
   st.AddNullCondition("dsPath", true);
   DbRowSet rows;
   TavError err = RunPlain(DbSqlSequence(st), rows);
   if (err)
      return err.Comment("Cannot get dsPath list from database!");
   for (const auto& r : rows.rows)
      out.insert(r.Get("dsPath").AsString());
   return TavError::NONE;
}

TavError DistDb::GetCleanups(const std::string& batchId, std::vector<DbPersistentCleanup>& out)
{
   DbSqlStmt st(DbSqlStmtType::Select, PersistentCleanupsTable());
   if (!batchId.empty())
      st.AddCondition("batchID", DbCondOp::Eq, DbSql::Quote(batchId));
   DbRowSet rows;
   TavError err = RunPlain(DbSqlSequence(st), rows);
   if (err)
      return err;
   for (const auto& r : rows.rows) {
      out.emplace_back();
      ReadPersistentCleanupRow(r, out.back());
   }
   return TavError::NONE;
}

TavError DistDb::GetTimeAdjustment(int64_t& out)
{
   DbSqlStmt st(DbSqlStmtType::Select, GlobalIntTable());
   st.AddCondition("key", DbCondOp::Eq, DbSql::Quote(kTimeAdjustment));
   DbGlobalInt row;
   TavError err = SingleRow(DbSqlSequence(st), row, ReadGlobalIntRow);
   if (err)
      return err.Comment("Getting global time adjustment value from database.");
   out = row.value;
   return TavError::NONE;
}

TavError DistDb::SetTimeAdjustment(int64_t value)
{
   DbSqlStmt st(DbSqlStmtType::Update, GlobalIntTable());
   st.SetValue("value", DbSql::Int64Literal(value)).AddCondition("key", DbCondOp::Eq, DbSql::Quote(kTimeAdjustment));
   return RunPlain(DbSqlSequence(st)).Comment("Setting global time adjustment value in database to %1.", value);
}

TavError DistDb::GetInstanceSequence(int64_t& out)
{
   DbSqlStmt st(DbSqlStmtType::Select, DbSqlConst::kSqliteSequence);
   st.AddCondition(DbSqlConst::kSeqName, DbCondOp::Eq, DbSql::Quote(GroupInstanceTable()));
   DbRowSet rows;
   TavError err = RunPlain(DbSqlSequence(st), rows);
   if (err)
      return err.Comment("Getting instance sequence value from database.");
   out = rows.rows.empty() ? 0 : rows.rows[0].Get(DbSqlConst::kSeqValue).AsInt64();
   return TavError::NONE;
}

TavError DistDb::GetGroupInstanceByLabel(const std::string& label, DbCompletionFilter f, DbGroupInstance& out)
{
   DbSqlStmt st(DbSqlStmtType::Select, GroupInstanceTable());
   st.AddCondition("instanceLabel", DbCondOp::Eq, DbSql::Quote(label));
   if (f == DbCompletionFilter::CompletedOnly)
      st.AddNullCondition("completionTime", true);
   if (f == DbCompletionFilter::InProgressOnly)
      st.AddNullCondition("completionTime", false);
   TavError err = SingleRow(DbSqlSequence(st), out, ReadGroupInstanceRow);
   if (!err)
      CorrectTimes(out);
   return err.Comment("Querying database for group instance label %1", label);
}

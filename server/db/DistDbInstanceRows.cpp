// Group instance rows.
#include "server/db/DbLog.h"
#include "server/db/DistDb.h"
#include "server/db/DistDbRowUpdates.h"
#include "server/db/GroupBackupState.h"
#include "shared/TavWireFormat.h"

#include <cassert>

TavError DistDb::StartNewInstance(const Tav_UUID& g, const std::string& label, int64_t seq, int32_t filesRemaining,
                                  int32_t disksRemaining, const Timestamp& start, const std::string& snapshotTime,
                                  DbKey& newKey)
{
   DbGroupInstance existing;
   TavError err = GetGroupInstanceByLabel(label, DbCompletionFilter::CompletedOnly, existing);
   if (!err) {
      err = TavError::NewTav(TavErrorCode::InstanceAborted);
      err.Comment("%1", TavWire::InstanceLabelExistsText(label));
      return err.Comment("Start new instance for group (groupID=%1)", ::ToString(g));
   }
   if (!err.IsTavCode(TavErrorCode::DbObjectNotFound)) {
      return err.Comment("Start new instance for group (groupID=%1)", ::ToString(g));
   }
   DbBackupSqlSequence s;
   s.SetGroupId(g);
   DbSqlStmt ins(DbSqlStmtType::InsertAbort, GroupInstanceTable());
   ins.SetValue("groupID", QuoteGroupId(g))
      .SetValue("instanceLabel", DbSql::Quote(label))
      .SetValue("startTime", DbSql::Quote(Timestamp::Serialize(start)))
      .SetValue("snapshotTime", DbSql::Quote(snapshotTime));
   s.Append(ins);
   s.Append(GroupUpdate(g)
               .SetValue("currentInstanceKey", DbSqlConst::kLastInsertRowId)
               .SetValue("currentDisksRemaining", DbSql::Int32Literal(disksRemaining))
               .SetValue("currentFilesRemaining", DbSql::Int32Literal(filesRemaining))
               .SetValue("instanceSeq", DbSql::Int64Literal(seq))
               .SetValue("instanceAborted", "0"));
   s.Append(DbSqlStmt(DbSqlStmtType::LastInsertRowId));
   DbRowSet rows;
   err = RunBackedUp(s, rows);
   if (!err && !rows.rows.empty() && !rows.rows[0].values.empty()) {
      newKey = DbKey(rows.rows[0].values[0]);
      return TavError::NONE;
   }
   if (!err)
      err = TavError::New();
   return err.Comment("Start new instance in database (groupID=%1)", ::ToString(g));
}

TavError DistDb::CompleteInstance(const Tav_UUID& g, const DbKey& gik, int64_t bytes, const Timestamp& start,
                                  const Timestamp& completion, int64_t seconds, int32_t rpoMinutes, bool pinned,
                                  bool archived)
{
   DbBackupSqlSequence s;
   s.SetGroupId(g);
   AppendInstanceCompletion(s, g, gik, DbSql::Int64Literal(bytes), DbSql::Int64Literal(seconds), start, completion,
                            rpoMinutes, pinned, archived);
   return RunBackedUp(s).Comment("Mark instance %1 complete in database", gik.ToSql());
}

void DistDb::AppendInstanceCompletion(DbBackupSqlSequence& s, const Tav_UUID& g, const DbKey& gik,
                                      const std::string& bytes, const std::string& seconds, const Timestamp& start,
                                      const Timestamp& completion, int32_t rpoMinutes, bool pinned, bool archived)
{
   DbLogf(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_INFO, "DistDb::CompleteInstance(key %1, time %2)",
          gik.ToSql(), Timestamp::Serialize(completion));
   assert(start.IsSet());
   int64_t violation = 0;
   if (rpoMinutes != 0) {
      int64_t d = completion.Internal() - start.Internal();
      int64_t limit = static_cast<int64_t>(rpoMinutes) * 60;
      violation = d > limit ? (d - limit) / 60 : 0;
   }
   DbSqlStmt counter(DbSqlStmtType::Update, GlobalIntTable());
   counter.SetValue("value", "value + 1").AddCondition("key", DbCondOp::Eq, DbSql::Quote("instanceCounter"));
   s.Append(counter);
   std::string sub =
      std::string("(SELECT value FROM ") + GlobalIntTable() + " WHERE (key=" + DbSql::Quote("instanceCounter") + "))";
   s.Append(GroupInstanceUpdate(gik)
               .SetValue("completionTime", DbSql::Quote(Timestamp::Serialize(completion)))
               .SetValue("transferBytes", bytes)
               .SetValue("transferSeconds", seconds)
               .SetValue("rpoViolation", DbSql::Int64Literal(violation))
               .SetValue("isPinned", DbSql::BoolLiteral(pinned))
               .SetValue("isArchived", DbSql::BoolLiteral(archived))
               .SetValue("counterValue", sub));
   s.Append(GroupUpdate(g)
               .SetValue("currentInstanceKey", DbSqlConst::kNull)
               .SetValue("currentDisksRemaining", "0")
               .SetValue("currentFilesRemaining", "0")
               .SetValue("instanceAborted", "0"));
}

TavError DistDb::AbortCurrentInstance(const Tav_UUID& g)
{
   DbBackupSqlSequence s;
   s.SetGroupId(g);
   s.Append(GroupUpdate(g)
               .SetValue("currentInstanceKey", DbSqlConst::kNull)
               .SetValue("currentDisksRemaining", "0")
               .SetValue("currentFilesRemaining", "0")
               .SetValue("instanceAborted", "1"));
   return RunBackedUp(s);
}

TavError DistDb::RemoveGroupInstance(const DbKey& gik)
{
   DbBackupSqlSequence s;
   s.SetGroupInstanceKey(gik);
   DbSqlStmt st(DbSqlStmtType::Delete, GroupInstanceTable());
   st.AddCondition("groupInstanceKey", DbCondOp::Eq, gik.ToSql());
   s.Append(st);
   return RunBackedUp(s).Comment("Removing instance %1 from database", gik.ToSql());
}

TavError DistDb::SetInstanceSnapshotTime(const DbGroupInstance& inst)
{
   DbBackupSqlSequence s;
   s.SetGroupInstanceKey(inst.groupInstanceKey);
   s.Append(GroupInstanceUpdate(inst.groupInstanceKey).SetValue("snapshotTime", DbSql::Quote(inst.snapshotTime)));
   return RunBackedUp(s).Comment("Setting snapshotTime for instance %1 (group %2)", inst.groupInstanceKey.ToSql(),
                                 ::ToString(inst.groupID));
}

#define INSTANCE_FLAG(Name, comment, ...)                  \
   TavError DistDb::Name                                   \
   {                                                       \
      DbBackupSqlSequence s;                               \
      s.SetGroupInstanceKey(gik);                          \
      DbSqlStmt st = GroupInstanceUpdate(gik);             \
      __VA_ARGS__;                                         \
      s.Append(st);                                        \
      return RunBackedUp(s).Comment(comment, gik.ToSql()); \
   }

INSTANCE_FLAG(MarkInstancePruned(const DbKey& gik), "Marking instance %1 as pruned in database",
              st.SetValue("isPruned", "1"))
INSTANCE_FLAG(PinInstance(const DbKey& gik), "Pinning instance %1", st.SetValue("isPinned", "1"))
INSTANCE_FLAG(UnpinInstance(const DbKey& gik), "Unpinning instance %1", st.SetValue("isPinned", "0"))
#undef INSTANCE_FLAG

TavError DistDb::MarkInstancePromoted(const DbKey& gik, bool v)
{
   DbBackupSqlSequence s;
   s.SetGroupInstanceKey(gik);
   s.Append(GroupInstanceUpdate(gik)
               .SetValue("isPromoted", DbSql::BoolLiteral(v))
               .SetValue("isPinned", DbSql::BoolLiteral(v)));
   return RunBackedUp(s).Comment("Marking instance %1 as promoted: %2 in database", gik.ToSql(), v);
}

TavError DistDb::MarkInstancePrepared(const Tav_UUID& g, const DbKey& gik)
{
   DbBackupSqlSequence s;
   s.SetGroupId(g);
   s.Append(GroupInstanceUpdate(gik).SetValue("isPrepared", "1"));
   TavError err = RunBackedUp(s);
   if (err) {
      err.Comment("On marking instance as prepared.");
      err.SetGroupID(g);
   }
   return err;
}

TavError DistDb::MarkInstanceReleased(const Tav_UUID& g, const DbKey& gik)
{
   DbBackupSqlSequence s;
   s.SetGroupId(g);
   s.Append(GroupInstanceUpdate(gik).SetValue("isReleased", "1"));
   TavError err = RunBackedUp(s);
   if (err) {
      err.Comment("On marking instance as released.");
      err.SetGroupID(g);
   }
   return err;
}

TavError DistDb::GetGroupInstance(const DbKey& gik, DbGroupInstance& out)
{
   DbSqlStmt st(DbSqlStmtType::Select, GroupInstanceTable());
   st.AddCondition("groupInstanceKey", DbCondOp::Eq, gik.ToSql());
   TavError err = SingleRow(DbSqlSequence(st), out, ReadGroupInstanceRow);
   if (!err)
      CorrectTimes(out);
   return err.Comment("Querying database for group instance %1", gik.ToSql());
}

TavError DistDb::GetPromotedInstance(const Tav_UUID& g, DbGroupInstance& out)
{
   DbSqlStmt st(DbSqlStmtType::Select, GroupInstanceTable());
   st.AddCondition("groupID", DbCondOp::Eq, QuoteGroupId(g)).AddCondition("isPromoted", DbCondOp::Eq, "1");
   TavError err = SingleRow(DbSqlSequence(st), out, ReadGroupInstanceRow);
   if (!err) {
      CorrectTimes(out);
      return err;
   }
   err.Comment("On getting promoted instance from database");
   if (err.IsTavCode(TavErrorCode::DbObjectNotFound))
      err.SetCode(TavErrorCode::NoSuchGroup);
   return err.SetGroupID(g);
}

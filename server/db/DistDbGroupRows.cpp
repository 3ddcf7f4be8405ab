// Group, disk, operation and host rows of the group database.
#include "server/db/DbLog.h"
#include "server/db/DbServices.h"
#include "server/db/DistDb.h"
#include "server/db/DistDbRowUpdates.h"
#include "server/db/GroupBackupState.h"

namespace {

std::string Quoted(const std::optional<std::string>& v) { return v ? DbSql::Quote(*v) : DbSqlConst::kNull; }

} // namespace

// ---- reads ---------------------------------------------------------------------------

TavError DistDb::GetGroupInfo(const Tav_UUID& g, DbGroupInfo& out)
{
   return SelectGroupInfo(DistDbHelperContainer(this), g, out);
}

TavError DistDb::HasSourceGroup(const Tav_UUID& g, bool& out)
{
   DbGroupInfo info;
   TavError err = GetGroupInfo(g, info);
   if (err)
      return err;
   out = info.sourceGroupID.id[0] != 0;
   return TavError::NONE;
}

TavError DistDb::GetDiskInfo(const Tav_DiskUUID& d, DbDiskInfo& out)
{
   DbSqlStmt st(DbSqlStmtType::Select, ReplicatedDiskTable());
   st.AddCondition("diskID", DbCondOp::Eq, QuoteDiskId(d));
   TavError err = SingleRow(DbSqlSequence(st), out, ReadDiskRow);
   if (err) {
      if (err.IsTavCode(TavErrorCode::DbObjectNotFound))
         err.SetCode(TavErrorCode::NoSuchReplicatedDisk);
      err.SetDiskID(d);
      err.Comment("Getting disk info from database");
   }
   return err;
}

TavError DistDb::GetFileInfo(const DbKey& fileKey, DbFileInfo& out)
{
   DbSqlStmt st(DbSqlStmtType::Select, ReplicatedFileTable());
   st.AddCondition("fileKey", DbCondOp::Eq, fileKey.ToSql());
   TavError err = SingleRow(DbSqlSequence(st), out, ReadFileRow);
   if (!err)
      CorrectTimes(out);
   return err;
}

TavError DistDb::GetFileByBasename(const std::string& basename, DbFileInfo& out)
{
   DbSqlStmt st(DbSqlStmtType::Select, ReplicatedFileTable());
   st.AddCondition("basename", DbCondOp::Eq, DbSql::Quote(basename));
   TavError err = SingleRow(DbSqlSequence(st), out, ReadFileRow);
   if (!err)
      CorrectTimes(out);
   return err;
}

TavError DistDb::GetDiskInstance(const DbKey& key, DbDiskInstance& out)
{
   DbSqlStmt st(DbSqlStmtType::Select, DiskInstanceTable());
   st.AddCondition("diskInstanceKey", DbCondOp::Eq, key.ToSql());
   return SingleRow(DbSqlSequence(st), out, ReadDiskInstanceRow);
}

TavError DistDb::GetDiskInstanceForGroupInstance(const Tav_DiskUUID& d, const DbKey& gik, DbDiskInstance& out)
{
   DbSqlStmt st(DbSqlStmtType::Select, DiskInstanceTable());
   st.AddCondition("groupInstanceKey", DbCondOp::Eq, gik.ToSql());
   st.AddCondition("diskID", DbCondOp::Eq, QuoteDiskId(d));
   TavError err = SingleRow(DbSqlSequence(st), out, ReadDiskInstanceRow);
   return err.Comment("Getting disk instance for disk %1, groupInstance %2", ::ToString(d), gik.ToSql());
}

TavError DistDb::GetBaseInstanceInfo(const Tav_DiskUUID& d, DbDiskInfo& disk, DbDiskInstance& base)
{
   DbSqlStmt st({ReplicatedDiskTable(), DiskInstanceTable()}, "diskID");
   st.AddCondition("diskID", DbCondOp::Eq, QuoteDiskId(d));
   st.AddCondition("diskInstanceKey", DbCondOp::Eq, "baseInstanceKey");
   DbRowSet rows;
   TavError err = _engine->Execute(DbSqlSequence(st), rows);
   if (!err && rows.rows.empty())
      err = TavError::NewTav(TavErrorCode::NoSuchReplicatedDisk);
   if (!err && rows.rows.size() > 1) {
      err = TavError::New();
      err.Comment("Incorrect result, expected rows: '1', actual rows: '%1'", rows.rows.size());
   }
   if (err) {
      err.SetDiskID(d);
      return err.Comment("Getting base instance info from database");
   }
   ReadDiskRow(rows.rows[0], disk);
   ReadDiskInstanceRow(rows.rows[0], base);
   return TavError::NONE;
}

TavError DistDb::GetOpInProgress(const Tav_UUID& g, std::string& op)
{
   return SelectOpInProgress(DistDbHelperContainer(this), g, op);
}

TavError DistDb::GetPreparingCtiOp(const Tav_UUID& g, DbKey& gik)
{
   return SelectPreparingCtiOp(DistDbHelperContainer(this), g, gik);
}

TavError DistDb::GetGroupImage(const DbKey& gik, DbGroupImage& out)
{
   return SelectGroupImage(DistDbHelperContainer(this), gik, out);
}

TavError DistDb::GetAllDisksForGroup(const Tav_UUID& g, std::vector<DbDiskInfo>& out)
{
   return SelectGroupDisks(DistDbHelperContainer(this), g, out, true);
}

TavError DistDb::GetInstanceFiles(const DbKey& gik, std::vector<DbFileInfo>& out)
{
   return SelectInstanceFiles(DistDbHelperContainer(this), gik, out, true);
}

TavError DistDb::GetDiskInstancesForGroupInstance(const DbKey& gik, std::vector<DbDiskInstance>& out)
{
   return SelectDiskInstancesForGroupInstance(DistDbHelperContainer(this), gik, out, true);
}

TavError DistDb::GetDiskInstancesForDisk(const DbDiskInfo& disk, std::vector<DbDiskInstance>& out)
{
   return SelectDiskInstancesForDisk(DistDbHelperContainer(this), disk, out, true);
}

TavError DistDb::GetPromotedDiskInstances(std::vector<DbDiskInstance>& out)
{
   out.clear();
   DbSqlStmt st(DbSqlStmtType::Select, DiskInstanceTable());
   st.AddNullCondition("promotedName", true);
   DbRowSet rows;
   if (TavError err = _engine->Execute(DbSqlSequence(st), rows, true))
      return err.Comment("Getting the promoted disk instances from database");
   out.resize(rows.rows.size());
   for (size_t i = 0; i < rows.rows.size(); ++i)
      ReadDiskInstanceRow(rows.rows[i], out[i]);
   return TavError::NONE;
}

TavError DistDb::GetGroupInstances(const Tav_UUID& g, const DbInstanceFilter& f, std::vector<DbGroupInstance>& out)
{
   return SelectGroupInstances(DistDbHelperContainer(this), g, f, out, true);
}

TavError DistDb::SelectGroupState(const Tav_UUID& g, Kernix::Ref<GroupBackupState>& out)
{
   return SelectGroupStateInternal(DistDbHelperContainer(this), g, out, true);
}

// ---- group rows ---------------------------------------------------------------------

TavError DistDb::UpdateGroupRow(const Tav_UUID& g, const DbSqlStmt& update)
{
   DbBackupSqlSequence seq;
   seq.SetGroupId(g);
   seq.Append(update);
   return RunBackedUp(seq);
}

TavError DistDb::SetGroupRpo(const Tav_UUID& g, int64_t rpo)
{
   return UpdateGroupRow(g, GroupUpdate(g).SetValue("rpo", DbSql::Int64Literal(rpo)));
}

TavError DistDb::SetGroupInstanceSeq(const Tav_UUID& g, int64_t seq)
{
   return UpdateGroupRow(g, GroupUpdate(g).SetValue("instanceSeq", DbSql::Int64Literal(seq)));
}

TavError DistDb::SetGroupSerializedStats(const Tav_UUID& g, const std::string& t)
{
   return UpdateGroupRow(g, GroupUpdate(g).SetValue("serializedGroupStats", DbSql::Quote(t)));
}

TavError DistDb::SetGroupBiosUuid(const Tav_UUID& g, const std::string& t)
{
   return UpdateGroupRow(g, GroupUpdate(g).SetValue("biosUuid", DbSql::Quote(t)));
}

TavError DistDb::SetGroupRetentionPolicy(const Tav_UUID& g, const RetentionPolicyRef& p)
{
   return UpdateGroupRow(g, GroupUpdate(g).SetValue("retentionPolicy", DbSql::Quote(SerializeRetentionPolicy(p))));
}

TavError DistDb::SetGroupTrustedSite(const Tav_UUID& g, const std::string& t)
{
   return UpdateGroupRow(g, GroupUpdate(g).SetValue("trustedSite", DbSql::Quote(t)));
}

TavError DistDb::SetGroupClientEncryptionReq(const Tav_UUID& g, bool v)
{
   return UpdateGroupRow(g, GroupUpdate(g).SetValue("clientEncryptionReq", DbSql::BoolLiteral(v)));
}

TavError DistDb::SetGroupMaxIncrementalSnapshots(const Tav_UUID& g, int32_t n)
{
   return UpdateGroupRow(g, GroupUpdate(g).SetValue("maxIncrementalSnapshots", DbSql::Int32Literal(n)));
}

TavError DistDb::SetGroupAutoPin(const Tav_UUID& g, bool v)
{
   return UpdateGroupRow(g, GroupUpdate(g).SetValue("autoPin", DbSql::BoolLiteral(v)));
}

TavError DistDb::SetGroupLastMoveTaskStatus(const Tav_UUID& g, const std::string& s)
{
   return UpdateGroupRow(g, GroupUpdate(g).SetValue("lastMoveTaskStatus", DbSql::Quote(s)));
}

TavError DistDb::ClearGroupCurrentInstanceKey(const Tav_UUID& g)
{
   return UpdateGroupRow(g, GroupUpdate(g).SetValue("currentInstanceKey", DbSqlConst::kNull));
}

TavError DistDb::AddGroup(const Tav_UUID& g, const Path& groupDir, int64_t rpo, const RetentionPolicyRef& policy,
                          bool clientEncryptionReq, const std::string& trustedSite, bool autoPin,
                          uint32_t maxIncrementalSnapshots)
{
   DbBackupSqlSequence seq;
   seq.SetGroupId(g);
   DbSqlStmt ins(DbSqlStmtType::InsertAbort, ReplicationGroupTable());
   ins.SetValue("groupID", QuoteGroupId(g))
      .SetValue("configDirDsPath", DbSql::Quote(groupDir.Datastore()))
      .SetValue("configDirRelPath", DbSql::Quote(groupDir.RelPath()))
      .SetValue("rpo", DbSql::Int64Literal(rpo))
      .SetValue("trustedSite", DbSql::Quote(trustedSite))
      .SetValue("autoPin", DbSql::BoolLiteral(autoPin))
      .SetValue("maxIncrementalSnapshots", DbSql::Int64Literal(maxIncrementalSnapshots))
      .SetValue("clientEncryptionReq", DbSql::BoolLiteral(clientEncryptionReq))
      .SetValue("retentionPolicy", DbSql::Quote(SerializeRetentionPolicy(policy)));
   seq.Append(ins);
   DbSqlStmt op(DbSqlStmtType::InsertAbort, OpInProgressTable());
   op.SetValue("groupID", QuoteGroupId(g)).SetValue("op", DbSql::Quote(OpAdd));
   seq.Append(op);
   TavError err = RunBackedUp(seq);
   if (err && _engine->IsConstraintError(err)) {
      err.SetCode(TavErrorCode::GroupAlreadyExists);
      err.SetGroupID(g);
      err.Comment("Group ID already in database!");
   }
   return err.Comment("Adding group %1 to database", ::ToString(g));
}

TavError DistDb::RemoveGroup(const Tav_UUID& g)
{
   DbBackupSqlSequence seq;
   seq.skipBackup = true;
   DbSqlStmt a(DbSqlStmtType::Delete, ReplicationGroupTable());
   a.AddCondition("groupID", DbCondOp::Eq, QuoteGroupId(g));
   DbSqlStmt b(DbSqlStmtType::Delete, OpInProgressTable());
   b.AddCondition("groupID", DbCondOp::Eq, QuoteGroupId(g));
   seq.Append(a).Append(b);
   return RunBackedUp(seq).Comment("Removing group %1 from database", ::ToString(g));
}

TavError DistDb::SetGroupMovePath(const Tav_UUID& g, const Path& target)
{
   return UpdateGroupRow(g, GroupUpdate(g)
                               .SetValue("moveDsPath", DbSql::Quote(target.Datastore()))
                               .SetValue("moveRelPath", DbSql::Quote(target.RelPath())))
      .Comment("Updating group move path in database (groupID=%1)", ::ToString(g));
}

TavError DistDb::ClearGroupMovePath(const Tav_UUID& g)
{
   return UpdateGroupRow(
             g, GroupUpdate(g).SetValue("moveDsPath", DbSqlConst::kNull).SetValue("moveRelPath", DbSqlConst::kNull))
      .Comment("Clearing group move path in database (groupID=%1)", ::ToString(g));
}

TavError DistDb::CommitGroupMove(const Tav_UUID& g, const Path& newDir, const std::string& cleanupBatch)
{
   DbBackupSqlSequence seq;
   seq.SetGroupId(g);
   seq.Append(GroupUpdate(g)
                 .SetValue("configDirDsPath", DbSql::Quote(newDir.Datastore()))
                 .SetValue("configDirRelPath", DbSql::Quote(newDir.RelPath()))
                 .SetValue("moveDsPath", DbSqlConst::kNull)
                 .SetValue("moveRelPath", DbSqlConst::kNull));
   if (!cleanupBatch.empty()) {
      seq.Append(CleanupBatchCommit(cleanupBatch));
   }
   return RunBackedUp(seq);
}

TavError DistDb::SetGroupLastMoveTask(const Tav_UUID& g, const std::string& taskId, const std::string& status,
                                      bool crossHost)
{
   return UpdateGroupRow(g, GroupUpdate(g)
                               .SetValue("lastMoveTaskId", DbSql::Quote(taskId))
                               .SetValue("lastMoveTaskStatus", DbSql::Quote(status))
                               .SetValue("lastMoveAllowCrossHost", DbSql::BoolLiteral(crossHost)));
}

TavError DistDb::StartGroupMove(const Tav_UUID& g, const std::string& taskId, const std::string& status, bool crossHost,
                                const std::optional<Path>& dir, const std::vector<DiskMoveTarget>& disks)
{
   DbBackupSqlSequence seq;
   seq.SetGroupId(g);
   DbSqlStmt group = GroupUpdate(g)
                        .SetValue("lastMoveTaskId", DbSql::Quote(taskId))
                        .SetValue("lastMoveTaskStatus", DbSql::Quote(status))
                        .SetValue("lastMoveAllowCrossHost", DbSql::BoolLiteral(crossHost));
   if (dir) {
      group.SetValue("moveDsPath", DbSql::Quote(dir->Datastore()))
         .SetValue("moveRelPath", DbSql::Quote(dir->RelPath()));
   }
   seq.Append(group);
   for (const DiskMoveTarget& d : disks) {
      seq.Append(DiskUpdate(d.disk)
                    .SetValue("moveDsPath", DbSql::Quote(d.target.Datastore()))
                    .SetValue("moveRelPath", DbSql::Quote(d.target.RelPath()))
                    .SetValue("moveUseNativeSnapshots", DbSql::BoolLiteral(d.useNativeSnapshots))
                    .SetValue("moveStoragePolicy", DbSql::Quote(d.storagePolicy.value_or(""))));
   }
   return RunBackedUp(seq).Comment("Recording the start of a group move (groupID=%1)", ::ToString(g));
}

TavError DistDb::UpdateGroupSessionId(const Tav_UUID& g, int64_t sessionId)
{
   DbBackupSqlSequence seq;
   seq.skipBackup = true;
   seq.Append(GroupUpdate(g).SetValue("sessionID", DbSql::Int64Literal(sessionId)));
   TavError err = RunBackedUp(seq);
   if (err) {
      err.SetGroupID(g);
      err.Comment("Updating group sessionID in database");
   }
   return err;
}

TavError DistDb::SetGroupPauseRpoViolationReporting(const Tav_UUID& g, bool v)
{
   DbBackupSqlSequence seq;
   seq.skipBackup = true;
   seq.Append(GroupUpdate(g).SetValue("pauseRpoViolationReporting", DbSql::BoolLiteral(v)));
   return RunBackedUp(seq).Comment("Updating group pauseRpoViolationReporting to %1in database (groupID=%2)", v,
                                   ::ToString(g));
}

TavError DistDb::SetGroupArchivalIds(const Tav_UUID& g, const Tav_UUID& archival)
{
   DbBackupSqlSequence seq;
   seq.SetGroupId(g);
   seq.Append(GroupUpdate(g).SetValue("archivalGroupID", QuoteGroupId(archival)));
   seq.Append(GroupUpdate(archival).SetValue("sourceGroupID", QuoteGroupId(g)));
   return RunBackedUp(seq);
}

TavError DistDb::ClearGroupArchivalIds(const Tav_UUID& g)
{
   DbBackupSqlSequence seq;
   seq.SetGroupId(g);
   DbSqlStmt sub(DbSqlStmtType::Select, ReplicationGroupTable());
   sub.AddColumn("archivalGroupID").AddCondition("groupID", DbCondOp::Eq, QuoteGroupId(g));
   DbSqlStmt a(DbSqlStmtType::Update, ReplicationGroupTable());
   a.SetValue("sourceGroupID", DbSqlConst::kNull).AddCondition("groupID", DbCondOp::In, sub.ToSubquery());
   seq.Append(a);
   seq.Append(GroupUpdate(g).SetValue("archivalGroupID", DbSqlConst::kNull));
   return RunBackedUp(seq);
}

// ---- disk rows ----------------------------------------------------------------------

TavError DistDb::UpdateDiskRow(const Tav_DiskUUID& d, const DbSqlStmt& update)
{
   DbBackupSqlSequence seq;
   seq.SetDiskId(d);
   seq.Append(update);
   return RunBackedUp(seq);
}

TavError DistDb::SetDiskLongContentId(const Tav_DiskUUID& d, const std::string& t)
{
   return UpdateDiskRow(d, DiskUpdate(d).SetValue("longContentId", DbSql::Quote(t)))
      .Comment("Updating disk content ID in database (diskID=%1)", ::ToString(d));
}

TavError DistDb::SetDiskGeneration(const Tav_DiskUUID& d, int64_t gen)
{
   return UpdateDiskRow(d, DiskUpdate(d).SetValue("generation", DbSql::Int64Literal(gen)))
      .Comment("Updating disk generation ID in database (diskID=%1)", ::ToString(d));
}

TavError DistDb::SetDiskType(const Tav_DiskUUID& d, uint32_t t)
{
   return UpdateDiskRow(d, DiskUpdate(d).SetValue("diskType", DbSql::Int64Literal(t)))
      .Comment("Updating disk type in database (diskID=%1)", ::ToString(d));
}

TavError DistDb::SetDiskUnconfigured(const Tav_DiskUUID& d, bool v)
{
   return UpdateDiskRow(d, DiskUpdate(d).SetValue("isUnconfigured", DbSql::BoolLiteral(v)))
      .Comment("Updating disk isUnconfigured in database (diskID=%1)", ::ToString(d));
}

TavError DistDb::SetDiskRunningPointObjectUri(const Tav_DiskUUID& d, const std::string& u)
{
   return UpdateDiskRow(d, DiskUpdate(d).SetValue("runningPointObjectUri", DbSql::Quote(u)))
      .Comment("While updating runningPointObjectUri (diskID=%1)", ::ToString(d));
}

TavError DistDb::SetDiskNewBorn(const Tav_DiskUUID& d, bool v)
{
   return UpdateDiskRow(d, DiskUpdate(d).SetValue("newBorn", DbSql::BoolLiteral(v)))
      .Comment("Setting newBorn flag for diskID %1 to %2", ::ToString(d), v);
}

TavError DistDb::AddDisk(const Tav_UUID& g, const Tav_DiskUUID& d, const Path& diskFile,
                         const std::string& longContentId, bool useNativeSnapshots, int64_t generation, bool fullSync,
                         const std::optional<std::string>& runningPointObjectUri)
{
   TavError err = CheckDiskPathUnused(diskFile);
   if (!err) {
      DbBackupSqlSequence seq;
      seq.SetGroupId(g);
      DbSqlStmt inst(DbSqlStmtType::InsertAbort, DiskInstanceTable());
      inst.SetValue("diskID", QuoteDiskId(d))
         .SetValue("basename", DbSql::Quote(diskFile.Basename()))
         .SetValue("isDiskMoveHelper", "0");
      DbSqlStmt disk(DbSqlStmtType::InsertAbort, ReplicatedDiskTable());
      disk.SetValue("diskID", QuoteDiskId(d))
         .SetValue("groupID", QuoteGroupId(g))
         .SetValue("dsPath", DbSql::Quote(diskFile.Datastore()))
         .SetValue("relPath", DbSql::Quote(diskFile.Dirname().RelPath()))
         .SetValue("baseInstanceKey", DbSqlConst::kLastInsertRowId)
         .SetValue("currentInstanceKey", DbSqlConst::kLastInsertRowId)
         .SetValue("longContentId", DbSql::Quote(longContentId))
         .SetValue("generation", DbSql::Int64Literal(generation))
         .SetValue("diskType", "0")
         .SetValue("useNativeSnapshots", DbSql::BoolLiteral(useNativeSnapshots))
         .SetValue("fullSync", DbSql::BoolLiteral(fullSync))
         .SetValue("runningPointObjectUri", Quoted(runningPointObjectUri));
      seq.Append(inst).Append(disk);
      err = RunBackedUp(seq);
      if (err && _engine->IsConstraintError(err)) {
         err.SetCode(TavErrorCode::DiskAlreadyExists);
         err.Comment("Disk ID already in database!");
      }
   }
   if (err) {
      err.SetDiskID(d);
      err.Comment("Adding disk %1 (groupID=%2) to database", ::ToString(d), ::ToString(g));
   }
   return err;
}

TavError DistDb::RemoveDisk(const Tav_DiskUUID& d)
{
   DbBackupSqlSequence seq;
   seq.SetDiskId(d);
   DbSqlStmt st(DbSqlStmtType::Delete, ReplicatedDiskTable());
   st.AddCondition("diskID", DbCondOp::Eq, QuoteDiskId(d));
   seq.Append(st);
   return RunBackedUp(seq).Comment("Removing disk %1 from database", ::ToString(d));
}

TavError DistDb::SetDiskMovePath(const Tav_DiskUUID& d, const Path& target, bool useNativeSnapshots,
                                 const std::optional<std::string>& storagePolicy)
{
   return UpdateDiskRow(d, DiskUpdate(d)
                              .SetValue("moveDsPath", DbSql::Quote(target.Datastore()))
                              .SetValue("moveRelPath", DbSql::Quote(target.RelPath()))
                              .SetValue("moveUseNativeSnapshots", DbSql::BoolLiteral(useNativeSnapshots))
                              .SetValue("moveStoragePolicy", DbSql::Quote(storagePolicy.value_or(""))))
      .Comment("Updating disk move path in database (diskID=%1)", ::ToString(d));
}

TavError DistDb::ClearDiskMovePath(const Tav_DiskUUID& d)
{
   return UpdateDiskRow(
             d, DiskUpdate(d).SetValue("moveDsPath", DbSqlConst::kNull).SetValue("moveRelPath", DbSqlConst::kNull))
      .Comment("Clearing disk move path in database (diskID=%1)", ::ToString(d));
}

TavError DistDb::CommitDiskMove(const Tav_DiskUUID& d, const Path& newDiskFile, uint32_t newDiskType,
                                const std::string& cleanupBatch)
{
   DbDiskInfo disk;
   TavError err = GetDiskInfo(d, disk);
   if (err)
      return err;
   DbBackupSqlSequence seq;
   seq.SetDiskId(d);
   seq.Append(DiskUpdate(d)
                 .SetValue("dsPath", DbSql::Quote(newDiskFile.Datastore()))
                 .SetValue("relPath", DbSql::Quote(newDiskFile.Dirname().RelPath()))
                 .SetValue("moveDsPath", DbSqlConst::kNull)
                 .SetValue("moveRelPath", DbSqlConst::kNull)
                 .SetValue("moveUseNativeSnapshots", "0")
                 .SetValue("useNativeSnapshots", DbSql::BoolLiteral(disk.moveUseNativeSnapshots))
                 .SetValue("diskType", DbSql::Int64Literal(newDiskType)));
   DbSqlStmt base(DbSqlStmtType::Update, DiskInstanceTable());
   base.SetValue("basename", DbSql::Quote(newDiskFile.Basename()))
      .AddCondition("diskID", DbCondOp::Eq, QuoteDiskId(d))
      .AddCondition("diskInstanceKey", DbCondOp::Eq, disk.baseInstanceKey.ToSql());
   DbSqlStmt phases(DbSqlStmtType::Update, DiskInstanceTable());
   phases.SetValue("movePhase", "0").AddCondition("diskID", DbCondOp::Eq, QuoteDiskId(d));
   seq.Append(base).Append(phases);
   if (!cleanupBatch.empty()) {
      seq.Append(CleanupBatchCommit(cleanupBatch));
   }
   return RunBackedUp(seq).Comment("Updating disk path in database (diskID=%1)", ::ToString(d));
}

TavError DistDb::FixDiskPath(const Tav_DiskUUID& d, const Path& diskDir)
{
   return UpdateDiskRow(d, DiskUpdate(d)
                              .SetValue("dsPath", DbSql::Quote(diskDir.Datastore()))
                              .SetValue("relPath", DbSql::Quote(diskDir.RelPath())))
      .Comment("Fixing disk path in database (diskID=%1)", ::ToString(d));
}

TavError DistDb::SetDiskSpaceUsed(const Tav_DiskUUID& d, int64_t bytes)
{
   DbBackupSqlSequence seq;
   seq.skipBackup = true;
   // The usage is refreshed often and mostly unchanged: a row that already
   // holds the value is left alone, and a commit that changed nothing costs
   // no flush of the file.
   DbSqlStmt st = DiskUpdate(d);
   st.SetValue("spaceUsed", DbSql::Int64Literal(bytes));
   st.AddCondition("spaceUsed", DbCondOp::Ne, DbSql::Int64Literal(bytes));
   seq.Append(st);
   return RunBackedUp(seq).Comment("Updating disk space usage in database (diskID=%1)", ::ToString(d));
}

TavError DistDb::SetDiskFullSync(const Tav_DiskUUID& d, bool v)
{
   DbBackupSqlSequence seq;
   seq.SetDiskId(d);
   DbSqlStmt st = DiskUpdate(d);
   st.SetValue("fullSync", DbSql::BoolLiteral(v));
   if (!v)
      st.SetValue("newBorn", "0");
   seq.Append(st);
   return RunBackedUp(seq).Comment("Setting fullSync to %1 for diskID %2", v ? "true" : "false", ::ToString(d));
}

TavError DistDb::SetDiskArchivalIds(const Tav_DiskUUID& d, const Tav_DiskUUID& archival)
{
   DbBackupSqlSequence seq;
   seq.SetDiskId(d);
   seq.Append(DiskUpdate(d).SetValue("archivalDiskID", QuoteDiskId(archival)));
   seq.Append(DiskUpdate(archival).SetValue("sourceDiskID", QuoteDiskId(d)));
   return RunBackedUp(seq).Comment("Setting disk archival disk ID in database (diskID=%1)", ::ToString(d));
}

TavError DistDb::ClearDiskArchivalIds(const Tav_DiskUUID& d)
{
   DbBackupSqlSequence seq;
   seq.SetDiskId(d);
   DbSqlStmt sub(DbSqlStmtType::Select, ReplicatedDiskTable());
   sub.AddColumn("archivalDiskID").AddCondition("diskID", DbCondOp::Eq, QuoteDiskId(d));
   DbSqlStmt a(DbSqlStmtType::Update, ReplicatedDiskTable());
   a.SetValue("sourceDiskID", DbSqlConst::kNull).AddCondition("diskID", DbCondOp::In, sub.ToSubquery());
   seq.Append(a);
   seq.Append(DiskUpdate(d).SetValue("archivalDiskID", DbSqlConst::kNull));
   return RunBackedUp(seq);
}

// ---- operation rows ---------------------------------------------------------------

TavError DistDb::AddOpInProgress(const Tav_UUID& g, const std::string& op)
{
   DbBackupSqlSequence seq;
   seq.SetGroupId(g);
   DbSqlStmt st(DbSqlStmtType::InsertAbort, OpInProgressTable());
   st.SetValue("groupID", QuoteGroupId(g)).SetValue("op", DbSql::Quote(op));
   seq.Append(st);
   TavError err = RunBackedUp(seq);
   if (err) {
      err.SetGroupID(g);
      if (_engine->IsConstraintError(err)) {
         err.SetCode(TavErrorCode::GroupAlreadyExists);
         err.Comment("Group ID already in op-in-progress table (Group %1; op %2)!", ::ToString(g), op);
      }
   }
   return err;
}

TavError DistDb::ClearOpInProgress(const Tav_UUID& g, const std::string& op)
{
   DbBackupSqlSequence seq;
   seq.SetGroupId(g);
   DbSqlStmt st(DbSqlStmtType::Delete, OpInProgressTable());
   st.AddCondition("groupID", DbCondOp::Eq, QuoteGroupId(g)).AddCondition("op", DbCondOp::Eq, DbSql::Quote(op));
   seq.Append(st);
   return RunBackedUp(seq).Comment("Clearing Op %s failed (Group %1; op %2)", ::ToString(g), op);
}

TavError DistDb::SetPreparingCommitToImage(const Tav_UUID& g, const DbKey& gik)
{
   DbBackupSqlSequence seq;
   seq.SetGroupId(g);
   DbSqlStmt st(DbSqlStmtType::InsertAbort, OpInProgressTable());
   st.SetValue("op", DbSql::Quote(OpPreparingCTI))
      .SetValue("groupID", QuoteGroupId(g))
      .SetValue("groupInstanceKey", gik.ToSql());
   seq.Append(st);
   return RunBackedUp(seq).Comment("Setting group (%1) instance (%2) to preparing CommitToImage.", ::ToString(g),
                                   gik.ToSql());
}

namespace {
// One commit-to-image step: moves the row on only from the step before, and
// reports a call from any other state instead of claiming the transition.
TavError CtiStep(DistDb& db, DbEngine* engine, const Tav_UUID& g, const char* from, const char* to, const char* comment)
{
   DbBackupSqlSequence seq;
   seq.SetGroupId(g);
   DbSqlStmt st(DbSqlStmtType::Update, DistDb::OpInProgressTable());
   st.SetValue("op", DbSql::Quote(to))
      .AddCondition("op", DbCondOp::Eq, DbSql::Quote(from))
      .AddCondition("groupID", DbCondOp::Eq, QuoteGroupId(g));
   seq.Append(st).Append(DbSqlStmt(DbSqlStmtType::Changes));
   DbRowSet rows;
   TavError err = engine->Execute(seq, rows);
   if (!err && (rows.rows.empty() || rows.rows[0].values.empty() || rows.rows[0].values[0].AsInt64() == 0)) {
      err = TavError::NewTav(TavErrorCode::DbObjectNotFound);
      err.SetGroupID(g);
      err.Comment("Group (%1) has no '%2' operation in progress", ::ToString(g), from);
   }
   (void)db;
   return err.Comment(comment, ::ToString(g));
}
} // namespace

TavError DistDb::SetPreparedCommitToImage(const Tav_UUID& g)
{
   return CtiStep(*this, _engine.get(), g, OpPreparingCTI, OpPreparedCTI,
                  "Transitioning group (%1) image from preparing to prepared CommitToImage.");
}

TavError DistDb::SetFinalizingCommitToImage(const Tav_UUID& g)
{
   return CtiStep(*this, _engine.get(), g, OpPreparedCTI, OpFinalizingCTI,
                  "Transitioning group (%1) image from prepared to finalizing CommitToImage.");
}

TavError DistDb::RemoveHost(const std::string& hostId)
{
   DbSqlStmt st(DbSqlStmtType::Delete, HostInfoTable());
   st.AddCondition("hostID", DbCondOp::Eq, DbSql::Quote(hostId));
   return RunPlain(DbSqlSequence(st)).Comment("Removing host %1 from database", hostId);
}

// Disk instance chain rows.
#include <cassert>

#include "server/db/DistDb.h"
#include "server/db/DistDbRowUpdates.h"
#include "server/db/GroupBackupState.h"

namespace {

// The backed-up deletion of one disk instance's row.
DbBackupSqlSequence DeleteDiskInstanceRow(const DbKey& key)
{
   DbBackupSqlSequence s;
   s.SetDiskInstanceKey(key);
   DbSqlStmt del(DbSqlStmtType::Delete, DistDb::DiskInstanceTable());
   del.AddCondition("diskInstanceKey", DbCondOp::Eq, key.ToSql());
   s.Append(del);
   return s;
}

} // namespace

TavError DistDb::AddDiskInstance(const Tav_DiskUUID& d, bool diskMoveHelper, const DbKey& parent, int32_t depth,
                                 const std::optional<std::string>& snapshotCookie, DbDiskInfo& out,
                                 const std::optional<KeyedBasename>& basename)
{
   DbBackupSqlSequence s;
   s.SetDiskId(d);
   DbSqlStmt ins(DbSqlStmtType::InsertAbort, DiskInstanceTable());
   ins.SetValue("diskID", QuoteDiskId(d))
      .SetValue("parentInstanceKey", parent.ToSql())
      .SetValue("isDiskMoveHelper", DbSql::BoolLiteral(diskMoveHelper))
      .SetValue("depth", DbSql::Int32Literal(depth));
   if (snapshotCookie)
      ins.SetValue("snapshotCookie", DbSql::Quote(*snapshotCookie));
   // An instance of a disk that has no row must not be committed: when the
   // disk is unknown this update breaks the NOT NULL constraint on diskID
   // and the whole transaction rolls back.
   DbSqlStmt count(DbSqlStmtType::Select, ReplicatedDiskTable());
   count.SelectCount().AddCondition("diskID", DbCondOp::Eq, QuoteDiskId(d));
   DbSqlStmt guard(DbSqlStmtType::Update, DiskInstanceTable());
   guard.SetValue("diskID", DbSqlConst::kNull)
      .AddCondition("diskInstanceKey", DbCondOp::Eq, DbSqlConst::kLastInsertRowId)
      .AddCondition(count.ToSubquery(), DbCondOp::Eq, "0");
   DbSqlStmt link = DiskUpdate(d);
   link.SetValue("tempInstanceKey", DbSqlConst::kLastInsertRowId);
   DbSqlStmt sel(DbSqlStmtType::Select, ReplicatedDiskTable());
   sel.AddCondition("diskID", DbCondOp::Eq, QuoteDiskId(d));
   s.Append(ins);
   if (basename) {
      // Right after the insert, while LAST_INSERT_ROWID() is the new row's
      // key (the updates after it leave it as it is).
      DbSqlStmt name(DbSqlStmtType::Update, DiskInstanceTable());
      name
         .SetValue("basename", DbSql::Quote(basename->prefix) + " || " + DbSqlConst::kLastInsertRowId + " || " +
                                  DbSql::Quote(basename->suffix))
         .AddCondition("diskInstanceKey", DbCondOp::Eq, DbSqlConst::kLastInsertRowId);
      s.Append(name);
   }
   s.Append(guard).Append(link).Append(sel);
   DbRowSet rows;
   TavError err = RunBackedUp(s, rows);
   if (!err && rows.rows.empty())
      err = TavError::NewTav(TavErrorCode::DbObjectNotFound);
   if (err && (err.IsTavCode(TavErrorCode::DbObjectNotFound) || _engine->IsConstraintError(err))) {
      err.SetCode(TavErrorCode::NoSuchReplicatedDisk);
   }
   if (err) {
      err.SetDiskID(d);
      return err.Comment("Adding instance to disk %1 in database", ::ToString(d));
   }
   ReadDiskRow(rows.rows.front(), out);
   return TavError::NONE;
}

TavError DistDb::CommitDiskInstance(const Tav_DiskUUID& d, bool diskMoveHelper, int64_t seconds, int64_t bytes,
                                    const DbKey& gik, int32_t quiescedType, std::optional<int32_t> depth,
                                    const std::optional<std::string>& backingObjectUri,
                                    const InstanceCompletion* completion)
{
   assert(completion == nullptr || !diskMoveHelper);
   DbDiskInfo disk;
   TavError err = GetDiskInfo(d, disk);
   if (err) {
      return err.Comment("Getting disk info on commit disk instance (diskID=%1) (groupInstanceKey=%2)", ::ToString(d),
                         gik.ToSql());
   }
   DbBackupSqlSequence s;
   s.SetDiskId(d);
   DbSqlStmt top = DiskInstanceUpdate(disk.currentInstanceKey);
   top.SetValue("childInstanceKey", disk.tempInstanceKey.ToSql());
   if (depth)
      top.SetValue("depth", DbSql::Int32Literal(*depth));
   if (!diskMoveHelper) {
      top.SetValue("isComplete", "1")
         .SetValue("groupInstanceKey", gik.ToSql())
         .SetValue("transferBytes", DbSql::Int64Literal(bytes))
         .SetValue("transferSeconds", DbSql::Int64Literal(seconds))
         .SetValue("quiescedType", DbSql::Int32Literal(quiescedType));
   }
   top.SetValue("backingObjectUri", backingObjectUri ? DbSql::Quote(*backingObjectUri) : DbSqlConst::kNull);
   s.Append(top);
   s.Append(DiskUpdate(d)
               .SetValue("tempInstanceKey", DbSqlConst::kNull)
               .SetValue("currentInstanceKey", disk.tempInstanceKey.ToSql()));
   if (!diskMoveHelper) {
      DbSqlStmt g(DbSqlStmtType::Update, ReplicationGroupTable());
      g.SetValue("currentDisksRemaining", "currentDisksRemaining - 1")
         .AddCondition("groupID", DbCondOp::Eq, QuoteGroupId(disk.groupID));
      s.Append(g);
   }
   if (completion != nullptr) {
      // Read after the update above, so this disk's figures count.
      auto figure = [&](const char* expression) {
         DbSqlStmt sel(DbSqlStmtType::Select, DiskInstanceTable());
         sel.SetColumns({expression}).AddCondition("groupInstanceKey", DbCondOp::Eq, gik.ToSql());
         return sel.ToSubquery();
      };
      AppendInstanceCompletion(s, completion->group, gik, figure("COALESCE(SUM(transferBytes), 0)"),
                               figure("MAX(0, COALESCE(MAX(transferSeconds), 0))"), completion->start,
                               completion->completion, completion->rpoMinutes, completion->pinned, false);
   }
   err = RunBackedUp(s);
   if (err && completion != nullptr) {
      err.Comment("Mark instance %1 complete in database", gik.ToSql());
   }
   return err.Comment("Commiting disk instance in database (diskID=%1) (groupInstanceKey=%2) (isDiskMoveHelper=%3)",
                      ::ToString(d), gik.ToSql(), diskMoveHelper);
}

TavError DistDb::AbortDiskInstance(const Tav_DiskUUID& d)
{
   DbDiskInfo disk;
   TavError err = GetDiskInfo(d, disk);
   if (err)
      return err.Comment("Get disk info to abort disk instance (diskID=%1)", ::ToString(d));
   DbBackupSqlSequence s;
   s.SetDiskId(d);
   s.Append(DiskUpdate(d).SetValue("tempInstanceKey", DbSqlConst::kNull));
   DbSqlStmt del(DbSqlStmtType::Delete, DiskInstanceTable());
   del.AddCondition("diskInstanceKey", DbCondOp::Eq, disk.tempInstanceKey.ToSql());
   s.Append(del);
   return RunBackedUp(s).Comment("Set aborted disk instance in database (diskID=%1)", ::ToString(d));
}

TavError DistDb::AddNonHierarchyDiskInstance(const std::string& basename, const Tav_DiskUUID& d, const DbKey& gik,
                                             bool complete, bool diskMoveHelper, int64_t bytes, int64_t seconds,
                                             int32_t quiescedType, int32_t toolsVersion, const Geometry& geo,
                                             int32_t prunePhase, int32_t movePhase, int32_t revertPhase,
                                             const std::string& deviceNode, int32_t depth)
{
   DbBackupSqlSequence s;
   s.SetDiskId(d);
   DbSqlStmt ins(DbSqlStmtType::InsertAbort, DiskInstanceTable());
   ins.SetValue("basename", DbSql::Quote(basename))
      .SetValue("diskID", QuoteDiskId(d))
      .SetValue("groupInstanceKey", gik.ToSql())
      .SetValue("isComplete", DbSql::BoolLiteral(complete))
      .SetValue("isDiskMoveHelper", DbSql::BoolLiteral(diskMoveHelper))
      .SetValue("transferBytes", DbSql::Int64Literal(bytes))
      .SetValue("transferSeconds", DbSql::Int64Literal(seconds))
      .SetValue("quiescedType", DbSql::Int32Literal(quiescedType))
      .SetValue("toolsVersion", DbSql::Int32Literal(toolsVersion))
      .SetValue("cylinders", DbSql::Int32Literal(geo.cylinders))
      .SetValue("heads", DbSql::Int32Literal(geo.heads))
      .SetValue("sectors", DbSql::Int32Literal(geo.sectors))
      .SetValue("biosCylinders", DbSql::Int32Literal(geo.biosCylinders))
      .SetValue("biosHeads", DbSql::Int32Literal(geo.biosHeads))
      .SetValue("biosSectors", DbSql::Int32Literal(geo.biosSectors))
      .SetValue("prunePhase", DbSql::Int32Literal(prunePhase))
      .SetValue("movePhase", DbSql::Int32Literal(movePhase))
      .SetValue("revertPhase", DbSql::Int32Literal(revertPhase))
      .SetValue("deviceNode", DbSql::Quote(deviceNode))
      .SetValue("depth", DbSql::Int32Literal(depth));
   s.Append(ins);
   return RunBackedUp(s).Comment("Error adding non hierarchy disk instance.");
}

TavError DistDb::ZombifyCollapsedInstance(DbDiskInfo& disk, DbDiskInstance& t, DbDiskInstance& c)
{
   assert(t.diskInstanceKey.Valid() && c.diskInstanceKey.Valid());
   DbBackupSqlSequence s;
   s.SetDiskId(disk.diskID);
   const bool hasParent = t.parentInstanceKey.Valid();
   if (hasParent) {
      s.Append(DiskInstanceUpdate(t.parentInstanceKey).SetValue("childInstanceKey", c.diskInstanceKey.ToSql()));
      DbSqlStmt cu = DiskInstanceUpdate(c.diskInstanceKey);
      cu.SetValue("parentInstanceKey", t.parentInstanceKey.ToSql());
      if (c.isDiskMoveHelper)
         cu.SetValue("isDiskMoveHelper", "0");
      s.Append(cu);
   } else {
      s.Append(DiskUpdate(disk.diskID).SetValue("baseInstanceKey", c.diskInstanceKey.ToSql()));
      DbSqlStmt cu = DiskInstanceUpdate(c.diskInstanceKey);
      cu.SetValue("parentInstanceKey", DbSqlConst::kNull);
      if (c.isDiskMoveHelper)
         cu.SetValue("isDiskMoveHelper", "0");
      s.Append(cu);
   }
   const bool swapNames = c.depth > 0;
   if (swapNames) {
      s.Append(DiskInstanceUpdate(c.diskInstanceKey)
                  .SetValue("basename", DbSql::Quote(t.basename))
                  .SetValue("depth", DbSql::Int32Literal(t.depth)));
      s.Append(DiskInstanceUpdate(t.diskInstanceKey)
                  .SetValue("basename", DbSql::Quote(c.basename))
                  .SetValue("prunePhase", "3"));
   } else if (hasParent) {
      s.Append(DiskInstanceUpdate(t.diskInstanceKey).SetValue("prunePhase", "3"));
   }
   TavError err = RunBackedUp(s);
   if (err)
      return err.Comment("Zombifying collapsed instance in database (diskID=%1)", ::ToString(disk.diskID));
   if (hasParent) {
      c.parentInstanceKey = t.parentInstanceKey;
   } else {
      disk.baseInstanceKey = c.diskInstanceKey;
      c.parentInstanceKey = DbKey();
   }
   if (c.isDiskMoveHelper)
      c.isDiskMoveHelper = false;
   if (swapNames) {
      std::swap(c.basename, t.basename);
      c.depth = t.depth;
      t.prunePhase = 3;
   } else if (hasParent) {
      t.prunePhase = 3;
   }
   return TavError::NONE;
}

TavError DistDb::SwapInstanceBasenames(const Tav_DiskUUID& d, DbDiskInstance& a, DbDiskInstance& b)
{
   assert(a.diskInstanceKey.Valid() && b.diskInstanceKey.Valid());
   DbBackupSqlSequence s;
   s.SetDiskId(d);
   s.Append(DiskInstanceUpdate(a.diskInstanceKey).SetValue("basename", DbSql::Quote(b.basename)));
   s.Append(DiskInstanceUpdate(b.diskInstanceKey).SetValue("basename", DbSql::Quote(a.basename)));
   s.Append(DiskInstanceUpdate(b.diskInstanceKey).SetValue("prunePhase", "5"));
   TavError err = RunBackedUp(s);
   if (err)
      return err.Comment("Swapping instance basenames (diskID=%1)", ::ToString(d));
   std::swap(a.basename, b.basename);
   return TavError::NONE;
}

TavError DistDb::RemoveZombieInstance(const DbKey& key)
{
   assert(key.Valid());
   DbBackupSqlSequence s = DeleteDiskInstanceRow(key);
   return RunBackedUp(s).Comment("Removing zombie instance %1 from database", key.ToSql());
}

TavError DistDb::RemoveDiskInstance(const DbKey& key)
{
   DbBackupSqlSequence s = DeleteDiskInstanceRow(key);
   return RunBackedUp(s).Comment("Removing instance %1 from database", key.ToSql());
}

TavError DistDb::RemoveDiskInstancesForDisk(const Tav_DiskUUID& d)
{
   DbBackupSqlSequence s;
   s.SetDiskId(d);
   DbSqlStmt del(DbSqlStmtType::Delete, DiskInstanceTable());
   del.AddCondition("diskID", DbCondOp::Eq, QuoteDiskId(d));
   s.Append(del);
   return RunBackedUp(s).Comment("Removing instances for disk %1 from database", ::ToString(d));
}

TavError DistDb::ResetDiskToBaseInstance(const Tav_DiskUUID& d)
{
   DbBackupSqlSequence s;
   s.SetDiskId(d);
   DbSqlStmt sub(DbSqlStmtType::Select, ReplicatedDiskTable());
   sub.AddColumn("baseInstanceKey").AddCondition("diskID", DbCondOp::Eq, QuoteDiskId(d));
   DbSqlStmt base(DbSqlStmtType::Update, DiskInstanceTable());
   base.AddCondition("diskInstanceKey", DbCondOp::Eq, sub.ToSubquery());
   for (const char* c : {"parentInstanceKey", "childInstanceKey", "groupInstanceKey"})
      base.SetValue(c, DbSqlConst::kNull);
   for (const char* c :
        {"isComplete", "isDiskMoveHelper", "prunePhase", "depth", "transferBytes", "transferSeconds", "quiescedType",
         "toolsVersion", "cylinders", "heads", "sectors", "biosCylinders", "biosHeads", "biosSectors"}) {
      base.SetValue(c, "0");
   }
   s.Append(base);
   s.Append(DiskUpdate(d)
               .SetValue("tempInstanceKey", DbSqlConst::kNull)
               .SetValue("currentInstanceKey", "baseInstanceKey")
               .SetValue("longContentId", DbSql::Quote("")));
   TavError err = RunBackedUp(s);
   if (err) {
      err.SetDiskID(d);
      err.Comment("Resetting disk disk %1 to base instance", ::ToString(d));
   }
   return err;
}

TavError DistDb::SetDiskInstanceGeometry(const Tav_DiskUUID& d, int32_t toolsVersion, const Geometry& geo)
{
   DbDiskInfo disk;
   TavError err = GetDiskInfo(d, disk);
   if (err)
      return err.Comment("Getting disk info on add disk instance geometry(diskID=%1)", ::ToString(d));
   DbBackupSqlSequence s;
   s.SetDiskId(d);
   s.Append(DiskInstanceUpdate(disk.currentInstanceKey)
               .SetValue("toolsVersion", DbSql::Int32Literal(toolsVersion))
               .SetValue("cylinders", DbSql::Int32Literal(geo.cylinders))
               .SetValue("heads", DbSql::Int32Literal(geo.heads))
               .SetValue("sectors", DbSql::Int32Literal(geo.sectors))
               .SetValue("biosCylinders", DbSql::Int32Literal(geo.biosCylinders))
               .SetValue("biosHeads", DbSql::Int32Literal(geo.biosHeads))
               .SetValue("biosSectors", DbSql::Int32Literal(geo.biosSectors)));
   return RunBackedUp(s).Comment("Add disk instance properties in database (diskID=%1)", ::ToString(d));
}

TavError DistDb::CheckDiskPathUnused(const Path& diskFile)
{
   DbSqlStmt st({ReplicatedDiskTable(), DiskInstanceTable()}, "diskID");
   st.AddCondition("dsPath", DbCondOp::Eq, DbSql::Quote(diskFile.Datastore()))
      .AddCondition("relPath", DbCondOp::Eq, DbSql::Quote(diskFile.Dirname().RelPath()))
      .AddCondition("basename", DbCondOp::Eq, DbSql::Quote(diskFile.Basename()));
   DbRowSet rows;
   TavError err = RunPlain(DbSqlSequence(st), rows);
   if (err)
      return err;
   if (!rows.rows.empty()) {
      err = TavError::NewTav(TavErrorCode::ReplicatedDiskInUse);
      return err.Comment("Disk path already in database!");
   }
   return TavError::NONE;
}

TavError DistDb::UpdateDiskInstance(const DbKey& key, const std::string& column, const std::string& value,
                                    const char* comment)
{
   DbBackupSqlSequence s;
   s.SetDiskInstanceKey(key);
   s.Append(DiskInstanceUpdate(key).SetValue(column, value));
   return RunBackedUp(s).Comment(comment, key.ToSql());
}

TavError DistDb::SetDiskInstanceBasename(const DbKey& key, const std::string& basename)
{
   return UpdateDiskInstance(key, "basename", DbSql::Quote(basename),
                             "Updating pathname for disk instance in database (diskInstanceKey=%1)");
}

TavError DistDb::SetDiskInstanceBasenameResetDepth(const DbKey& key, const std::string& basename)
{
   DbBackupSqlSequence s;
   s.SetDiskInstanceKey(key);
   s.Append(DiskInstanceUpdate(key).SetValue("basename", DbSql::Quote(basename)).SetValue("depth", "0"));
   return RunBackedUp(s).Comment("Updating pathname and depth to 0 for disk instance in database (diskInstanceKey=%1)",
                                 key.ToSql());
}

TavError DistDb::SetDiskInstanceDeviceNode(const DbKey& key, const std::string& node)
{
   return UpdateDiskInstance(key, "deviceNode", DbSql::Quote(node),
                             "Updating device node for disk instance in database (diskInstanceKey=%1)");
}

TavError DistDb::SetDiskInstancePrunePhase(const DbKey& key, int32_t phase)
{
   return UpdateDiskInstance(key, "prunePhase", DbSql::Int32Literal(phase),
                             "Updating prunePhase for disk instance in database (diskInstanceKey=%1)");
}

TavError DistDb::SetDiskInstanceMovePhase(const DbKey& key, int32_t phase)
{
   return UpdateDiskInstance(key, "movePhase", DbSql::Int32Literal(phase),
                             "Updating movePhase for disk instance in database (diskInstanceKey=%1)");
}

TavError DistDb::SetDiskInstanceRevertPhase(const DbKey& key, int32_t phase)
{
   return UpdateDiskInstance(key, "revertPhase", DbSql::Int32Literal(phase),
                             "Updating revertPhase for disk instance in database (diskInstanceKey=%1)");
}

TavError DistDb::SetDiskInstancePromotedName(const DbKey& key, const std::string& name)
{
   return UpdateDiskInstance(key, "promotedName", DbSql::Quote(name),
                             "Updating promotedName for disk instance in database (diskInstanceKey=%1)");
}

TavError DistDb::ResetDiskInstancePromoteState(const DbKey& key)
{
   return UpdateDiskInstance(key, "promotedName", DbSqlConst::kNull,
                             "Resetting disk promote state (diskInstanceKey=%1)");
}

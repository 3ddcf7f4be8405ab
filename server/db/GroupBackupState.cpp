/*
 * Reads the rows of one group from its database into records, and gathers them into a single
 * GroupBackupState. The public readers build one select each and hand it to ReadMany or ReadOne,
 * which execute it on the container's engine and turn rows into records through a reader function.
 * SelectGroupStateInternal chains these readers: the group first, then its instances with their
 * disk instances, files and image, then the operation in progress, and last the disks. Lists that
 * may be empty succeed with no rows, while a missing single row is reported as DbObjectNotFound,
 * which some callers treat as a normal answer.
 */
#include "server/db/GroupBackupState.h"

#include "server/db/DbLog.h"
#include "server/db/DbServices.h"

namespace {

// Replaces out with one record per row, in row order. No rows is a success with an empty list, and
// a failed select leaves out as it was.
template <class R>
TavError ReadMany(const HelperContainer& c, const DbSqlStmt& st, std::vector<R>& out, void (*reader)(const DbRow&, R&),
                  bool transaction)
{
   DbRowSet rows;
   TavError err = c.Engine()->Execute(DbSqlSequence(st), rows, transaction);
   if (err)
      return err;
   out.clear();
   // The records are created first and then filled in place, so a reader meets a freshly
   // constructed record and need not reset fields left from an earlier call.
   out.resize(rows.rows.size());
   for (size_t i = 0; i < rows.rows.size(); ++i)
      reader(rows.rows[i], out[i]);
   return TavError::NONE;
}

// Reads the first row and ignores further ones, so the condition has to identify the row. No row
// gives DbObjectNotFound, and out is written only on success.
template <class R>
TavError ReadOne(const HelperContainer& c, const DbSqlStmt& st, R& out, void (*reader)(const DbRow&, R&),
                 bool transaction = true)
{
   DbRowSet rows;
   TavError err = c.Engine()->Execute(DbSqlSequence(st), rows, transaction);
   if (err)
      return err;
   if (rows.rows.empty())
      return TavError::NewTav(TavErrorCode::DbObjectNotFound);
   reader(rows.rows.front(), out);
   return TavError::NONE;
}

// Passes a time read from the database to the ensureNotInFuture hook, if one is installed. Unset
// times are skipped, so an instance without a completion time does not acquire one here. Only the
// record in memory is handed over; nothing is written back by this code.
void Correct(const HelperContainer& c, Timestamp& t)
{
   const auto& hook = DbServices::Get().ensureNotInFuture;
   if (hook && t.IsSet())
      hook(t, c.Handle());
}

void ReadGroupIdOnly(const DbRow& r, Tav_UUID& g) { r.Get("groupID").CopyToId(g.id); }

} // namespace

// The filter fields have three states: a negative value adds no condition, 1 asks for true, and
// another value from 0 up asks for false. With pruned = 0 and the others at -1, the select asks
// for the group's instances that are not pruned, completed or not.
TavError SelectGroupInstances(const HelperContainer& c, const Tav_UUID& group, const DbInstanceFilter& f,
                              std::vector<DbGroupInstance>& out, bool transaction)
{
   DbSqlStmt st(DbSqlStmtType::Select, DistDb::GroupInstanceTable());
   st.AddCondition("groupID", DbCondOp::Eq, QuoteGroupId(group));
   // There is no completed flag to compare: completion is read from whether completionTime is
   // null.
   if (f.completed >= 0)
      st.AddNullCondition("completionTime", f.completed == 1);
   if (f.pruned >= 0)
      st.AddCondition("isPruned", DbCondOp::Eq, DbSql::BoolLiteral(f.pruned == 1));
   if (f.prepared >= 0)
      st.AddCondition("isPrepared", DbCondOp::Eq, DbSql::BoolLiteral(f.prepared == 1));
   TavError err = ReadMany(c, st, out, ReadGroupInstanceRow, transaction);
   if (err)
      return err.Comment("Getting instances for group %1 from database", ::ToString(group));
   for (auto& i : out) {
      Correct(c, i.startTime);
      Correct(c, i.completionTime);
   }
   return TavError::NONE;
}

TavError SelectInstanceFiles(const HelperContainer& c, const DbKey& gik, std::vector<DbFileInfo>& out, bool transaction)
{
   // The file records and their link to a group instance sit in two tables that share fileKey, so
   // the select spans both and is narrowed by the instance key.
   DbSqlStmt st({DistDb::ReplicatedFileTable(), DistDb::GroupInstanceFileTable()}, "fileKey");
   st.AddCondition("groupInstanceKey", DbCondOp::Eq, gik.ToSql());
   TavError err = ReadMany(c, st, out, ReadFileRow, transaction);
   if (err)
      return err;
   for (auto& f : out) {
      Correct(c, f.startTime);
      Correct(c, f.completionTime);
   }
   return TavError::NONE;
}

TavError SelectGroupDisks(const HelperContainer& c, const Tav_UUID& group, std::vector<DbDiskInfo>& out,
                          bool transaction)
{
   DbSqlStmt st(DbSqlStmtType::Select, DistDb::ReplicatedDiskTable());
   st.AddCondition("groupID", DbCondOp::Eq, QuoteGroupId(group));
   TavError err = ReadMany(c, st, out, ReadDiskRow, transaction);
   // The error goes through Comment on success as well, so this relies on Comment leaving a
   // success a success; the other readers that return this way do too.
   return err.Comment("Getting all disks for group %1", ::ToString(group));
}

TavError SelectDiskInstancesForGroupInstance(const HelperContainer& c, const DbKey& gik,
                                             std::vector<DbDiskInstance>& out, bool transaction)
{
   DbSqlStmt st(DbSqlStmtType::Select, DistDb::DiskInstanceTable());
   st.AddCondition("groupInstanceKey", DbCondOp::Eq, gik.ToSql());
   TavError err = ReadMany(c, st, out, ReadDiskInstanceRow, transaction);
   return err.Comment("Getting instance %1 from database", gik.ToSql());
}

// Selects by disk across group instances, whereas SelectDiskInstancesForGroupInstance selects by
// instance across disks. The backup state holds both views of the same table.
TavError SelectDiskInstancesForDisk(const HelperContainer& c, const DbDiskInfo& disk, std::vector<DbDiskInstance>& out,
                                    bool transaction)
{
   DbSqlStmt st(DbSqlStmtType::Select, DistDb::DiskInstanceTable());
   st.AddCondition("diskID", DbCondOp::Eq, QuoteDiskId(disk.diskID));
   TavError err = ReadMany(c, st, out, ReadDiskInstanceRow, transaction);
   return err.Comment("Getting instances for diskID=%1", ::ToString(disk.diskID));
}

TavError SelectGroupInfo(const HelperContainer& c, const Tav_UUID& group, DbGroupInfo& out, bool transaction)
{
   DbSqlStmt st(DbSqlStmtType::Select, DistDb::ReplicationGroupTable());
   st.AddCondition("groupID", DbCondOp::Eq, QuoteGroupId(group));
   TavError err = ReadOne(c, st, out, ReadGroupRow, transaction);
   if (err) {
      // A missing group gets its own code, so that callers can tell it from the DbObjectNotFound
      // of a missing image or operation, which SelectGroupStateInternal accepts.
      if (err.IsTavCode(TavErrorCode::DbObjectNotFound))
         err.SetCode(TavErrorCode::NoSuchGroup);
      err.SetGroupID(group);
      err.Comment("Getting group info from database");
   }
   return err;
}

TavError SelectGroupIdByGroupInstanceKey(const HelperContainer& c, const DbKey& gik, Tav_UUID& out)
{
   // The id is reset before the select, so a caller that overlooks the error finds a default id
   // and not one left from an earlier lookup.
   out = Tav_UUID{};
   DbSqlStmt st(DbSqlStmtType::Select, DistDb::GroupInstanceTable());
   st.AddCondition("groupInstanceKey", DbCondOp::Eq, gik.ToSql());
   TavError err = ReadOne(c, st, out, ReadGroupIdOnly);
   if (err)
      out = Tav_UUID{};
   return err;
}

TavError SelectGroupIdByDiskId(const HelperContainer& c, const Tav_DiskUUID& disk, Tav_UUID& out)
{
   out = Tav_UUID{};
   DbSqlStmt st(DbSqlStmtType::Select, DistDb::ReplicatedDiskTable());
   st.AddCondition("diskID", DbCondOp::Eq, QuoteDiskId(disk));
   TavError err = ReadOne(c, st, out, ReadGroupIdOnly);
   if (err) {
      out = Tav_UUID{};
      err.Comment("Getting groupID by diskId from database.");
   }
   return err;
}

TavError SelectGroupIdByDiskInstanceKey(const HelperContainer& c, const DbKey& dik, Tav_UUID& out)
{
   out = Tav_UUID{};
   // A disk instance row is followed to its group through the disk: the subquery yields the diskID
   // of the instance, and the outer select finds the replicated disk with that id and takes its
   // groupID.
   DbSqlStmt sub(DbSqlStmtType::Select, DistDb::DiskInstanceTable());
   sub.AddColumn("diskID").AddCondition("diskInstanceKey", DbCondOp::Eq, dik.ToSql());
   DbSqlStmt st(DbSqlStmtType::Select, DistDb::ReplicatedDiskTable());
   st.AddCondition("diskID", DbCondOp::In, sub.ToSubquery());
   TavError err = ReadOne(c, st, out, ReadGroupIdOnly);
   if (err) {
      out = Tav_UUID{};
      err.Comment("Getting groupID by diskInstanceKey from database.");
   }
   return err;
}

// An instance without an image gives DbObjectNotFound. The code survives the added comment, and
// SelectGroupStateInternal depends on that to tell it from a real failure.
TavError SelectGroupImage(const HelperContainer& c, const DbKey& gik, DbGroupImage& out, bool transaction)
{
   DbSqlStmt st(DbSqlStmtType::Select, DistDb::GroupImageTable());
   st.AddCondition("groupInstanceKey", DbCondOp::Eq, gik.ToSql());
   TavError err = ReadOne(c, st, out, ReadGroupImageRow, transaction);
   return err.Comment("Querying database for group image for instance %1", gik.ToSql());
}

TavError SelectOpInProgress(const HelperContainer& c, const Tav_UUID& group, std::string& op, bool transaction)
{
   DbSqlStmt st(DbSqlStmtType::Select, DistDb::OpInProgressTable());
   st.AddCondition("groupID", DbCondOp::Eq, QuoteGroupId(group));
   // The row is read into a local record, so op changes only when the select succeeded.
   DbOpInProgress row;
   TavError err = ReadOne(c, st, row, ReadOpInProgressRow, transaction);
   if (err)
      return err.Comment("Getting op info for group %1", ::ToString(group));
   op = row.op;
   return TavError::NONE;
}

// Matches both operation and group, so a group that is busy with a different operation gives
// DbObjectNotFound, and gik keeps its old value.
TavError SelectOpInProgressByOp(const HelperContainer& c, const Tav_UUID& group, const std::string& op, DbKey& gik,
                                bool transaction)
{
   DbSqlStmt st(DbSqlStmtType::Select, DistDb::OpInProgressTable());
   st.AddCondition("op", DbCondOp::Eq, DbSql::Quote(op));
   st.AddCondition("groupID", DbCondOp::Eq, QuoteGroupId(group));
   DbOpInProgress row;
   TavError err = ReadOne(c, st, row, ReadOpInProgressRow, transaction);
   if (err) {
      err.SetGroupID(group);
      return err.Comment("Getting group (%1) PrepareCommitToImage info from database", ::ToString(group));
   }
   gik = row.groupInstanceKey;
   return TavError::NONE;
}

TavError SelectPreparingCtiOp(const HelperContainer& c, const Tav_UUID& group, DbKey& gik, bool transaction)
{
   return SelectOpInProgressByOp(c, group, DistDb::OpPreparingCTI, gik, transaction);
}

// Builds a new state and stops at the first failure. out is assigned before the first select, so
// after an error it refers to a partly filled state that must not be used.
TavError SelectGroupStateInternal(const HelperContainer& c, const Tav_UUID& group, Kernix::Ref<GroupBackupState>& out,
                                  bool transaction)
{
   out = Kernix::Ref<GroupBackupState>(new GroupBackupState());
   GroupBackupState& s = *out;
   TavError err = SelectGroupInfo(c, group, s.group, transaction);
   if (err)
      return err;
   err = SelectGroupInstances(c, group, DbInstanceFilter(), s.instances, transaction);
   if (err)
      return err;
   // Four lists run parallel to instances: index i in diskInstancesByInstance, filesByInstance,
   // instanceHasImage and images belongs to instances[i]. Each pass must therefore add exactly one
   // element to each of them.
   for (const auto& inst : s.instances) {
      s.diskInstancesByInstance.emplace_back();
      err =
         SelectDiskInstancesForGroupInstance(c, inst.groupInstanceKey, s.diskInstancesByInstance.back(), transaction);
      if (err)
         return err;
      s.filesByInstance.emplace_back();
      err = SelectInstanceFiles(c, inst.groupInstanceKey, s.filesByInstance.back(), transaction);
      if (err)
         return err;
      DbGroupImage image;
      err = SelectGroupImage(c, inst.groupInstanceKey, image, transaction);
      if (err.IsTavCode(TavErrorCode::DbObjectNotFound)) {
         s.instanceHasImage.push_back(false);
         // An empty image holds the place. Without it, if instance 0 had no image and instance 1
         // had one, that image would land at index 0 and be taken for the wrong instance.
         s.images.emplace_back();
      } else if (err) {
         return err;
      } else {
         s.instanceHasImage.push_back(true);
         s.images.push_back(image);
      }
   }
   err = SelectOpInProgress(c, group, s.opInProgress, transaction);
   // No row means that no operation is running, which is a valid state and not a failure.
   if (err.IsTavCode(TavErrorCode::DbObjectNotFound)) {
      s.opInProgress.clear();
      s.ctiInstanceKey = DbKey();
   } else if (err) {
      return err;
   } else {
      // Only the three CTI operations have their instance key looked up. For another operation
      // ctiInstanceKey stays the default key of the new state, and the log line below shows it
      // that way.
      if (s.opInProgress == DistDb::OpPreparingCTI || s.opInProgress == DistDb::OpPreparedCTI ||
          s.opInProgress == DistDb::OpFinalizingCTI) {
         err = SelectOpInProgressByOp(c, group, s.opInProgress, s.ctiInstanceKey, transaction);
         if (err)
            return err.Comment("Error selecting CTIInProgress key.");
      }
      DbLogf(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_VERBOSE,
             "SelectGroupStateInternal for group '%1', opInProgress '%2', group instance key '%3'", ::ToString(group),
             s.opInProgress, s.ctiInstanceKey.ToSql());
   }
   err = SelectGroupDisks(c, group, s.disks, transaction);
   if (err)
      return err;
   // diskInstancesByDisk runs parallel to disks in the same way, so a disk without instances still
   // gets an empty list.
   for (const auto& d : s.disks) {
      s.diskInstancesByDisk.emplace_back();
      err = SelectDiskInstancesForDisk(c, d, s.diskInstancesByDisk.back(), transaction);
      if (err)
         return err;
   }
   return TavError::NONE;
}

// Image and configuration-file rows.
#include "server/db/DistDb.h"
#include "server/db/DistDbRowUpdates.h"
#include "server/db/GroupBackupState.h"
#include "shared/TavWireFormat.h"

namespace {

DbSqlStmt FilesRemainingStep(const Tav_UUID& g)
{
   DbSqlStmt st(DbSqlStmtType::Update, DistDb::ReplicationGroupTable());
   st.SetValue("currentFilesRemaining", "currentFilesRemaining - 1")
      .AddCondition("groupID", DbCondOp::Eq, QuoteGroupId(g));
   return st;
}

} // namespace

const char* DistDb::FileTypeName(int32_t type) { return TavWireFileTypeName(static_cast<uint32_t>(type)); }

TavError DistDb::AddGroupImage(const Tav_UUID& g, const DbKey& gik, const Path& imagePath, bool snapshotPITImages,
                               bool disableNICs, bool keepOnlyReplicatedDisks, bool optimizeReprotect)
{
   DbBackupSqlSequence s;
   s.SetGroupId(g);
   DbSqlStmt st(DbSqlStmtType::InsertAbort, GroupImageTable());
   st.SetValue("groupID", QuoteGroupId(g))
      .SetValue("groupInstanceKey", gik.ToSql())
      .SetValue("dsPath", DbSql::Quote(imagePath.Datastore()))
      .SetValue("relPath", DbSql::Quote(imagePath.RelPath()))
      .SetValue("isTestBubble", "0")
      .SetValue("isReapable", "1")
      .SetValue("snapshotPITImages", DbSql::BoolLiteral(snapshotPITImages))
      .SetValue("disableNICs", DbSql::BoolLiteral(disableNICs))
      .SetValue("keepOnlyReplicatedDisks", DbSql::BoolLiteral(keepOnlyReplicatedDisks))
      .SetValue("optimizeReprotect", DbSql::BoolLiteral(optimizeReprotect));
   s.Append(st);
   return RunBackedUp(s).Comment("Creating image for instance %1 in database", gik.ToSql());
}

TavError DistDb::MarkImageTestBubble(const DbKey& gik)
{
   DbBackupSqlSequence s;
   s.SetGroupInstanceKey(gik);
   s.Append(ImageUpdate(gik).SetValue("isTestBubble", "1"));
   return RunBackedUp(s).Comment("Marking image as test-bubble in database for image %1", gik.ToSql());
}

TavError DistDb::SetImageReapable(const DbKey& gik, bool v)
{
   DbBackupSqlSequence s;
   s.SetGroupInstanceKey(gik);
   s.Append(ImageUpdate(gik).SetValue("isReapable", DbSql::BoolLiteral(v)));
   return RunBackedUp(s).Comment("Setting isReapable in database for image %1", gik.ToSql());
}

TavError DistDb::RemoveGroupImage(const DbKey& gik)
{
   DbBackupSqlSequence s;
   s.SetGroupInstanceKey(gik);
   DbSqlStmt st(DbSqlStmtType::Delete, GroupImageTable());
   st.AddCondition("groupInstanceKey", DbCondOp::Eq, gik.ToSql());
   s.Append(st);
   return RunBackedUp(s).Comment("Removing image for instance %1 from database", gik.ToSql());
}

TavError DistDb::RemoveGroupImages(const Tav_UUID& g)
{
   DbBackupSqlSequence s;
   s.SetGroupId(g);
   DbSqlStmt st(DbSqlStmtType::Delete, GroupImageTable());
   st.AddCondition("groupID", DbCondOp::Eq, QuoteGroupId(g));
   s.Append(st);
   return RunBackedUp(s).Comment("Removing image for group %1 from database", ::ToString(g));
}

TavError DistDb::GetGroupInstanceWithImage(const Tav_UUID& g, DbGroupInstance& out)
{
   DbSqlStmt sub(DbSqlStmtType::Select, GroupImageTable());
   sub.AddColumn("groupInstanceKey").AddCondition("groupID", DbCondOp::Eq, QuoteGroupId(g));
   DbSqlStmt st(DbSqlStmtType::Select, GroupInstanceTable());
   st.AddCondition("groupInstanceKey", DbCondOp::Eq, sub.ToSubquery());
   TavError err = SingleRow(DbSqlSequence(st), out, ReadGroupInstanceRow);
   if (!err)
      CorrectTimes(out);
   return err.Comment("Getting the group instance that has an image");
}

TavError DistDb::AddFile(const Tav_UUID& g, const DbKey& gik, int32_t type, const std::string& identifier,
                         int32_t digestType, const std::string& digest, const Timestamp& start)
{
   DbBackupSqlSequence s;
   s.SetGroupId(g);
   DbSqlStmt ins(DbSqlStmtType::InsertAbort, ReplicatedFileTable());
   ins.SetValue("fileType", DbSql::Int32Literal(type))
      .SetValue("identifier", DbSql::Quote(identifier))
      .SetValue("digestType", DbSql::Int32Literal(digestType))
      .SetValue("basename", DbSql::Quote("invalid path"))
      .SetValue("isComplete", "0")
      .SetValue("startTime", DbSql::Quote(Timestamp::Serialize(start)));
   if (digestType != 0)
      ins.SetValue("digest", DbSql::Quote(digest));
   std::string prefix = Kernix::ASPrint("tavcfg.%1.%2.%3.", ::ToString(g), gik.ToSql(), FileTypeName(type));
   DbSqlStmt name(DbSqlStmtType::Update, ReplicatedFileTable());
   name.SetValue("basename", DbSql::Quote(prefix) + "||" + DbSqlConst::kLastInsertRowId)
      .AddCondition("fileKey", DbCondOp::Eq, DbSqlConst::kLastInsertRowId);
   DbSqlStmt link(DbSqlStmtType::InsertAbort, GroupInstanceFileTable());
   link.SetValue("groupInstanceKey", gik.ToSql()).SetValue("fileKey", DbSqlConst::kLastInsertRowId);
   s.Append(ins).Append(name).Append(link);
   return RunBackedUp(s).Comment("Adding file to database (type=%1) (identifier=%2) (groupInstanceKey=%3)", type,
                                 identifier, gik.ToSql());
}

TavError DistDb::AddFileToInstance(const Tav_UUID& g, const DbKey& gik, bool countStep, const DbKey& fileKey)
{
   DbBackupSqlSequence s;
   s.SetGroupId(g);
   DbSqlStmt link(DbSqlStmtType::InsertAbort, GroupInstanceFileTable());
   link.SetValue("groupInstanceKey", gik.ToSql()).SetValue("fileKey", fileKey.ToSql());
   s.Append(link);
   if (countStep)
      s.Append(FilesRemainingStep(g));
   return RunBackedUp(s).Comment("Adding file to instance (fileKey=%1) (groupInstanceKey=%2)", fileKey.ToSql(),
                                 gik.ToSql());
}

TavError DistDb::AddFileWithInstance(const Tav_UUID& g, const DbKey& gik, int32_t type, const std::string& identifier,
                                     const std::string& basename, const Timestamp& start, int32_t digestType,
                                     const std::string& digest, bool complete, const Timestamp& completion,
                                     int64_t sizeBytes)
{
   DbBackupSqlSequence s;
   s.SetGroupId(g);
   DbSqlStmt ins(DbSqlStmtType::InsertAbort, ReplicatedFileTable());
   ins.SetValue("fileType", DbSql::Int32Literal(type))
      .SetValue("identifier", DbSql::Quote(identifier))
      .SetValue("basename", DbSql::Quote(basename))
      .SetValue("isComplete", DbSql::BoolLiteral(complete))
      .SetValue("startTime", DbSql::Quote(Timestamp::Serialize(start)))
      .SetValue("digestType", DbSql::Int32Literal(digestType))
      .SetValue("digest", DbSql::Quote(digest));
   if (complete && completion.IsSet()) {
      ins.SetValue("sizeBytes", DbSql::Int64Literal(sizeBytes))
         .SetValue("completionTime", DbSql::Quote(Timestamp::Serialize(completion)));
   }
   DbSqlStmt link(DbSqlStmtType::InsertAbort, GroupInstanceFileTable());
   link.SetValue("groupInstanceKey", gik.ToSql()).SetValue("fileKey", DbSqlConst::kLastInsertRowId);
   s.Append(ins).Append(link).Append(FilesRemainingStep(g));
   if (complete)
      s.Append(FilesRemainingStep(g));
   return RunBackedUp(s).Comment(
      "Adding file to database (type=%1) (identifier=%2) (groupInstanceKey=%3) (basename=%4)", type, identifier,
      gik.ToSql(), basename);
}

TavError DistDb::MarkFileComplete(const Tav_UUID& g, const DbKey& fileKey, int64_t sizeBytes,
                                  const Timestamp& completion)
{
   DbBackupSqlSequence s;
   s.SetGroupId(g);
   DbSqlStmt st(DbSqlStmtType::Update, ReplicatedFileTable());
   st.SetValue("isComplete", "1")
      .SetValue("sizeBytes", DbSql::Int64Literal(sizeBytes))
      .SetValue("completionTime", DbSql::Quote(Timestamp::Serialize(completion)))
      .AddCondition("fileKey", DbCondOp::Eq, fileKey.ToSql());
   s.Append(st).Append(FilesRemainingStep(g));
   return RunBackedUp(s).Comment("Marking file complete in database (group=%1) (fileKey=%2)", ::ToString(g),
                                 fileKey.ToSql());
}

TavError DistDb::GetInstanceFileByIdentifier(const DbKey& gik, int32_t type, const std::string& identifier,
                                             DbFileInfo& out)
{
   DbSqlStmt st({ReplicatedFileTable(), GroupInstanceFileTable()}, "fileKey");
   st.AddCondition("groupInstanceKey", DbCondOp::Eq, gik.ToSql())
      .AddCondition("fileType", DbCondOp::Eq, DbSql::Int32Literal(type))
      .AddCondition("identifier", DbCondOp::Eq, DbSql::Quote(identifier));
   TavError err = SingleRow(DbSqlSequence(st), out, ReadFileRow);
   if (!err)
      CorrectTimes(out);
   return err;
}

TavError DistDb::GetGroupFileByDigest(const Tav_UUID& g, int32_t digestType, const std::string& digest, DbFileInfo& out)
{
   DbSqlStmt sub({GroupInstanceFileTable(), GroupInstanceTable()}, "groupInstanceKey");
   sub.AddColumn("fileKey").AddCondition("groupID", DbCondOp::Eq, QuoteGroupId(g));
   DbSqlStmt st(DbSqlStmtType::Select, ReplicatedFileTable());
   st.AddCondition("digestType", DbCondOp::Eq, DbSql::Int32Literal(digestType))
      .AddCondition("digest", DbCondOp::Eq, DbSql::Quote(digest))
      .AddCondition("fileKey", DbCondOp::In, sub.ToSubquery());
   TavError err = SingleRow(DbSqlSequence(st), out, ReadFileRow);
   if (!err)
      CorrectTimes(out);
   return err;
}

#include "server/db/DbRecords.h"

#include "shared/TavWireFormat.h"

namespace {

std::optional<std::string> OptText(const DbValue& v)
{
   if (v.isNull)
      return std::nullopt;
   return v.text;
}

Timestamp Time(const DbValue& v)
{
   Timestamp t;
   if (!v.isNull && !Timestamp::Parse(v.text, &t))
      t = Timestamp();
   return t;
}

} // namespace

void ReadGroupRow(const DbRow& r, DbGroupInfo& o)
{
   r.Get("groupID").CopyToId(o.groupID.id);
   o.sessionID = r.Get("sessionID").AsInt64();
   o.instanceSeq = r.Get("instanceSeq").AsInt64();
   o.currentInstanceKey = DbKey(r.Get("currentInstanceKey"));
   o.currentDisksRemaining = r.Get("currentDisksRemaining").AsInt32();
   o.currentFilesRemaining = r.Get("currentFilesRemaining").AsInt32();
   o.instanceAborted = r.Get("instanceAborted").AsBool();
   o.configDirDsPath = r.Get("configDirDsPath").AsString();
   o.configDirRelPath = r.Get("configDirRelPath").AsString();
   o.rpo = r.Get("rpo").AsInt64();
   o.pauseRpoViolationReporting = r.Get("pauseRpoViolationReporting").AsBool();
   DeserializeRetentionPolicy(r.Get("retentionPolicy").AsString(), o.retentionPolicy);
   o.moveDsPath = r.Get("moveDsPath").AsString();
   o.moveRelPath = r.Get("moveRelPath").AsString();
   o.lastMoveTaskId = r.Get("lastMoveTaskId").AsString();
   o.lastMoveTaskStatus = r.Get("lastMoveTaskStatus").AsString();
   o.lastMoveAllowCrossHost = r.Get("lastMoveAllowCrossHost").AsBool();
   o.trustedSite = r.Get("trustedSite").AsString();
   o.maxIncrementalSnapshots = r.Get("maxIncrementalSnapshots").AsInt32();
   o.autoPin = r.Get("autoPin").AsBool();
   r.Get("archivalGroupID").CopyToId(o.archivalGroupID.id);
   r.Get("sourceGroupID").CopyToId(o.sourceGroupID.id);
   o.clientEncryptionReq = r.Get("clientEncryptionReq").AsBool();
   o.serializedGroupStats = r.Get("serializedGroupStats").AsString();
   o.biosUuid = OptText(r.Get("biosUuid"));
}

void ReadGroupInstanceRow(const DbRow& r, DbGroupInstance& o)
{
   o.groupInstanceKey = DbKey(r.Get("groupInstanceKey"));
   r.Get("groupID").CopyToId(o.groupID.id);
   o.instanceLabel = r.Get("instanceLabel").AsString();
   o.startTime = Time(r.Get("startTime"));
   o.completionTime = Time(r.Get("completionTime"));
   o.rpoViolation = r.Get("rpoViolation").AsInt32();
   o.counterValue = r.Get("counterValue").AsInt64();
   o.transferBytes = r.Get("transferBytes").AsInt64();
   o.transferSeconds = r.Get("transferSeconds").AsInt64();
   o.isPruned = r.Get("isPruned").AsBool();
   o.snapshotTime = r.Get("snapshotTime").AsString();
   o.isPinned = r.Get("isPinned").AsBool();
   o.isArchived = r.Get("isArchived").AsBool();
   o.isPrepared = r.Get("isPrepared").AsBool();
   o.isPromoted = r.Get("isPromoted").AsBool();
   o.isReleased = r.Get("isReleased").AsBool();
   if (o.completionTime.IsSet()) {
      int64_t duration = o.completionTime.Internal() - o.startTime.Internal();
      if (o.transferSeconds < duration)
         o.transferSeconds = duration;
   }
}

void ReadDiskInstanceRow(const DbRow& r, DbDiskInstance& o)
{
   o.diskInstanceKey = DbKey(r.Get("diskInstanceKey"));
   o.basename = r.Get("basename").AsString();
   r.Get("diskID").CopyToId(o.diskID.id);
   o.parentInstanceKey = DbKey(r.Get("parentInstanceKey"));
   o.childInstanceKey = DbKey(r.Get("childInstanceKey"));
   o.groupInstanceKey = DbKey(r.Get("groupInstanceKey"));
   o.isComplete = r.Get("isComplete").AsBool();
   o.isDiskMoveHelper = r.Get("isDiskMoveHelper").AsBool();
   o.transferBytes = r.Get("transferBytes").AsInt64();
   o.transferSeconds = r.Get("transferSeconds").AsInt64();
   // A kind this server does not know reads as none.
   const auto q = static_cast<uint32_t>(r.Get("quiescedType").AsInt32());
   o.quiescedType = static_cast<int32_t>(q <= TavWireType::kQuiesceFilesystem ? q : TavWireType::kQuiesceNone);
   o.toolsVersion = r.Get("toolsVersion").AsInt32();
   o.cylinders = r.Get("cylinders").AsInt32();
   o.heads = r.Get("heads").AsInt32();
   o.sectors = r.Get("sectors").AsInt32();
   o.biosCylinders = r.Get("biosCylinders").AsInt32();
   o.biosHeads = r.Get("biosHeads").AsInt32();
   o.biosSectors = r.Get("biosSectors").AsInt32();
   o.prunePhase = r.Get("prunePhase").AsInt32();
   o.movePhase = r.Get("movePhase").AsInt32();
   o.deviceNode = r.Get("deviceNode").AsString();
   o.revertPhase = r.Get("revertPhase").AsInt32();
   o.depth = r.Get("depth").AsInt32();
   o.backingObjectUri = OptText(r.Get("backingObjectUri"));
   o.snapshotCookie = OptText(r.Get("snapshotCookie"));
   o.promotedName = OptText(r.Get("promotedName"));
}

void ReadGroupImageRow(const DbRow& r, DbGroupImage& o)
{
   o.groupInstanceKey = DbKey(r.Get("groupInstanceKey"));
   r.Get("groupID").CopyToId(o.groupID.id);
   o.dsPath = r.Get("dsPath").AsString();
   o.relPath = r.Get("relPath").AsString();
   o.isTestBubble = r.Get("isTestBubble").AsInt64() != 0;
   o.isReapable = r.Get("isReapable").AsInt64() != 0;
   o.snapshotPITImages = r.Get("snapshotPITImages").AsInt64() != 0;
   o.disableNICs = r.Get("disableNICs").AsInt64() != 0;
   o.keepOnlyReplicatedDisks = r.Get("keepOnlyReplicatedDisks").AsInt64() != 0;
   o.optimizeReprotect = r.Get("optimizeReprotect").AsInt64() != 0;
}

void ReadFileRow(const DbRow& r, DbFileInfo& o)
{
   o.fileKey = DbKey(r.Get("fileKey"));
   o.fileType = r.Get("fileType").AsInt32();
   o.identifier = r.Get("identifier").AsString();
   o.basename = r.Get("basename").AsString();
   o.isComplete = r.Get("isComplete").AsBool();
   o.startTime = Time(r.Get("startTime"));
   o.completionTime = Time(r.Get("completionTime"));
   o.sizeBytes = r.Get("sizeBytes").AsInt64();
   o.digestType = r.Get("digestType").AsInt32();
   o.digest = r.Get("digest").AsString();
}

void ReadDiskRow(const DbRow& r, DbDiskInfo& o)
{
   r.Get("diskID").CopyToId(o.diskID.id);
   r.Get("groupID").CopyToId(o.groupID.id);
   o.dsPath = r.Get("dsPath").AsString();
   o.relPath = r.Get("relPath").AsString();
   o.baseInstanceKey = DbKey(r.Get("baseInstanceKey"));
   o.currentInstanceKey = DbKey(r.Get("currentInstanceKey"));
   o.tempInstanceKey = DbKey(r.Get("tempInstanceKey"));
   o.longContentId = r.Get("longContentId").AsString();
   o.generation = r.Get("generation").AsInt64();
   o.isUnconfigured = r.Get("isUnconfigured").AsBool();
   o.diskType = r.Get("diskType").AsInt32();
   o.moveDsPath = r.Get("moveDsPath").AsString();
   o.moveRelPath = r.Get("moveRelPath").AsString();
   o.spaceUsed = r.Get("spaceUsed").AsInt64();
   o.useNativeSnapshots = r.Get("useNativeSnapshots").AsBool();
   o.moveUseNativeSnapshots = r.Get("moveUseNativeSnapshots").AsBool();
   r.Get("archivalDiskID").CopyToId(o.archivalDiskID.id);
   o.moveStoragePolicy = r.Get("moveStoragePolicy").AsString();
   r.Get("sourceDiskID").CopyToId(o.sourceDiskID.id);
   o.fullSync = r.Get("fullSync").AsBool();
   o.newBorn = r.Get("newBorn").AsBool();
   int64_t cap = r.Get("capacity").AsInt64();
   o.capacity = cap > 0 ? std::optional<int64_t>(cap) : std::nullopt;
   o.allocationType = OptText(r.Get("allocationType"));
   o.runningPointObjectUri = OptText(r.Get("runningPointObjectUri"));
}

void ReadOpInProgressRow(const DbRow& r, DbOpInProgress& o)
{
   r.Get("groupID").CopyToId(o.groupID.id);
   o.groupInstanceKey = DbKey(r.Get("groupInstanceKey"));
   o.op = r.Get("op").AsString();
}

void ReadPersistentCleanupRow(const DbRow& r, DbPersistentCleanup& o)
{
   o.key = DbKey(r.Get("key"));
   o.cleanupType = r.Get("cleanupType").AsInt32();
   o.dsPath = r.Get("dsPath").AsString();
   o.relPath = r.Get("relPath").AsString();
   o.childPath = r.Get("childPath").AsString();
   o.diskHostReq = r.Get("diskHostReq").AsInt32();
   o.useNativeSnapshots = r.Get("useNativeSnapshots").AsBool();
   o.batchID = r.Get("batchID").AsString();
   o.waitCommit = r.Get("waitCommit").AsBool();
   o.cleanupOnInit = r.Get("cleanupOnInit").AsBool();
   o.snapshotCookie = OptText(r.Get("snapshotCookie"));
}

void ReadGlobalIntRow(const DbRow& r, DbGlobalInt& o)
{
   o.key = r.Get("key").AsString();
   o.value = r.Get("value").AsInt64();
}

void ReadGroupInstanceFileRow(const DbRow& r, DbGroupInstanceFile& o)
{
   o.groupInstanceKey = DbKey(r.Get("groupInstanceKey"));
   o.fileKey = DbKey(r.Get("fileKey"));
}

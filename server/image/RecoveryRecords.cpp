// The body of a recovery file: the group-wide values with the operation in
// progress, the instances with their files and images, the disks with their
// disk instances.
#include "platform/kernix/Logger.h"
#include "server/image/BackupRecoveryUtil.h"
#include "server/image/RecoveryFileFormat.h"
#include "server/image/RecoveryLog.h"
#include "server/image/RecoveryReader.h"
#include "shared/TavErrorCode.h"
#include "shared/TavLogger.h"
#include "shared/TavMsgFmt.h"
#include "types/TavReplica.h"

using Kernix::Service::Logger;

namespace TavServer::GroupRecovery {

namespace {

using BackupRecoveryUtil::IsCtiStep;
using RecoveryLogging::Log;
namespace Rf = RecoveryFileFormat;

// A name from the file goes into the database and later into file paths:
// it must name an entry of its folder and nothing else.
TavError CheckPlainName(const std::string& key, const std::string& name)
{
   if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
       name.find('\0') != std::string::npos) {
      return TavError::New().Comment("Invalid name '%1' at '%2': expecting a plain file name.", name, key);
   }
   return TavError::NONE;
}

// Ids kept as text in the records are parsed only by the rebuild; an empty
// text means no id, anything else must be an id.
template <class Id>
TavError CheckIdText(const std::string& key, const std::string& text, TavError (*parse)(const std::string&, Id&))
{
   if (text.empty()) {
      return TavError::NONE;
   }
   Id id{};
   return parse(text, id).Comment("Invalid identifier at '%1'", key);
}

// A record of a disk's chain is rebuilt from its file: it must name one
// (only a record outside the chain may hold a bare name instead).
TavError RequireChainPath(const RecoveryReader& r, const std::string& prefix)
{
   const std::string key = prefix + Rf::DiskInstance::kPath;
   if (r.dict->IsDefined(key)) {
      return TavError::NONE;
   }
   return TavError::New().Comment("Chain record '%1' names no disk file (expecting '%2').", prefix, key);
}

// Gathered reads of one step: each is attempted, the failures are summed.
class Gather {
public:
   explicit Gather(const RecoveryReader& r)
      : _r(r)
   {}
   void Str(const std::string& key, std::string& out) { _errs.Append(_r.dict->GetString(key, out)); }
   void Int64(const std::string& key, int64_t& out) { _errs.Append(_r.dict->GetInt64(key, out)); }
   void Int(const std::string& key, int32_t& out) { _errs.Append(_r.dict->GetInt(key, out)); }
   void Uint(const std::string& key, uint32_t& out) { _errs.Append(_r.dict->GetUint(key, out)); }
   void Bool(const std::string& key, bool& out) { _errs.Append(_r.dict->GetBool(key, out)); }
   void PathOf(const std::string& key, Path& out) { _errs.Append(_r.dict->GetPath(key, out)); }
   void Relative(const std::string& key, Timestamp& out) { _errs.Append(_r.GetRelativeTime(key, out)); }
   void Add(const TavError& err) { _errs.Append(err); }
   TavError Result() const { return _errs.SummaryError(); }

private:
   const RecoveryReader& _r;
   TavErrorSet _errs;
};

} // namespace

TavError ReadOpInProgress(const RecoveryReader& r, const Tav_UUID& group, OpInProgressInfo& op)
{
   std::string name;
   TavError err = r.dict->GetString(Rf::Group::kOpInProgress, name);
   if (err) {
      return err.Comment("Getting group.opinprogress field for group %1", TavMsgFmt(group));
   }
   Log(Logger::LEVEL_VERBOSE, "Parsing opInProgressInfo. GroupID %1, operation %2", TavMsgFmt(group), name);
   if (IsCtiStep(name)) {
      int32_t index = 0;
      err = r.dict->GetInt(Rf::Group::kOpGik, index);
      if (err) {
         return err.Comment("Getting group.opgik field for group %1", TavMsgFmt(group));
      }
      op.instanceIndex = index;
      op.op = name;
      Log(Logger::LEVEL_VERBOSE,
          "Setting opInProgressInfo for cti operation. GroupID is %1, recovery group instance index is %2",
          TavMsgFmt(group), index);
   } else if (name == "Unconfigure") {
      Log(Logger::LEVEL_TRIVIA, "Recovering group %1, operation in progress is %2", TavMsgFmt(group), name);
      op.op.clear();
   } else if (name == "Remove") {
      Log(Logger::LEVEL_TRIVIA, "Recovering group %1, operation in progress is %2", TavMsgFmt(group), name);
      return TavError::NewTav(TavErrorCode::GroupBeingDestroyed)
         .Comment("Attempting to load a group (%1) which is partially removed.", TavMsgFmt(group))
         .SetPrimitiveArgument("reason", Tav::Replica::Fault::GroupDestructionPending::REASON_REMOVEPENDING);
   } else {
      op.op = name;
   }
   Log(Logger::LEVEL_TRIVIA, "Setting opInProgressInfo. GroupID %1, operation %2", TavMsgFmt(group), op.op);
   return TavError::NONE;
}

TavError ReadGroup(const RecoveryReader& r, SavedGroup& g, OpInProgressInfo& op)
{
   using namespace Rf::Group;
   TavError err = r.dict->GetBool(kPaused, g.paused);
   if (!err) {
      err = r.dict->GetInt64(kRpo, g.rpo);
   }
   if (!err) {
      err = r.dict->GetBool(kInstanceAborted, g.instanceAborted);
   }
   if (!err && r.AtLeast(6)) {
      err = r.dict->GetString(kRetentionPolicy, g.retentionPolicy);
   }
   if (!err) {
      err = r.dict->GetString(kTrustedSite, g.trustedSite);
   }
   g.clientEncryptionReq = false;
   if (!err && r.AtLeast(17)) {
      err = r.dict->GetBool(kClientEncryptionReq, g.clientEncryptionReq);
   }
   // Every writer has written the source's last instance sequence; a file
   // without it keeps the one the replay leaves.
   if (!err && r.dict->IsDefined(kInstanceSeq)) {
      int64_t seq = 0;
      err = r.dict->GetInt64(kInstanceSeq, seq);
      if (!err && seq < 0) {
         err = TavError::New().Comment("Value %1 at '%2' is no instance sequence.", seq, kInstanceSeq);
      }
      if (!err) {
         g.instanceSeq = seq;
      }
   }
   if (err || !r.backupMode) {
      return err;
   }
   Gather e(r);
   e.Str(std::string(kMovePath) + TavDict::kDatastoreSuffix, g.moveDsPath);
   e.Str(std::string(kMovePath) + TavDict::kRelPathSuffix, g.moveRelPath);
   e.Str(kLastMoveTaskId, g.lastMoveTaskId);
   e.Str(kLastMoveTaskStatus, g.lastMoveTaskStatus);
   e.Bool(kLastMoveAllowCrossHost, g.lastMoveAllowCrossHost);
   e.Uint(kMaxIncrementalSnapshots, g.maxIncrementalSnapshots);
   e.Bool(kAutoPin, g.autoPin);
   e.Str(kArchivalGroupID, g.archivalGroupID);
   e.Str(kSourceGroupID, g.sourceGroupID);
   e.Add(CheckIdText(kArchivalGroupID, g.archivalGroupID, &StringToGroupID));
   e.Add(CheckIdText(kSourceGroupID, g.sourceGroupID, &StringToGroupID));
   err = ReadOpInProgress(r, g.groupID, op);
   e.Add(err.Comment("Error initializing operation in progress during recovery."));
   return e.Result();
}

TavError ReadInstanceImage(const RecoveryReader& r, SavedGroupInstance& gi, const std::string& instancePrefix)
{
   using namespace Rf::Image;
   std::string p = Prefix(instancePrefix);
   TavError err = r.dict->GetBool(p + kHasImage, gi.hasImage);
   if (err) {
      return err.Comment("Error reading '.hasImage' field for instace.");
   }
   Log(Logger::LEVEL_VERBOSE, "The group instance %1 images.", gi.hasImage ? "has" : "doesn't have");
   if (!gi.hasImage) {
      return TavError::NONE;
   }
   Gather e(r);
   e.PathOf(p + kImagePath, gi.image.imagePath);
   e.Bool(p + kIsTestBubble, gi.image.isTestBubble);
   e.Bool(p + kIsReapable, gi.image.isReapable);
   e.Bool(p + kSnapshotPITImages, gi.image.snapshotPITImages);
   e.Bool(p + kDisableNICs, gi.image.disableNICs);
   e.Bool(p + kKeepOnlyReplicatedDisks, gi.image.keepOnlyReplicatedDisks);
   e.Bool(p + kOptimizeReprotect, gi.image.optimizeReprotect);
   return e.Result();
}

TavError ReadInstance(const RecoveryReader& r, const std::string& p, SavedGroupInstance& gi, int64_t& fileCount)
{
   using namespace Rf::Instance;
   Gather e(r);
   e.Str(p + kLabel, gi.label);
   e.Relative(p + kStart, gi.start);
   e.Str(p + kSnapshot, gi.snapshot);
   e.Int64(p + kTransferBytes, gi.transferBytes);
   e.Int(p + kDiskCount, gi.diskCount);
   e.Int64(p + kFileCount, fileCount);
   if (r.AtLeast(8)) {
      e.Bool(p + kIsPinned, gi.isPinned);
   }
   if (r.AtLeast(9)) {
      e.Bool(p + kIsArchived, gi.isArchived);
   }
   if (r.AtLeast(18) && r.IndependentPolicy()) {
      e.Bool(p + kIsPrepared, gi.isPrepared);
   }
   // Files of older writers do not name the promoted instance.
   if (r.dict->IsDefined(p + kIsPromoted)) {
      e.Bool(p + kIsPromoted, gi.isPromoted);
   }
   if (!r.backupMode) {
      e.Relative(p + kComplete, gi.complete);
      return e.Result();
   }
   TavError err = r.dict->GetBool(p + kIsComplete, gi.isComplete);
   e.Add(err);
   if (!err) {
      Log(Logger::LEVEL_INFO, "%1.isComplete value is %2.", p, gi.isComplete);
      if (gi.isComplete) {
         e.Relative(p + kComplete, gi.complete);
      } else {
         gi.complete = Timestamp();
      }
   }
   e.Int(p + kRpoViolation, gi.rpoViolation);
   e.Bool(p + kIsPruned, gi.isPruned);
   err = ReadInstanceImage(r, gi, p);
   e.Add(err.Comment("Error initializing recovered image for instance."));
   return e.Result();
}

TavError ReadInstanceFile(const RecoveryReader& r, const std::string& p, SavedFile& f, int64_t& fileType,
                          int64_t& digestType)
{
   using namespace Rf::File;
   Gather e(r);
   e.Str(p + kId, f.id);
   e.PathOf(p + kPath, f.path);
   e.Int64(p + kFileType, fileType);
   e.Int64(p + kDigestType, digestType);
   e.Str(p + kDigest, f.digest);
   if (r.backupMode) {
      TavError err = r.dict->GetBool(p + kIsComplete, f.isComplete);
      e.Add(err);
      if (!err && f.isComplete) {
         e.Relative(p + kCompletionTime, f.completionTime);
      } else {
         f.completionTime = Timestamp();
      }
      e.Int64(p + kSizeBytes, f.sizeBytes);
      e.Relative(p + kStartTime, f.startTime);
   }
   return e.Result();
}

TavError ReadInstanceFiles(const RecoveryReader& r, const std::string& prefix, SavedGroupInstance& gi,
                           int64_t fileCount)
{
   if (static_cast<uint64_t>(fileCount) > kMaxInstanceFiles) {
      return TavError::New().Comment("Invalid %1.fileCount (%2)", prefix, fileCount);
   }
   gi.files.assign(static_cast<size_t>(fileCount), SavedFile());
   for (size_t m = 0; m < gi.files.size(); ++m) {
      std::string p = Rf::File::Prefix(prefix, m);
      SavedFile& f = gi.files[m];
      int64_t fileType = 0, digestType = 0;
      TavError err = ReadInstanceFile(r, p, f, fileType, digestType);
      if (err) {
         return err.Comment("Error reading files data for %1", p);
      }
      if (f.id.empty()) {
         return TavError::New().Comment("Expecting a valid '%1.id' (was defined, but empty).", p);
      }
      if (fileType < 0 || fileType > 3) {
         return TavError::New().Comment("Invalid saved file type (%1 @ %2.fileType).  Its all ruined.", fileType, p);
      }
      if (digestType < 0 || digestType > 2) {
         return TavError::New().Comment("Invalid digest type (%1 @ %2.digestType).  Its all ruined.", digestType, p);
      }
      f.fileType = static_cast<int32_t>(fileType);
      f.digestType = static_cast<int32_t>(digestType);
   }
   // An instance may hold no main configuration file (a source that sent
   // none, or no files at all); the writer records it so, and the rebuilt
   // instance is the same.
   return TavError::NONE;
}

TavError ReadInstances(const RecoveryReader& r, const Tav_UUID& group, const OpInProgressInfo& op,
                       std::vector<SavedGroupInstance>& instances)
{
   int32_t count = 0;
   TavError err = r.dict->GetInt(Rf::Group::kInstances, count);
   if (err) {
      return err;
   }
   if (static_cast<uint32_t>(count) > kMaxGroupInstances) {
      return TavError::New().Comment("Invalid group.instances count (%1)", count);
   }
   bool cti = r.backupMode && IsCtiStep(op.op);
   if (cti && (op.instanceIndex < 0 || op.instanceIndex >= count)) {
      return TavError::New().Comment("Invalid CTI_PREPARING index (%1), group.instances count is (%2)",
                                     op.instanceIndex, count);
   }
   instances.assign(static_cast<size_t>(count), SavedGroupInstance());
   for (size_t n = 0; n < instances.size(); ++n) {
      std::string p = Rf::Instance::Prefix(n);
      Log(Logger::LEVEL_TRIVIA, "Reading info for instance %1, groupID is %2", n, TavMsgFmt(group));
      SavedGroupInstance& gi = instances[n];
      int64_t fileCount = 0;
      err = ReadInstance(r, p, gi, fileCount);
      if (err) {
         return err.Comment("Error reading recovery data for %1.", p);
      }
      gi.isCtiTarget = cti && static_cast<size_t>(op.instanceIndex) == n;
      if (static_cast<uint32_t>(gi.diskCount) > kMaxInstanceDisks) {
         return TavError::New().Comment("Invalid %1.diskCount (%2)", p, gi.diskCount);
      }
      err = ReadInstanceFiles(r, p, gi, fileCount);
      if (err) {
         return err;
      }
   }
   return TavError::NONE;
}

TavError ReadDisk(const RecoveryReader& r, size_t n, SavedDisk& d)
{
   using namespace Rf::Disk;
   std::string p = Prefix(n);
   Gather e(r);
   e.Add(r.dict->GetDiskId(p + kId, d.diskID));
   e.PathOf(p + kPath, d.path);
   e.Str(p + kCid, d.contentId);
   e.Int64(p + kGeneration, d.generation);
   e.Bool(p + kUncnf, d.isUnconfigured);
   if (r.AtLeast(7)) {
      e.Bool(p + kNsnap, d.useNativeSnapshots);
   }
   if (r.AtLeast(13)) {
      e.Bool(p + kFullSync, d.fullSync);
   }
   if (r.AtLeast(14)) {
      e.Bool(p + kNewBorn, d.newBorn);
   }
   if (r.AtLeast(18) && r.IndependentPolicy()) {
      e.Str(p + kRunningPointObjectUri, d.runningPointObjectUri);
   }
   if (r.backupMode) {
      e.Int(p + kNumDiskInstances, d.numDiskInstances);
      e.Str(p + kMovePath + TavDict::kDatastoreSuffix, d.moveDsPath);
      e.Str(p + kMovePath + TavDict::kRelPathSuffix, d.moveRelPath);
      e.Int64(p + kSpaceUsed, d.spaceUsed);
      e.Bool(p + kMoveUseNativeSnapshots, d.moveUseNativeSnapshots);
      e.Str(p + kMoveStoragePolicy, d.moveStoragePolicy);
      e.Str(p + kArchivalDiskID, d.archivalDiskID);
      e.Str(p + kSourceDiskID, d.sourceDiskID);
      e.Add(CheckIdText(p + kArchivalDiskID, d.archivalDiskID, &StringToDiskID));
      e.Add(CheckIdText(p + kSourceDiskID, d.sourceDiskID, &StringToDiskID));
   }
   return e.Result();
}

TavError ReadDiskInstance(const RecoveryReader& r, bool& complete, const std::string& p, SavedDiskInstance& di)
{
   using namespace Rf::DiskInstance;
   Gather e(r);
   e.Bool(p + kIsComplete, complete);
   di.isComplete = complete;
   if (r.dict->IsDefined(p + kPath)) {
      e.PathOf(p + kPath, di.path);
   }
   uint32_t* const geometry[kGeometryFields] = {&di.toolsVersion,  &di.cylinders, &di.heads,      &di.sectors,
                                                &di.biosCylinders, &di.biosHeads, &di.biosSectors};
   for (size_t i = 0; i < kGeometryFields; ++i) {
      e.Uint(p + kGeometry[i], *geometry[i]);
   }
   if (r.AtLeast(6)) {
      e.Str(p + kDeviceNode, di.deviceNode);
   }
   if (r.AtLeast(10)) {
      e.Int(p + kDepth, di.depth);
   }
   if (!complete) {
      di.groupInstance = -1;
   } else {
      e.Int(p + kGroupInstance, di.groupInstance);
      e.Int64(p + kTransferBytes, di.transferBytes);
      e.Int64(p + kTransferSeconds, di.transferSeconds);
      // Kept as the database held it (the writer writes the column's bits
      // unsigned): a value the source sent stays what it sent.
      uint32_t quiesced = 0;
      e.Uint(p + kQuiescedType, quiesced);
      di.quiescedType = static_cast<int32_t>(quiesced);
      if (r.AtLeast(18) && r.IndependentPolicy()) {
         std::string uri;
         e.Str(p + kBackingObjectUri, uri);
         if (!uri.empty()) {
            di.backingObjectUri = uri;
         }
      }
      if (r.dict->IsDefined(p + kPromotedName)) {
         std::string name;
         e.Str(p + kPromotedName, name);
         e.Add(CheckPlainName(p + kPromotedName, name));
         di.promotedName = name;
      }
   }
   if (!r.backupMode) {
      e.Add(RequireChainPath(r, p));
      return e.Result();
   }
   e.Bool(p + kIsNonHierarchy, di.isNonHierarchy);
   Log(Logger::LEVEL_VERBOSE, "diskIndex %1, isNonHierarchy %2", di.diskIndex, di.isNonHierarchy);
   if (di.isNonHierarchy) {
      e.Str(p + kBasename, di.basename);
      e.Add(CheckPlainName(p + kBasename, di.basename));
   } else {
      e.Add(RequireChainPath(r, p));
   }
   // The phases are 32-bit columns, written unsigned.
   uint32_t phases[3] = {};
   e.Uint(p + kRevertPhase, phases[0]);
   e.Uint(p + kPrunePhase, phases[1]);
   e.Uint(p + kMovePhase, phases[2]);
   di.revertPhase = phases[0];
   di.prunePhase = phases[1];
   di.movePhase = phases[2];
   e.Bool(p + kIsDiskMoveHelper, di.isDiskMoveHelper);
   return e.Result();
}

TavError ReadDiskInstances(const RecoveryReader& r, uint32_t expected, size_t n, SavedDisk& d)
{
   if (expected > kMaxDiskInstances) {
      return TavError::New().Comment("Invalid disk.%1.numDiskInstances (%2)", n, expected);
   }
   size_t records = static_cast<size_t>(expected) + 1;
   d.diskInstances.assign(records, SavedDiskInstance());
   Log(Logger::LEVEL_VERBOSE, "Assuming to have %1 instances for disk %2", records, TavMsgFmt(d.diskID));
   int64_t lastHierarchy = -1;
   for (size_t m = 0; m < records; ++m) {
      std::string p = Rf::DiskInstance::Prefix(n, m);
      SavedDiskInstance& di = d.diskInstances[m];
      di.diskIndex = static_cast<int32_t>(m);
      if (!r.dict->IsDefined(p + Rf::DiskInstance::kIsComplete)) {
         Log(Logger::LEVEL_VERBOSE, "diskInst with diskIndex %1 is set as incomplete for disk %2", m,
             TavMsgFmt(d.diskID));
         di.isComplete = false;
         di.groupInstance = -1;
         continue;
      }
      bool complete = false;
      TavError err = ReadDiskInstance(r, complete, p, di);
      if (err) {
         return err.Comment("Error reading disk instance %1 for disk %2 (%3).", n, m, TavMsgFmt(d.diskID));
      }
      Log(Logger::LEVEL_TRIVIA, "diskIndex %1, isNonHierarchy %2", m, di.isNonHierarchy);
      if (!di.isNonHierarchy) {
         lastHierarchy = static_cast<int64_t>(m);
         Log(Logger::LEVEL_VERBOSE, "Last hierarchy disk instance %1 for disk %2", m, TavMsgFmt(d.diskID));
      }
   }
   // A record past those the file's counts allow would be dropped unseen
   // (the running point of a chain, say): the counts are damaged.
   const std::string beyond = Rf::DiskInstance::Prefix(n, records);
   for (const char* field : {Rf::DiskInstance::kIsComplete, Rf::DiskInstance::kPath}) {
      if (r.dict->IsDefined(beyond + field)) {
         return TavError::New().Comment("Record '%1' lies beyond the %2 records the file's counts allow for disk %3.",
                                        beyond, records, TavMsgFmt(d.diskID));
      }
   }
   if (r.backupMode) {
      Log(Logger::LEVEL_VERBOSE, "On full backup last hierarchy instance %1 for disk %2", lastHierarchy,
          TavMsgFmt(d.diskID));
      if (lastHierarchy >= 0 && d.diskInstances[lastHierarchy].isComplete &&
          !d.diskInstances[lastHierarchy].isDiskMoveHelper) {
         return TavError::New().Comment("Expecting last disk instance to be incomplete!");
      }
   }
   return TavError::NONE;
}

TavError ReadDisks(const RecoveryReader& r, const std::vector<SavedGroupInstance>& instances,
                   std::vector<SavedDisk>& disks)
{
   uint32_t expected = static_cast<uint32_t>(instances.size());
   int32_t count = 0;
   TavError err = r.dict->GetInt(Rf::Group::kDiskCount, count);
   if (err) {
      return err;
   }
   if (static_cast<uint32_t>(count) > kMaxDisks) {
      return TavError::New().Comment("Illegal disk.count %1", count);
   }
   disks.clear();
   for (size_t n = 0; n < static_cast<size_t>(count); ++n) {
      SavedDisk d;
      err = ReadDisk(r, n, d);
      if (err) {
         return err.Comment("Error reading recovered disk %1.", n);
      }
      if (r.backupMode) {
         if (d.numDiskInstances == 0) {
            Log(Logger::LEVEL_WARNING, "Ignoring disk with no disk instances (diskID=%1)", TavMsgFmt(d.diskID));
            continue;
         }
         if (static_cast<uint32_t>(d.numDiskInstances) > kMaxDiskInstances) {
            return TavError::New().Comment("Invalid disk.%1.numDiskInstances (%2)", n, d.numDiskInstances);
         }
         expected = static_cast<uint32_t>(d.numDiskInstances);
      }
      err = ReadDiskInstances(r, expected, n, d);
      if (err) {
         return err.Comment("Error reading recovered disk instaces for disk %1.", n);
      }
      disks.push_back(std::move(d));
   }
   return TavError::NONE;
}

} // namespace TavServer::GroupRecovery

/*
 * Turns the state of one replication group into the key and value dictionary of its recovery file,
 * and builds that file's name and path. BuildRecoveryDict runs the sections in order: meta data,
 * group, VMs, group instances, the operation in progress, disks with their chains, then checksum
 * and completion mark. The full flag selects a larger set of keys throughout. While the group
 * instances are written, a map from their database keys to their list positions is filled, and the
 * later sections use it, so the instances have to come first. Times are mostly stored as ages
 * relative to a single reading of the clock.
 */
#include "server/image/BackupRecoveryUtil.h"

#include "platform/kernix/Format.h"
#include "platform/kernix/Logger.h"
#include "server/db/RetentionPolicy.h"
#include "server/image/RecoveryFileFormat.h"
#include "shared/TavLogger.h"
#include "shared/TavMsgFmt.h"

using Kernix::Service::Logger;
using TavServer::TavDict;
namespace Rf = TavServer::RecoveryFileFormat;

namespace TavServer {

// The two forms differ in more than the suffix: without one the name is "tavgrp.", the id and
// ".txt"; with the suffix "tmp" it is "tavgrp_", the id and ".tmp.txt".
std::string RecoveryFileName(const Tav_UUID& group, const std::string& suffix)
{
   std::string id = ::ToString(group);
   if (suffix.empty()) {
      return "tavgrp." + id + ".txt";
   }
   return "tavgrp_" + id + "." + suffix + ".txt";
}

Path RecoveryFilePath(const DbGroupInfo& group, const std::string& suffix)
{
   Path dir(group.configDirDsPath, group.configDirRelPath);
   // An invalid directory is returned as it is, so the caller has to check the result with IsValid
   // before using it.
   if (!dir.IsValid()) {
      return dir;
   }
   return dir.Join(RecoveryFileName(group.groupID, suffix));
}

} // namespace TavServer

namespace BackupRecoveryUtil {

namespace {

// Keeps the first failure of a run of entries, so that a section reads as
// its list of keys.
class Entries {
public:
   // Keeps a reference to the dictionary, so an Entries object must not outlive it.
   explicit Entries(TavDict& dict)
      : _dict(dict)
   {}

   void Str(const std::string& key, const std::string& value) { Keep(_dict.SetString(key, value)); }
   void Int(const std::string& key, int64_t value) { Keep(_dict.SetInt64(key, value)); }
   // Goes through the unsigned type so that the upper half of the range stays positive: -1 is
   // written as 4294967295.
   void Uint(const std::string& key, int32_t value) { Int(key, static_cast<uint32_t>(value)); }
   // Flags are stored as the numbers 1 and 0, not as words.
   void Flag(const std::string& key, bool value) { Int(key, value ? 1 : 0); }
   void PathPair(const std::string& key, const std::string& ds, const std::string& rel)
   {
      Keep(_dict.SetPath(key, ds, rel));
   }
   // Adding a comment reports no error, so it does not take part in the result.
   void Comment(const std::string& text) { _dict.AddComment(text); }
   TavError Result() const { return _err; }

private:
   // A failure does not stop the entries after it; they are still tried, but their errors do not
   // replace the first.
   void Keep(const TavError& err)
   {
      if (err && !_err) {
         _err = err;
      }
   }

   TavDict& _dict;
   TavError _err;
};

// Whole seconds by which t lies before now, both read on their own clocks.
int64_t Age(const Timestamp& now, const Timestamp& t) { return now.Internal() - t.Internal(); }

// An empty directory adds no slash: "" and "a" give "a", while "d" and "a" give "d/a".
std::string JoinRel(const std::string& dir, const std::string& name) { return dir.empty() ? name : dir + "/" + name; }

std::string IdText(const Tav_UUID& id) { return ::ToString(id); }
std::string IdText(const Tav_DiskUUID& id) { return ::ToString(id); }

void Trivia(const char* text) { Kernix::Service::Log(TavLogger::RecoverLog(), Logger::LEVEL_TRIVIA, text); }

} // namespace

// These are the operations that concern one particular group instance; for them BuildRecoveryDict
// also stores the position of that instance.
bool IsCtiStep(const std::string& op) { return op == "PreparingCTI" || op == "PreparedCTI" || op == "FinalizingCTI"; }

// Writes the encoding before anything else, then the format version, so both stand ahead of the
// data they describe.
TavError PopulateMeta(TavDict& dict, int64_t created, bool full)
{
   Entries e(dict);
   e.Str(Rf::kEncoding, "UTF-8");
   e.Comment("Korvan TAV Replication Group Backup Descriptor");
   e.Int(Rf::kStateVersionMajor, Rf::kVersionMajor);
   e.Int(Rf::kStateVersionMinor, Rf::kVersionMinor);
   e.Int(Rf::kStateVersionPatch, Rf::kVersionPatch);
   e.Int(Rf::kStateCreated, created);
   // Records which of the two key sets the rest of the dictionary carries.
   e.Flag(Rf::kStateBackupMode, full);
   Trivia("Successfully populated recovery meta info .");
   return e.Result();
}

// The keys up to the trusted site are common to both modes; the move, pinning and related-group
// keys are added in full mode.
TavError PopulateGroup(TavDict& dict, const DbGroupInfo& g, bool full)
{
   using namespace Rf::Group;
   Entries e(dict);
   e.Comment("Group-wide state");
   e.PathPair(kConfigDir, g.configDirDsPath, g.configDirRelPath);
   e.Str(kId, IdText(g.groupID));
   e.Int(kRpo, g.rpo);
   e.Flag(kPaused, g.pauseRpoViolationReporting);
   e.Int(kInstanceSeq, g.instanceSeq);
   e.Flag(kInstanceAborted, g.instanceAborted);
   e.Str(kRetentionPolicy, SerializeRetentionPolicy(g.retentionPolicy));
   e.Flag(kClientEncryptionReq, g.clientEncryptionReq);
   e.Str(kTrustedSite, g.trustedSite);
   if (full) {
      e.PathPair(kMovePath, g.moveDsPath, g.moveRelPath);
      e.Str(kLastMoveTaskId, g.lastMoveTaskId);
      e.Str(kLastMoveTaskStatus, g.lastMoveTaskStatus);
      e.Flag(kLastMoveAllowCrossHost, g.lastMoveAllowCrossHost);
      // Written as unsigned, unlike the RPO and the instance sequence above.
      e.Uint(kMaxIncrementalSnapshots, g.maxIncrementalSnapshots);
      e.Flag(kAutoPin, g.autoPin);
      e.Str(kArchivalGroupID, IdText(g.archivalGroupID));
      e.Str(kSourceGroupID, IdText(g.sourceGroupID));
   }
   Trivia("Successfully populated recovery group info .");
   return e.Result();
}

// The list has a fixed length of one, and the id of its single VM is the group's own id.
TavError PopulateVms(TavDict& dict, const DbGroupInfo& g)
{
   Entries e(dict);
   e.Comment("VMs");
   e.Int(Rf::Group::kVms, 1);
   e.Str(Rf::Group::kVm0Id, IdText(g.groupID));
   Trivia("Successfully populated recovery num vms info .");
   return e.Result();
}

// Writes the keys of group instance n under that instance's prefix. The times become ages against
// the now passed in, so all instances of one file share the same reference point.
TavError PopulateInstance(TavDict& dict, const DbGroupInstance& gi, const Timestamp& now, size_t n, bool full)
{
   using namespace Rf::Instance;
   Entries e(dict);
   std::string p = Prefix(n);
   e.Comment(Kernix::ASPrint("Group instance %1", n));
   e.Str(p + kLabel, gi.instanceLabel);
   // With now at 1000 and a start at 940 the value is 60; a start later than now would give a
   // negative number.
   e.Int(p + kStart, Age(now, gi.startTime));
   if (full) {
      // An unfinished instance has no completion time to measure, so full mode writes the flag as
      // 0 and leaves the completion key out.
      bool complete = gi.completionTime.IsSet();
      e.Flag(p + kIsComplete, complete);
      if (complete) {
         int64_t age = Age(now, gi.completionTime);
         e.Int(p + kComplete, age);
         Kernix::Service::Log(TavLogger::RecoverLog(), Logger::LEVEL_VERBOSE, "Wrote %1 to instance.%2.complete.", age,
                              n);
      } else {
         Kernix::Service::Log(TavLogger::RecoverLog(), Logger::LEVEL_VERBOSE,
                              "Value instance.%1.isComplete set to false", n);
      }
      e.Int(p + kRpoViolation, gi.rpoViolation);
      e.Flag(p + kIsPruned, gi.isPruned);
   } else {
      // This mode has no completeness flag. BuildRecoveryDict turns away an instance without a
      // completion time before it gets here, unless allow is set.
      e.Int(p + kComplete, Age(now, gi.completionTime));
   }
   e.Str(p + kSnapshot, gi.snapshotTime);
   e.Int(p + kTransferBytes, gi.transferBytes);
   e.Flag(p + kIsPinned, gi.isPinned);
   e.Flag(p + kIsArchived, gi.isArchived);
   e.Flag(p + kIsPrepared, gi.isPrepared);
   // Written just when set, so a missing key stands for an instance that is not promoted.
   if (gi.isPromoted) {
      e.Flag(p + kIsPromoted, true);
   }
   Trivia("Successfully populated group instance info .");
   return e.Result();
}

// The number of disks is the only entry; the disk ids are added as comments for a person reading
// the file.
TavError PopulateInstanceDisks(TavDict& dict, const std::vector<DbDiskInstance>& dis, size_t n)
{
   Entries e(dict);
   e.Int(Rf::Instance::Prefix(n) + Rf::Instance::kDiskCount, static_cast<int64_t>(dis.size()));
   for (size_t m = 0; m < dis.size(); ++m) {
      e.Comment(std::to_string(m) + " " + IdText(dis[m].diskID));
   }
   Trivia("Successfully populated instance disks info .");
   return e.Result();
}

// Writes one file of a group instance under the prefix p, which the caller has already built from
// the instance and file numbers.
TavError PopulateFile(TavDict& dict, const DbGroupInfo& g, const DbFileInfo& f, const Timestamp& now,
                      const std::string& p, bool full)
{
   using namespace Rf::File;
   Entries e(dict);
   e.Str(p + kId, f.identifier);
   // Files lie directly in the group's configuration directory, so the path is that directory
   // joined with the base name.
   e.PathPair(p + kPath, g.configDirDsPath, JoinRel(g.configDirRelPath, f.basename));
   e.Uint(p + kFileType, f.fileType);
   e.Uint(p + kDigestType, f.digestType);
   e.Str(p + kDigest, f.digest);
   if (full) {
      e.Int(p + kStartTime, Age(now, f.startTime));
      e.Flag(p + kIsComplete, f.isComplete);
      // As with group instances, the completion age is left out while the file is unfinished.
      if (f.isComplete) {
         e.Int(p + kCompletionTime, Age(now, f.completionTime));
      }
      e.Str(p + kBasename, f.basename);
      e.Int(p + kSizeBytes, f.sizeBytes);
   }
   Trivia("Successfully populated file info .");
   return e.Result();
}

TavError PopulateFiles(TavDict& dict, const DbGroupInfo& g, const std::vector<DbFileInfo>& files, const Timestamp& now,
                       size_t n, bool full)
{
   std::string p = Rf::Instance::Prefix(n);
   TavError err = dict.SetInt64(p + Rf::Instance::kFileCount, static_cast<int64_t>(files.size()));
   // Stops at the first file that fails, so the count written above can be larger than the number
   // of file blocks when an error is returned.
   for (size_t m = 0; m < files.size() && !err; ++m) {
      err = PopulateFile(dict, g, files[m], now, Rf::File::Prefix(p, m), full);
   }
   Trivia("Successfully populated file infos .");
   return err;
}

// Writes the image flag for each instance in full mode, and the image's own keys only where there
// is an image.
TavError PopulateInstanceImage(TavDict& dict, const GroupBackupState& state, size_t n)
{
   using namespace Rf::Image;
   Entries e(dict);
   std::string p = Prefix(Rf::Instance::Prefix(n));
   // Both lists are checked for length before they are indexed. With two flags set but a single
   // image, instance 1 is written as having none.
   bool has = n < state.instanceHasImage.size() && state.instanceHasImage[n] && n < state.images.size();
   e.Comment("Instance Image Info");
   e.Flag(p + kHasImage, has);
   if (has) {
      const DbGroupImage& im = state.images[n];
      e.PathPair(p + kImagePath, im.dsPath, im.relPath);
      e.Flag(p + kIsTestBubble, im.isTestBubble);
      e.Flag(p + kIsReapable, im.isReapable);
      e.Flag(p + kSnapshotPITImages, im.snapshotPITImages);
      e.Flag(p + kDisableNICs, im.disableNICs);
      e.Flag(p + kKeepOnlyReplicatedDisks, im.keepOnlyReplicatedDisks);
      e.Flag(p + kOptimizeReprotect, im.optimizeReprotect);
   }
   Trivia("Successfully populated image info .");
   return e.Result();
}

// Writes the disk's own keys; its instances follow in separate blocks from WriteDiskInstances. The
// index di is the disk's position in the group and makes up the prefix.
TavError PopulateDisk(TavDict& dict, const DbDiskInfo& d, size_t di, size_t numDiskInstances, bool full)
{
   using namespace Rf::Disk;
   Entries e(dict);
   std::string p = Prefix(di);
   e.Comment("---- Disk " + std::to_string(di) + " " + IdText(d.diskID));
   e.Str(p + kId, IdText(d.diskID));
   e.PathPair(p + kPath, d.dsPath, d.relPath);
   e.Str(p + kCid, d.longContentId);
   e.Int(p + kGeneration, d.generation);
   e.Flag(p + kUncnf, d.isUnconfigured);
   e.Flag(p + kNsnap, d.useNativeSnapshots);
   e.Flag(p + kFullSync, d.fullSync);
   e.Flag(p + kNewBorn, d.newBorn);
   // A missing URI is stored as an empty string, so the key is present for every disk written.
   e.Str(p + kRunningPointObjectUri, d.runningPointObjectUri.value_or(""));
   if (full) {
      // Counts all rows of the disk, including those its chain does not reach, which full mode
      // writes as well.
      e.Int(p + kNumDiskInstances, static_cast<int64_t>(numDiskInstances));
      e.Int(p + kSpaceUsed, d.spaceUsed);
      e.PathPair(p + kMovePath, d.moveDsPath, d.moveRelPath);
      e.Flag(p + kMoveUseNativeSnapshots, d.moveUseNativeSnapshots);
      e.Str(p + kMoveStoragePolicy, d.moveStoragePolicy);
      e.Str(p + kArchivalDiskID, IdText(d.archivalDiskID));
      e.Str(p + kSourceDiskID, IdText(d.sourceDiskID));
   }
   Trivia("Successfully populated disk info .");
   return e.Result();
}

// Writes the part of a disk instance that can be told from the two records alone;
// WriteDiskInstance adds the keys that depend on the chain and the group.
TavError PopulateDiskInstance(TavDict& dict, const DbDiskInfo& d, const DbDiskInstance& di, const std::string& p,
                              bool full)
{
   using namespace Rf::DiskInstance;
   Entries e(dict);
   // The instance's file lies below the disk's own relative path, not below the group's directory.
   e.PathPair(p + kPath, d.dsPath, JoinRel(d.relPath, di.basename));
   // The order has to match the names in kGeometry, since values and names are paired by index. A
   // field added to one list must be added at the same place in the other.
   const int32_t geometry[kGeometryFields] = {di.toolsVersion,  di.cylinders, di.heads,      di.sectors,
                                              di.biosCylinders, di.biosHeads, di.biosSectors};
   for (size_t i = 0; i < kGeometryFields; ++i) {
      e.Uint(p + kGeometry[i], geometry[i]);
   }
   e.Str(p + kDeviceNode, di.deviceNode);
   e.Int(p + kDepth, di.depth);
   if (full) {
      e.Uint(p + kRevertPhase, di.revertPhase);
      e.Uint(p + kPrunePhase, di.prunePhase);
      e.Uint(p + kMovePhase, di.movePhase);
      e.Flag(p + kIsDiskMoveHelper, di.isDiskMoveHelper);
   }
   Trivia("Successfully populated disk instance info .");
   return e.Result();
}

namespace {

// The builder's own keys around one disk instance block.
TavError WriteDiskInstance(TavDict& dict, const GroupBackupState& state, const DbDiskInfo& disk,
                           const DbDiskInstance& di, size_t d, size_t m, bool onChain, bool full,
                           std::map<int64_t, size_t>& positions)
{
   using namespace Rf::DiskInstance;
   Entries e(dict);
   std::string p = Prefix(d, m);
   if (full) {
      // Rows off the chain are marked, and their base name is stored as a key of its own.
      e.Flag(p + kIsNonHierarchy, !onChain);
      if (!onChain) {
         e.Str(p + kBasename, di.basename);
      }
   }
   // The next function writes with its own error keeper, so a failure up to this point has to be
   // returned before calling it.
   TavError err = e.Result();
   if (err) {
      return err;
   }
   err = PopulateDiskInstance(dict, disk, di, p, full);
   if (err) {
      return err;
   }
   // An instance that belongs to no group instance gets none of the four keys in this block.
   if (di.groupInstanceKey.Valid()) {
      // Database keys are replaced by list positions: if key 812 was the third group instance
      // written, the value stored is 2.
      size_t position = positions[di.groupInstanceKey.value];
      Kernix::Service::Log(TavLogger::RecoverLog(), Logger::LEVEL_TRIVIA,
                           "BackupRecoveryUtil GroupID:%1, disk instance %2 of disk %3 is group instance %4 (gik %5)",
                           TavMsgFmt(state.group.groupID), m, TavMsgFmt(disk.diskID), position,
                           di.groupInstanceKey.value);
      e.Int(p + kGroupInstance, static_cast<int64_t>(position));
      e.Int(p + kTransferBytes, di.transferBytes);
      e.Int(p + kTransferSeconds, di.transferSeconds);
      e.Uint(p + kQuiescedType, di.quiescedType);
   }
   e.Flag(p + kIsComplete, di.isComplete);
   e.Str(p + kBackingObjectUri, di.backingObjectUri.value_or(""));
   // Left out when unset, unlike the backing URI above, which is then written as an empty string.
   if (di.promotedName) {
      e.Str(p + kPromotedName, *di.promotedName);
   }
   return e.Result();
}

// The disk's chain from its base through each child; a key that names no
// instance of the disk, or one seen before, ends it, so damaged rows cannot
// make the walk run forever.
TavError WriteDiskInstances(TavDict& dict, const GroupBackupState& state, const DbDiskInfo& disk,
                            const std::vector<DbDiskInstance>& dis, size_t d, bool full,
                            std::map<int64_t, size_t>& positions)
{
   // One mark per row, indexed like dis; it detects a loop in the chain and later shows which rows
   // were left out.
   std::vector<bool> visited(dis.size(), false);
   // Numbers the blocks in the order they are written, which need not be the order of the rows in
   // dis.
   size_t m = 0;
   DbKey current = disk.baseInstanceKey;
   while (current.Valid()) {
      // The scan goes through all rows without stopping at a match, so the last one counts if a
      // key occurs twice.
      int found = -1;
      for (size_t i = 0; i < dis.size(); ++i) {
         if (dis[i].diskInstanceKey == current) {
            found = static_cast<int>(i);
         }
      }
      // For example, with base key 10 whose child is 11, and 11 pointing back to 10, two blocks
      // are written and the third step ends here. The result is still a success with a shorter
      // chain, and the log tells why it stopped.
      if (found < 0 || visited[found]) {
         Kernix::Service::Log(TavLogger::RecoverLog(), Logger::LEVEL_WARNING,
                              "BackupRecoveryUtil GroupID:%1, chain of disk %2 stops at key %3: %4",
                              TavMsgFmt(state.group.groupID), TavMsgFmt(disk.diskID), current.value,
                              found < 0 ? "no such disk instance" : "seen before");
         break;
      }
      visited[found] = true;
      Kernix::Service::Log(TavLogger::RecoverLog(), Logger::LEVEL_TRIVIA,
                           "BackupRecoveryUtil GroupID:%1, chain index %2 is record %3 (key %4, child %5)",
                           TavMsgFmt(state.group.groupID), found, m, current.value, dis[found].childInstanceKey.value);
      TavError err = WriteDiskInstance(dict, state, disk, dis[found], d, m, true, full, positions);
      if (err) {
         return err;
      }
      ++m;
      // The last instance of a chain has no valid child key, which ends the loop normally.
      current = dis[found].childInstanceKey;
   }
   // Each step of the walk marked one row and raised m by one, so a difference means that some
   // rows are not on the chain. Outside full mode they are left out without a message.
   if (full && m != dis.size()) {
      for (size_t i = 0; i < dis.size(); ++i) {
         if (visited[i]) {
            continue;
         }
         Kernix::Service::Log(TavLogger::RecoverLog(), Logger::LEVEL_TRIVIA,
                              "BackupRecoveryUtil GroupID:%1, chain index -1 is record %2 (key %3)",
                              TavMsgFmt(state.group.groupID), m, dis[i].diskInstanceKey.value);
         // The numbering carries on after the chain: with two chained rows, the first leftover
         // becomes block 2. The false marks it as off the chain.
         TavError err = WriteDiskInstance(dict, state, disk, dis[i], d, m, false, full, positions);
         if (err) {
            return err;
         }
         ++m;
      }
   }
   return TavError::NONE;
}

} // namespace

// Fills dict from the state and returns the first error, in which case the dictionary is
// incomplete and lacks its completion mark. The allow flag matters when full is false: it lets
// pruned and unfinished instances through.
TavError BuildRecoveryDict(const GroupBackupState& state, TimestampState& clock, bool full, TavDict& dict, bool allow)
{
   // The clock is read once, so all ages in the file are measured from the same moment.
   Timestamp now = TavTimeUtil::Now(clock);
   // The creation time is stored as an adjusted time and not as an age, which gives the ages in
   // the file their reference point.
   int64_t created = Timestamp::Adjusted(now, &clock);
   const DbGroupInfo& g = state.group;

   TavError err = PopulateMeta(dict, created, full);
   if (!err) {
      err = PopulateGroup(dict, g, full);
   }
   if (!err) {
      err = PopulateVms(dict, g);
   }
   if (err) {
      return err.Comment("While building the recovery file of group %1", TavMsgFmt(g.groupID));
   }
   dict.AddComment("Group instances");
   err = dict.SetInt64(Rf::Group::kInstances, static_cast<int64_t>(state.instances.size()));

   // These let the lookups below hand out a constant reference when a list is shorter than
   // expected, so a missing entry counts as empty.
   static const std::vector<DbDiskInstance> kNoDiskInstances;
   static const std::vector<DbFileInfo> kNoFiles;
   std::map<int64_t, size_t> positions;
   for (size_t n = 0; n < state.instances.size() && !err; ++n) {
      const DbGroupInstance& gi = state.instances[n];
      // Full mode has keys for pruned and unfinished instances, while the smaller key set cannot
      // tell them apart, so here they are refused.
      if (!full && !allow) {
         if (gi.isPruned) {
            return TavError::New().Comment("Can't save group state with partially-pruned instances.");
         }
         if (!gi.completionTime.IsSet()) {
            return TavError::New().Comment("I refuse to save state of in-progress groups.");
         }
      }
      Kernix::Service::Log(TavLogger::RecoverLog(), Logger::LEVEL_TRIVIA,
                           "BackupRecoveryUtil GroupID:%1, Mapping gik:%2 to index:%3", TavMsgFmt(g.groupID),
                           gi.groupInstanceKey.value, n);
      // Filled before anything refers to it; the disk instances and the operation in progress look
      // their group instance up here.
      positions[gi.groupInstanceKey.value] = n;
      err = PopulateInstance(dict, gi, now, n, full);
      if (!err) {
         err = PopulateInstanceDisks(
            dict, n < state.diskInstancesByInstance.size() ? state.diskInstancesByInstance[n] : kNoDiskInstances, n);
      }
      if (!err) {
         err = PopulateFiles(dict, g, n < state.filesByInstance.size() ? state.filesByInstance[n] : kNoFiles, now, n,
                             full);
      }
      // Image details belong to full mode alone.
      if (!err && full) {
         err = PopulateInstanceImage(dict, state, n);
      }
   }

   if (!err && full) {
      dict.AddComment("-- Group In progress Operations");
      err = dict.SetString(Rf::Group::kOpInProgress, state.opInProgress);
      // The instance position has a meaning for the CTI steps only, so other operations are stored
      // by name without it.
      if (!err && IsCtiStep(state.opInProgress)) {
         size_t position = positions[state.ctiInstanceKey.value];
         Kernix::Service::Log(TavLogger::RecoverLog(), Logger::LEVEL_TRIVIA,
                              "Setting opInProgressInfo. GroupID - %1, instance index - %2, group instance key %3",
                              TavMsgFmt(g.groupID), position, state.ctiInstanceKey.value);
         err = dict.SetInt64(Rf::Group::kOpGik, static_cast<int64_t>(position));
      }
      Kernix::Service::Log(TavLogger::RecoverLog(), Logger::LEVEL_TRIVIA,
                           "Setting opInProgressInfo. GroupID - %1, opration in progress - (%2)", TavMsgFmt(g.groupID),
                           state.opInProgress);
   }

   if (!err) {
      dict.AddComment("-- Group disk state");
      err = dict.SetInt64(Rf::Group::kDiskCount, static_cast<int64_t>(state.disks.size()));
   }
   for (size_t d = 0; d < state.disks.size() && !err; ++d) {
      // Both choices are existing vectors, so the reference binds to one of them and no list is
      // copied.
      const std::vector<DbDiskInstance>& dis =
         d < state.diskInstancesByDisk.size() ? state.diskInstancesByDisk[d] : kNoDiskInstances;
      err = PopulateDisk(dict, state.disks[d], d, dis.size(), full);
      // In full mode a disk without rows skips the walk. Otherwise the walk is entered even with
      // an empty list, and a valid base key then logs the warning that no such instance exists.
      if (!err && (!full || !dis.empty())) {
         err = WriteDiskInstances(dict, state, state.disks[d], dis, d, full, positions);
      }
   }
   if (!err) {
      // The checksum is computed before its own entry is set, so it covers what was written up to
      // here and not itself. An entry added to the file has to go above this line to be covered.
      err = dict.SetString(Rf::kStateChecksum, Rf::ChecksumText(dict.WrittenChecksum()));
   }
   if (!err) {
      // Set last and after the checksum, and skipped on any earlier error, so its presence means
      // that all the sections before it were written.
      err = dict.SetInt64(Rf::kStateComplete, 1);
   }
   return err.Comment("While building the recovery file of group %1", TavMsgFmt(g.groupID));
}

} // namespace BackupRecoveryUtil

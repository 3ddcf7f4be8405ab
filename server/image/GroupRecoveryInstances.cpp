// Replaying the saved group instances of a recovery file into the group
// database, the way the server records them while it replicates: each
// instance is started, gets its files and its disks' instances, and is
// completed (or aborted) before the next one starts.

#include <string>

#include "platform/kernix/Logger.h"
#include "server/image/GroupRecovery.h"
#include "server/image/RecoveryLog.h"
#include "shared/TavErrorCode.h"
#include "shared/TavLogger.h"

using Kernix::Service::Logger;

namespace TavServer::GroupRecovery {

namespace {

using RecoveryLogging::Log;

std::string Id(const Tav_UUID& g) { return ::ToString(g); }

DistDb::Geometry GeometryOf(const SavedDiskInstance& r)
{
   DistDb::Geometry g;
   g.cylinders = static_cast<int32_t>(r.cylinders);
   g.heads = static_cast<int32_t>(r.heads);
   g.sectors = static_cast<int32_t>(r.sectors);
   g.biosCylinders = static_cast<int32_t>(r.biosCylinders);
   g.biosHeads = static_cast<int32_t>(r.biosHeads);
   g.biosSectors = static_cast<int32_t>(r.biosSectors);
   return g;
}

// Writes one of a disk's chain records as the committed instance of K,
// taking the next record for the new link.
TavError CommitChainRecord(DistDb& db, bool full, SavedDisk& disk, size_t d, const DbKey& key)
{
   const std::string did = ::ToString(disk.diskID);
   // The new link is named after the next record; the last record has
   // none, and going on would read past the disk's list.
   if (d + 1 >= disk.diskInstances.size()) {
      return TavError::New().Comment(
         "Disk %1: complete disk instance %2 is the last one, with no instance to follow it", did, d);
   }
   SavedDiskInstance& record = disk.diskInstances[d];
   const SavedDiskInstance& next = disk.diskInstances[d + 1];
   // The new link's file is the next record's: a record the file does not
   // hold names none.
   if (!next.path.IsValid() || !disk.diskInstances.front().path.IsValid()) {
      return TavError::New().Comment("Disk %1: disk instance %2 has no disk instance with a file to follow it", did, d);
   }
   DbDiskInfo row;
   if (TavError err = db.GetDiskInfo(disk.diskID, row))
      return err.Comment("Getting disk info");
   record.diskInstanceKey = row.currentInstanceKey;
   if (TavError err =
          db.SetDiskInstanceGeometry(disk.diskID, static_cast<int32_t>(record.toolsVersion), GeometryOf(record))) {
      return err.Comment("Error adding disk instance properties.");
   }
   const bool helper = full && record.isDiskMoveHelper;
   if (TavError err = db.AddDiskInstance(disk.diskID, helper, row.currentInstanceKey, next.depth, std::nullopt, row))
      return err.Comment("Adding recovered disk instance");
   const bool moved = !disk.moveDsPath.empty() || !disk.moveRelPath.empty();
   if (!(full && moved) && next.path.Dirname() != disk.diskInstances.front().path.Dirname()) {
      return TavError::New().Comment("Different dirnames for disk instances! ('%1', '%2')",
                                     disk.diskInstances.front().path.FullPath(), next.path.FullPath());
   }
   if (TavError err = db.SetDiskInstanceBasename(row.tempInstanceKey, next.path.Basename()))
      return err.Comment("Restoring disk instance pathname (%1)", next.path.FullPath());
   if (!next.deviceNode.empty()) {
      if (TavError err = db.SetDiskInstanceDeviceNode(row.tempInstanceKey, next.deviceNode))
         return err.Comment("Restoring disk instance pathname (%1)", next.path.FullPath());
   }
   if (full) {
      if (TavError err = db.SetDiskInstancePrunePhase(record.diskInstanceKey, static_cast<int32_t>(record.prunePhase)))
         return err.Comment("Restoring disk instance prunePhase (%1)", record.prunePhase);
      if (TavError err =
             db.SetDiskInstanceRevertPhase(record.diskInstanceKey, static_cast<int32_t>(record.revertPhase)))
         return err.Comment("Restoring disk instance revertPhase (%1)", record.revertPhase);
      if (TavError err = db.SetDiskInstanceMovePhase(record.diskInstanceKey, static_cast<int32_t>(record.movePhase)))
         return err.Comment("Restoring disk instance movePhase (%1)", record.movePhase);
   }
   if (TavError err = db.CommitDiskInstance(disk.diskID, helper, record.transferSeconds, record.transferBytes, key,
                                            record.quiescedType, std::nullopt, record.backingObjectUri)) {
      return err.Comment("Committing recovered disk instance %1", did);
   }
   return TavError::NONE;
}

} // namespace

TavError RecoverInstances(const DbGroupInfo& group, bool full, const std::vector<SavedGroupInstance>& instances,
                          std::vector<SavedDisk>& disks, OpInProgressInfo& op)
{
   DistDb db;
   if (TavError err = db.Route(group.groupID))
      return err;
   for (size_t n = 0; n < instances.size(); ++n) {
      if (TavError err = RecoverInstance(db, group, n, full, instances[n], disks, op))
         return err.Comment("Recovering instance %1 of group %2", n, Id(group.groupID));
   }
   return TavError::NONE;
}

TavError RecoverInstance(DistDb& db, const DbGroupInfo& group, size_t index, bool full,
                         const SavedGroupInstance& instance, std::vector<SavedDisk>& disks, OpInProgressInfo& op)
{
   const Tav_UUID& g = group.groupID;
   if (instance.diskCount < 0 || static_cast<size_t>(instance.diskCount) > disks.size()) {
      return TavError::New().Comment("Instance has more disks (%1) than recovery spec defines (%2)", instance.diskCount,
                                     disks.size());
   }
   DbKey key;
   if (TavError err = db.StartNewInstance(g, instance.label, static_cast<int64_t>(index),
                                          static_cast<int32_t>(instance.files.size()), instance.diskCount,
                                          instance.start, instance.snapshot, key)) {
      return err.Comment("Starting new instance to recover instance");
   }
   if (TavError err = RecoverInstanceFiles(db, full, group, instance, key))
      return err.Comment("Error recovering instance files for instance %1.", index);
   int32_t remaining = instance.diskCount;
   if (TavError err = RecoverDiskInstances(db, full, disks, index, key, remaining))
      return err.Comment("Error recovering disk instance for instance %1.", index);
   if (remaining > 0) {
      return TavError::New().Comment("Expecting %1 disks to restore for instance, but saw %2", instance.diskCount,
                                     instance.diskCount - remaining);
   }
   auto complete = [&]() {
      return db.CompleteInstance(g, key, instance.transferBytes, instance.start, instance.complete, 0,
                                 static_cast<int32_t>(group.rpo), instance.isPinned, instance.isArchived);
   };
   if (!full) {
      if (TavError err = complete())
         return err.Comment("Completing recovered group instance");
      if (instance.isPromoted) {
         if (TavError err = db.MarkInstancePromoted(key, true))
            return err.Comment("Marking recovered group instance promoted");
      }
      Log(Logger::LEVEL_TRIVIA, "Recovered group instance. groupID %1, instance key %2, completeTime %3", Id(g),
          key.ToSql(), Timestamp::ToUncorrectedString(instance.complete));
   } else {
      if (instance.hasImage) {
         if (TavError err = RecoverImage(group, key, instance.image))
            return err.Comment("Error recovering image for group %1.", Id(g));
      }
      if (instance.isPruned) {
         if (TavError err = db.MarkInstancePruned(key))
            return err.Comment("Starting new instance to recover instance");
      }
      if (!instance.isComplete) {
         if (TavError err = db.AbortCurrentInstance(g))
            return err.Comment("Aborting current instace for group.");
         Log(Logger::LEVEL_VERBOSE, "Incomplete recoveredGroupInstance. Aborting groupID %1, instance key %2", Id(g),
             key.ToSql());
      } else {
         if (TavError err = complete())
            return err.Comment("Completing recovered group instance");
         if (instance.isPromoted) {
            if (TavError err = db.MarkInstancePromoted(key, true))
               return err.Comment("Marking recovered group instance promoted");
         }
         Log(Logger::LEVEL_TRIVIA, "Completed recovered group instance.groupID %1,instance key %2,completeTime %3",
             Id(g), key.ToSql(), Timestamp::ToUncorrectedString(instance.complete));
      }
      if (instance.isCtiTarget) {
         Log(Logger::LEVEL_VERBOSE, "Setting CTIPrepareInProgress for group %1, instance key %2, for instance index %3",
             Id(g), key.ToSql(), index);
         op.groupInstanceKey = key;
      }
   }
   Log(Logger::LEVEL_VERBOSE, "Pushed instance %1 into db", key.ToSql());
   return TavError::NONE;
}

TavError RecoverInstanceFiles(DistDb& db, bool full, const DbGroupInfo& group, const SavedGroupInstance& instance,
                              const DbKey& key)
{
   TavError err;
   Kernix::Ref<TimestampState> clock =
      TimestampState::Create([&db](int64_t& adjustment) { return db.GetTimeAdjustment(adjustment); }, err);
   if (err)
      return err.Comment("While reading timestamp state from db.");
   auto now = [&db, &clock](Timestamp& out) {
      TavError e;
      out = clock->Now([&db](int64_t adjustment) { return db.SetTimeAdjustment(adjustment); }, e);
      return e;
   };
   for (const SavedFile& f : instance.files) {
      const std::string basename = f.path.Basename();
      DbFileInfo row;
      TavError lookup = db.GetFileByBasename(basename, row);
      if (lookup && !lookup.IsTavCode(TavErrorCode::DbObjectNotFound))
         return lookup.Comment("Adding recovered config file %1", f.id);
      if (lookup) {
         Timestamp start = f.startTime, completion = f.completionTime;
         bool complete = f.isComplete;
         int64_t size = f.sizeBytes;
         if (!full) {
            if (TavError e = now(start))
               return e;
            if (TavError e = now(completion))
               return e;
            complete = true;
            size = 0;
         }
         if (TavError e = db.AddFileWithInstance(group.groupID, key, f.fileType, f.id, basename, start, f.digestType,
                                                 f.digest, complete, completion, size)) {
            return e.Comment("Adding recovered config file %1", f.id);
         }
      } else if (TavError e = db.AddFileToInstance(group.groupID, key, row.isComplete, row.fileKey)) {
         return e.Comment("Adding recovered config file %1", f.id);
      }
   }
   return TavError::NONE;
}

TavError RecoverDiskInstances(DistDb& db, bool full, std::vector<SavedDisk>& disks, size_t index, const DbKey& key,
                              int32_t& remaining)
{
   for (SavedDisk& disk : disks) {
      if (disk.diskInstances.empty())
         return TavError::New().Comment("Disk %1 has no disk instances", ::ToString(disk.diskID));
      if (!full && disk.diskInstances.back().isComplete)
         return TavError::New().Comment("Expecting last disk instance to be incomplete!");
      size_t d = 0;
      for (; d < disk.diskInstances.size(); ++d) {
         const SavedDiskInstance& r = disk.diskInstances[d];
         if (r.isComplete && r.groupInstance >= 0 && static_cast<size_t>(r.groupInstance) == index)
            break;
      }
      if (d == disk.diskInstances.size()) {
         Log(Logger::LEVEL_TRIVIA, "No diskInstance for groupInstanceIndex:%1; recoveredGroupInstKey:%2", index,
             key.ToSql());
         continue;
      }
      Log(Logger::LEVEL_TRIVIA, "Found diskInstance for groupInstanceIndex:%1,recoveredGroupInstKey:%2,di:%3", index,
          key.ToSql(), d);
      const SavedDiskInstance& r = disk.diskInstances[d];
      const std::optional<std::string> promotedName = r.promotedName;
      if (full && r.isNonHierarchy) {
         if (TavError err = db.AddNonHierarchyDiskInstance(
                r.basename, disk.diskID, key, r.isComplete, r.isDiskMoveHelper, r.transferBytes, r.transferSeconds,
                r.quiescedType, static_cast<int32_t>(r.toolsVersion), GeometryOf(r), static_cast<int32_t>(r.prunePhase),
                static_cast<int32_t>(r.movePhase), static_cast<int32_t>(r.revertPhase), r.deviceNode, r.depth)) {
            return err.Comment("Error adding non hierarchy disk instance.");
         }
      } else if (TavError err = CommitChainRecord(db, full, disk, d, key)) {
         return err;
      }
      --remaining;
      if (promotedName) {
         // The promoted disk holds a test run's (or a failed-over machine's)
         // writes: its row names it again.
         DbDiskInstance row;
         TavError err = db.GetDiskInstanceForGroupInstance(disk.diskID, key, row);
         if (!err) {
            err = db.SetDiskInstancePromotedName(row.diskInstanceKey, *promotedName);
         }
         if (err) {
            return err.Comment("Error naming the promoted disk %1 of a recovered disk instance.", *promotedName);
         }
      }
   }
   return TavError::NONE;
}

TavError RecoverImage(const DbGroupInfo& group, const DbKey& key, const SavedImage& image)
{
   DistDb db;
   if (TavError err = db.Route(group.groupID))
      return err;
   if (TavError err = db.AddGroupImage(group.groupID, key, image.imagePath, image.snapshotPITImages, image.disableNICs,
                                       image.keepOnlyReplicatedDisks, image.optimizeReprotect)) {
      return err.Comment("Error creating an image while recovering a group.");
   }
   if (TavError err = db.SetImageReapable(key, image.isReapable)) {
      return err.Comment("Error marking an image to reapable=(%1) while recovering group %2.", image.isReapable,
                         Id(group.groupID));
   }
   if (image.isTestBubble) {
      if (TavError err = db.MarkImageTestBubble(key))
         return err.Comment("Error marking an image as test bubble image while recovering group %1.",
                            Id(group.groupID));
   }
   return TavError::NONE;
}

} // namespace TavServer::GroupRecovery

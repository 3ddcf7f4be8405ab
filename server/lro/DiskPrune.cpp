/*
 * Removes the files of a disk's instances, and the disk's database rows when the whole disk goes.
 * Most paths load the instances sorted by key, cut out a half-open range, and walk it from the
 * newest end, handing each path to a Deleter. One Deleter deletes at once and stops at the first
 * failure; the other records a persistent cleanup and carries on. For copy-on-write disks the
 * running point is moved in front of the range before the first file goes. Rows are removed after
 * the file step has succeeded, so a failed removal can still find its instances.
 */
#include "server/lro/DiskPrune.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <sstream>

#include "platform/kernix/Logger.h"
#include "server/db/DistDb.h"
#include "server/lro/LroStorageServices.h"
#include "server/lro/PersistentCleanup.h"
#include "server/storage/DiskPruneInterface.h"
#include "server/storage/FileSystemDisk.h"
#include "shared/TavLogger.h"
#include "shared/TavMsgFmt.h"
#include "shared/TavUUID.h"

namespace TavServer {

namespace {

using Logger = Kernix::Service::Logger;

// A bit of diskType, tested with &, so other bits may be set beside it.
constexpr int32_t kCopyOnWriteSnapshots = 4;
constexpr const char* kExtendSuffix = "-extend.zimg";

// Used in messages and also in the promoted disk's file name, so a change of this text would
// change which file is looked for.
std::string KeyText(const DbKey& key) { return key.isNull ? std::string("NULL") : std::to_string(key.value); }

Path DiskDir(const DbDiskInfo& disk) { return Path(disk.dsPath, disk.relPath); }

Path InstancePath(const DbDiskInfo& disk, const DbDiskInstance& inst) { return DiskDir(disk).Join(inst.basename); }

// Rounds halves up for the non-negative values used here: 62.5 becomes 63.
int Percent(double value) { return static_cast<int>(std::floor(value + 0.5)); }

// True only if the descriptor can be read and names a parent object. A read error gives false as
// well, so false does not prove that the descriptor has no such entry.
bool IsRunningPoint(const Path& path)
{
   std::string parent;
   return !FileSystemDisk::GetDdbKey(path, "objectParentUri", "", parent) && !parent.empty();
}

// Copy-on-write snapshot disks: before files of a hierarchy go, the running
// point moves onto the instance in front of the range, so that deleting the
// range leaves a disk that still runs.
TavError MoveRunningPoint(const DbDiskInfo& disk, std::vector<DbDiskInstance>& sorted, size_t begin)
{
   // A range that starts at a depth 0 instance has no instance of its own hierarchy in front of
   // it, so there is nowhere to move the running point. The caller has already returned for an
   // empty range, so sorted[begin] exists.
   if (begin == 0 || sorted[begin].depth == 0) {
      return TavError::NONE;
   }
   const size_t anchor = begin - 1;
   // Finds the end of the hierarchy that the range starts in. With depths 0,1,2,3,0,1 and begin 2
   // the scan stops at 4, so the running point is expected at index 3 and the anchor is index 1.
   size_t hierarchyEnd = begin;
   while (hierarchyEnd < sorted.size() && !(hierarchyEnd > begin && sorted[hierarchyEnd].depth == 0)) {
      ++hierarchyEnd;
   }
   return DistDb::RouteAnd(disk.groupID, [&](DistDb& db) {
      // If the group instance that has the image is the anchor's, the move is skipped. A failed
      // lookup only loses this shortcut, because err is overwritten by the path check below.
      DbGroupInstance withImage;
      TavError err = db.GetGroupInstanceWithImage(disk.groupID, withImage);
      if (!err && withImage.groupInstanceKey == sorted[anchor].groupInstanceKey) {
         return TavError::NONE;
      }
      const size_t rp = hierarchyEnd - 1;
      const Path anchorPath = InstancePath(disk, sorted[anchor]);
      const Path rpPath = InstancePath(disk, sorted[rp]);
      const std::string rpKey = KeyText(sorted[rp].diskInstanceKey);
      err = rpPath.IsValidDiskPath();
      if (err) {
         err.Comment("Running point instance has an invalid disk path: '%1', instance '%2'", rpPath.FullPath(), rpKey);
      } else if (!IsRunningPoint(rpPath)) {
         err = TavError::New().Comment(
            "Running point instance has a non running point disk descriptor: '%1', instance '%2'", rpPath.FullPath(),
            rpKey);
      } else {
         // Makes the anchor the target of the running descriptor, then the combine below finishes
         // the move. LinksCombined is taken as a sign of an earlier partial move, so it is logged
         // and cleared to let the combine run again.
         err = LroStorageServices::RevertChild(rpPath, anchorPath, {});
         if (err.IsTavCode(TavErrorCode::DiskNotFound)) {
            err = TavError::New().Comment("Running point disk descriptor does not exist: '%1', instance: '%2'",
                                          rpPath.FullPath(), rpKey);
         } else if (err.IsTavCode(TavErrorCode::LinksCombined)) {
            err.Comment("Running point may have been partially moved, will retry the combine operation")
               .SetGroupID(disk.groupID)
               .SetDiskID(disk.diskID)
               .Ignored(TavLogger::DeltaLog(), Logger::LEVEL_INFO);
            err = TavError::NONE;
         }
      }
      // Whatever failed above, an anchor that already is a running point counts as a finished
      // move, which lets a repeated prune get past this step. The combine is then skipped; it runs
      // only when there was no error at all.
      if (err && IsRunningPoint(anchorPath)) {
         err.Comment("Assuming the running point has been moved").Ignored(TavLogger::DeltaLog(), Logger::LEVEL_INFO);
         err = TavError::NONE;
      } else if (!err) {
         err = LroStorageServices::CombineAndWait(rpPath, anchorPath, {});
      }
      // Success must mean that the anchor really runs, since the caller starts deleting files
      // right after this.
      if (!err && !IsRunningPoint(anchorPath)) {
         err = TavError::New().Comment(
            "Running point instance has a non running point disk descriptor: '%1', instance '%2'",
            anchorPath.FullPath(), KeyText(sorted[anchor].diskInstanceKey));
      }
      // Puts the former running point first in the range, and since the caller deletes from the
      // back, it goes last. With begin 2 and the running point at 4, the order 0,1,2,3,4 becomes
      // 0,1,4,2,3. A difference of 2 means a single instance, which needs no reordering.
      if (!err && hierarchyEnd - anchor > 2) {
         std::rotate(sorted.begin() + static_cast<long>(begin), sorted.begin() + static_cast<long>(rp),
                     sorted.begin() + static_cast<long>(rp) + 1);
      }
      if (err) {
         err.SetGroupID(disk.groupID).SetDiskID(disk.diskID);
      }
      return err;
   });
}

} // namespace

// Reorders the vector in place so that it starts with the chain, base first, followed by the
// instances outside it in no set order. For keys 7,5,6 with base 5 and links 5 to 6 to 7, the
// swaps give 5,7,6 and then 5,6,7. On an error the vector may be left partly reordered.
TavError OrderInstancesByChain(const DbDiskInfo& disk, std::vector<DbDiskInstance>& instances)
{
   size_t pos = 0;
   DbKey key = disk.baseInstanceKey;
   while (!key.isNull) {
      // The search starts at pos, so an instance already placed is not found again. A chain that
      // loops back therefore ends in the error below instead of running forever.
      auto it = std::find_if(instances.begin() + static_cast<long>(pos), instances.end(),
                             [&](const DbDiskInstance& i) { return i.diskInstanceKey == key; });
      if (it == instances.end()) {
         return TavError::New().SetDiskID(disk.diskID).Comment("Instance %1 of the chain is missing", KeyText(key));
      }
      std::iter_swap(instances.begin() + static_cast<long>(pos), it);
      key = instances[pos].childInstanceKey;
      ++pos;
   }
   for (size_t i = pos; i < instances.size(); ++i) {
      // What the chain did not reach is accepted only in phase 3, the zombie phase; anything else
      // means that the links and the rows disagree.
      if (instances[i].prunePhase != 3) {
         return TavError::New()
            .SetDiskID(disk.diskID)
            .Comment("Instance %1 is outside the chain and not a zombie", KeyText(instances[i].diskInstanceKey));
      }
   }
   return TavError::NONE;
}

namespace DiskPrune {

// The name is computed from the disk id and the instance key, so creation and deletion must both
// use this function to agree on the file.
Path PromotedDiskName(const DbDiskInfo& disk, const DbDiskInstance& instance)
{
   return DiskDir(disk).Join(ToString(disk.diskID) + "-" + KeyText(instance.diskInstanceKey) + "-promoted.zimg");
}

// For web.zimg this removes web-sparse.zimg and web-map.zimg. A file that is already gone counts
// as removed, so the call can be repeated. The name must end in .zimg, because that many
// characters are cut off without a check.
TavError RemoveLeftoverDataFiles(const Path& descriptor)
{
   // Only the two names the disk library gives data files go, since an
   // extended copy's own files share the stem.
   const std::string base = descriptor.Basename();
   const std::string stem = base.substr(0, base.size() - std::strlen(".zimg"));
   for (const char* suffix : {"-sparse.zimg", "-map.zimg"}) {
      const Path file = descriptor.Dirname().Join(stem + suffix);
      TavError err = LroStorageServices::DeleteFile(file);
      if (err && !err.IsTavCode(TavErrorCode::FileNotFound)) {
         return err.Comment("While removing %1", file.FullPath());
      }
   }
   return TavError::NONE;
}

// Deletes each disk at once. Progress spreads over the whole batch: the third of four files (index
// 2) at 50 percent reports (200 + 50) / 4 = 62.5, so 63. The callback's result is handed back to
// the disk deletion; without a callback it is true.
Deleter StorageManagerDeleter(int32_t diskType, ProgressFn progress)
{
   (void)diskType; // this server's disk layer serves every disk type
   return [progress](const Path& path, size_t count, size_t index, const std::optional<std::string>& cookie,
                     bool& keepGoing) {
      FileSystemDisk::DeleteDiskParams params;
      params.snapshotCookie = cookie;
      TavError err = LroStorageServices::DeleteDisk(path, params, [&](int p) {
         return progress ? progress(Percent((static_cast<double>(index) * 100 + p) / static_cast<double>(count)))
                         : true;
      });
      // Stops the walk at the first failure. Files go newest first, so the ones left behind are
      // the older ones that the failed disk may still depend on.
      keepGoing = !err;
      return err;
   };
}

// Records deletions for later instead of doing them. The disk and the parameters are captured by
// value, so the deleter does not depend on the caller's objects. The progress callback's result is
// not used here.
Deleter PersistentCleanupDeleter(const DbDiskInfo& disk, const PruneInstanceParams& params, bool keepBacking,
                                 ProgressFn progress)
{
   return [disk, params, keepBacking, progress](const Path& path, size_t count, size_t index,
                                                const std::optional<std::string>& cookie, bool& keepGoing) {
      // Set before any return, so a failure on one file is reported but the remaining files still
      // get their cleanups recorded.
      keepGoing = true;
      // Independent instances lose their abandoned-parent entry before the cleanup is recorded,
      // unless the whole disk goes. Failing to read the entry is only logged, while failing to
      // remove it returns before anything is recorded for this file.
      if (params.independentInstance && !params.diskRemoval) {
         std::string hint;
         TavError err = FileSystemDisk::GetDdbKey(path, "abandonedNativeParentUri", "", hint);
         if (err) {
            err.Comment("On clearing abandoned parent hint").Ignored(TavLogger::DeltaLog(), Logger::LEVEL_INFO);
         } else if (TavError rm = FileSystemDisk::RemoveDdbEntries(path, {"abandonedNativeParentUri"})) {
            return rm.SetPath(path).Comment("On removing abandoned native parent uri");
         }
      }
      if (::access(path.FullPath().c_str(), F_OK) != 0) {
         // A deletion cut short after the descriptor leaves only data files,
         // and a repeated one finds nothing: either way nothing is left to
         // record.
         if (TavError err = RemoveLeftoverDataFiles(path)) {
            return err;
         }
         if (progress) {
            progress(Percent(static_cast<double>(index + 1) * 100 / static_cast<double>(count)));
         }
         return TavError::NONE;
      }
      // Recorded before the deletion and retried until it succeeds, also
      // after a restart: a file that cannot go now is no error here.
      const uint32_t hostReq = static_cast<uint32_t>(disk.diskType);
      if (keepBacking) {
         PersistentCleanup::AddDiskKeepBackingCleanup(disk.groupID, path, hostReq, disk.useNativeSnapshots, cookie);
      } else {
         PersistentCleanup::AddDiskCleanup(disk.groupID, path, hostReq, disk.useNativeSnapshots, cookie);
      }
      if (progress) {
         progress(Percent(static_cast<double>(index + 1) * 100 / static_cast<double>(count)));
      }
      return TavError::NONE;
   };
}

// Sorts by ascending instance key. SelectRange's binary search and the oldest-to-newest reading of
// the list by the other functions depend on this order.
TavError GetSortedInstances(const DbDiskInfo& disk, std::vector<DbDiskInstance>& out)
{
   TavError err = DistDb::RouteAnd(disk.groupID, [&](DistDb& db) { return db.GetDiskInstancesForDisk(disk, out); });
   if (err) {
      return err;
   }
   std::sort(out.begin(), out.end(), [](const DbDiskInstance& a, const DbDiskInstance& b) {
      return DbKey::Compare(a.diskInstanceKey, b.diskInstanceKey) < 0;
   });
   return TavError::NONE;
}

// Yields the half-open range [begin, end). A null key selects everything after the first instance.
// With keys 10,20,30,40 at depths 0,1,0,1, key 20 and stopAtNextBase, the inclusive range is [1,
// 2) and the exclusive one [2, 4). An unknown key is an error.
TavError SelectRange(const std::vector<DbDiskInstance>& sorted, const DbKey& key, bool inclusive, bool stopAtNextBase,
                     size_t& begin, size_t& end)
{
   begin = end = sorted.size();
   if (sorted.empty()) {
      return TavError::NONE;
   }
   if (key.isNull) {
      begin = 1;
   } else {
      auto it = std::lower_bound(sorted.begin(), sorted.end(), key, [](const DbDiskInstance& i, const DbKey& k) {
         return DbKey::Compare(i.diskInstanceKey, k) < 0;
      });
      if (it == sorted.end() || !(it->diskInstanceKey == key)) {
         return TavError::New().Comment("No such instance: '%1'", KeyText(key));
      }
      begin = static_cast<size_t>(it - sorted.begin()) + (inclusive ? 0 : 1);
   }
   end = sorted.size();
   if (stopAtNextBase) {
      for (size_t i = begin; i < sorted.size(); ++i) {
         // A base at begin is the range's own start and does not close it; only a later one does.
         if (sorted[i].depth == 0 && i != begin) {
            end = i;
            break;
         }
      }
   }
   return TavError::NONE;
}

// Takes the list by value because moving the running point may reorder it. Errors of single files
// are collected and returned as one summary.
TavError RemoveBackingDisks(const DbDiskInfo& disk, std::vector<DbDiskInstance> sorted, const DbKey& key,
                            bool inclusive, bool stopAtNextBase, const Deleter& deleter)
{
   size_t begin = 0, end = 0;
   TavError err = SelectRange(sorted, key, inclusive, stopAtNextBase, begin, end);
   if (err) {
      return err.Comment("Could not determine the instances to delete");
   }
   if (begin >= end) {
      Log(TavLogger::DeltaLog(), Logger::LEVEL_VERBOSE, "No instances to delete, groupId: %1, diskId %2",
          TavMsgFmt(disk.groupID), TavMsgFmt(disk.diskID));
      return TavError::NONE;
   }
   // Index 0 is reached when the key names the first instance and inclusive is set. The base is
   // refused here before anything is changed.
   if (begin == 0) {
      return TavError::New().Comment("Cannot remove base disk: disk '%1', instance '%2'", ToString(disk.diskID),
                                     KeyText(key));
   }
   // Must come before the first deletion; if the running point cannot be moved, no file is
   // touched.
   if (disk.diskType & kCopyOnWriteSnapshots) {
      err = MoveRunningPoint(disk, sorted, begin);
      if (err) {
         return err;
      }
   }
   std::ostringstream names;
   for (size_t i = begin; i < end; ++i) {
      names << "\n" << sorted[i].basename;
   }
   Log(TavLogger::DeltaLog(), Logger::LEVEL_VERBOSE, "Removing %1 backing disks, groupId: %2, diskId: %3:%4",
       static_cast<uint64_t>(end - begin), TavMsgFmt(disk.groupID), TavMsgFmt(disk.diskID), names.str());
   TavErrorSet errors;
   const size_t count = end - begin;
   for (size_t index = 0; index < count; ++index) {
      // Walks from the newest to the oldest, so children go before their parents: for the range
      // [1, 4) the order is 3, 2, 1.
      const DbDiskInstance& inst = sorted[end - 1 - index];
      const Path path = InstancePath(disk, inst);
      if (TavError pathErr = path.IsValidDiskPath()) {
         errors.Append(pathErr);
         continue;
      }
      errors.Append(DeletePromotedInstanceSnapshot(disk, inst));
      bool keepGoing = true;
      // The snapshot cookie is passed only for an instance that has a child; the last one of the
      // chain goes without it.
      const std::optional<std::string> cookie =
         inst.childInstanceKey.isNull ? std::optional<std::string>() : inst.snapshotCookie;
      errors.Append(deleter(path, count, index, cookie, keepGoing));
      if (!keepGoing) {
         break;
      }
   }
   err = errors.SummaryError();
   if (err) {
      err.SetDiskID(disk.diskID);
   }
   return err;
}

TavError RemoveInstanceDisks(const DbDiskInfo& disk, const DbKey& key, const PruneInstanceParams& params,
                             bool inclusive, bool stopAtNextBase)
{
   std::vector<DbDiskInstance> sorted;
   TavError err = GetSortedInstances(disk, sorted);
   if (!err) {
      err = RemoveBackingDisks(disk, std::move(sorted), key, inclusive, stopAtNextBase,
                               PersistentCleanupDeleter(disk, params, false));
   }
   if (err) {
      err.SetGroupID(disk.groupID).SetDiskID(disk.diskID).Comment("While removing instance disks");
   }
   return err;
}

// Removes files, then instance rows, then the disk row, and returns at the first failure, so the
// rows survive until the file step is through. Without removeFiles only the rows go.
TavError RemoveDisk(const Tav_UUID& groupId, const DbDiskInfo& disk, const RemovalOptions& options,
                    const std::optional<DbKey>& groupInstanceKey)
{
   Log(TavLogger::FailoverLog(), Logger::LEVEL_VERBOSE, "Removing disk %1", TavMsgFmt(disk.diskID));
   if (!disk.tempInstanceKey.isNull) {
      Log(TavLogger::DeltaLog(), Logger::LEVEL_WARNING, "Unexpected tempInstanceKey on disk %1: %2 (expecting NULL)",
          TavMsgFmt(disk.diskID), KeyText(disk.tempInstanceKey));
   }
   return DistDb::RouteAnd(groupId, [&](DistDb& db) {
      TavError err;
      if (options.removeFiles) {
         DbKey after;
         if (groupInstanceKey) {
            std::vector<DbDiskInstance> instances;
            err = GetSortedInstances(disk, instances);
            if (err) {
               return err;
            }
            // Only instances newer than the one belonging to the given group instance are
            // selected; if several match, the newest wins. Without a match the key stays as
            // constructed, just as when no group instance was given.
            for (const DbDiskInstance& inst : instances) {
               if (inst.groupInstanceKey == *groupInstanceKey) {
                  after = inst.diskInstanceKey;
               }
            }
         }
         err = RemoveInstanceDisks(disk, after, {false, options.independentRetention, true}, false, false);
         if (err) {
            return err;
         }
         DbDiskInfo info;
         DbDiskInstance base;
         // The range above leaves out its starting instance, so the base's promoted snapshot needs
         // its own step. A disk that is no longer in the database is accepted.
         err = db.GetBaseInstanceInfo(disk.diskID, info, base);
         if (!err) {
            err = DeletePromotedInstanceSnapshot(disk, base);
            if (err) {
               return err.Comment("On removing promoted disk from base instance");
            }
         } else if (!err.IsTavCode(TavErrorCode::NoSuchReplicatedDisk)) {
            return err.Comment("On removing promoted disk from base instance");
         }
      }
      err = db.RemoveDiskInstancesForDisk(disk.diskID);
      if (err) {
         return err.Comment("Removing database instances for disk %1", TavMsgFmt(disk.diskID));
      }
      err = db.RemoveDisk(disk.diskID);
      if (err) {
         return err.Comment("Removing disk %1", TavMsgFmt(disk.diskID));
      }
      return TavError::NONE;
   });
}

// Prunes one instance right away, with no cleanup recorded. An independent instance is deleted
// directly, keeping its backing object unless its depth is 0; for others the way depends on the
// child and on whether the descriptor is a running point.
TavError RemoveInstanceBacking(const DbDiskInfo& disk, const DbDiskInstance& instance,
                               const PruneInstanceParams& params, bool independentRetention, const ProgressFn& progress)
{
   const Path path = InstancePath(disk, instance);
   TavError err;
   if (params.independentInstance) {
      FileSystemDisk::DeleteDiskParams p;
      p.keepBackingObject = instance.depth > 0;
      err = FileSystemDisk::DeleteDisk(path, p);
      if (err) {
         err.Comment("On removing backing disk for independent instance");
      }
   } else {
      DbDiskInstance child;
      bool childIsBase = false;
      if (!instance.childInstanceKey.isNull) {
         err = DistDb::RouteAnd(disk.groupID,
                                [&](DistDb& db) { return db.GetDiskInstance(instance.childInstanceKey, child); });
         childIsBase = !err && child.depth == 0;
      }
      if (!err) {
         const Deleter deleter = StorageManagerDeleter(disk.diskType, progress);
         const bool runningPoint = IsRunningPoint(path);
         // The tip of a hierarchy that is followed by a new base cannot just be deleted, as the
         // running point has to move first. With depths 0,1,2,0, pruning index 2 moves the running
         // point to index 1 and removes only index 2.
         if (instance.depth > 0 && childIsBase && (disk.diskType & kCopyOnWriteSnapshots) && runningPoint) {
            std::vector<DbDiskInstance> sorted;
            err = GetSortedInstances(disk, sorted);
            if (!err) {
               err = RemoveBackingDisks(disk, std::move(sorted), instance.diskInstanceKey, true, true, deleter);
            }
         } else if (independentRetention && runningPoint) {
            // The parent entry must go before the descriptor is unlinked; if that fails, the disk
            // is left alone. The backing object is kept.
            err = FileSystemDisk::RemoveDdbEntries(path, {"abandonedNativeParentUri"});
            if (err) {
               err.Comment("On removing abandoned native parent uri");
            } else {
               FileSystemDisk::DeleteDiskParams p;
               p.keepBackingObject = true;
               err = FileSystemDisk::DeleteDisk(path, p);
               if (err) {
                  err.Comment("On disk unlink");
               }
            }
         } else {
            bool keepGoing = true;
            // A count of 1 and index 0 make the reported progress that of this one deletion.
            err = deleter(path, 1, 0, std::nullopt, keepGoing);
         }
      }
   }
   if (err) {
      err.SetGroupID(disk.groupID)
         .SetDiskID(disk.diskID)
         .SetPath(path)
         .Comment("While trying to prune disk instance: %1", KeyText(instance.diskInstanceKey));
   }
   return err;
}

// Removes the file that the newest instance used before it was extended. If that instance's name
// ends in -extend.zimg, as in web-extend.zimg, the suffix is replaced to get web.zimg. Only the
// local copy is renamed, so the database keeps the extended name. Any other name means there is
// nothing to finalize.
TavError FinalizeExtendDisk(const DbDiskInfo& disk, bool keepBacking)
{
   std::vector<DbDiskInstance> sorted;
   TavError err = GetSortedInstances(disk, sorted);
   if (!err && !sorted.empty()) {
      DbDiskInstance& newest = sorted.back();
      const std::string suffix = kExtendSuffix;
      if (newest.basename.size() >= suffix.size() &&
          newest.basename.compare(newest.basename.size() - suffix.size(), suffix.size(), suffix) == 0) {
         newest.basename = newest.basename.substr(0, newest.basename.size() - suffix.size()) + ".zimg";
         // Depth is taken from the position, so three instances give 2. Only a lone instance gives
         // 0, and it is rejected because a base cannot be removed. A non-zero depth also keeps
         // MoveRunningPoint from taking the instance for the start of a hierarchy.
         newest.depth = static_cast<int32_t>(sorted.size()) - 1;
         if (newest.depth == 0) {
            err = TavError::New().Comment("Base disk preceding the extended disk");
         } else {
            err = InstancePath(disk, newest).IsValidDiskPath();
            if (!err) {
               // newest refers into sorted, which is moved away in the next call, so the key is
               // copied first.
               const DbKey key = newest.diskInstanceKey;
               err = RemoveBackingDisks(disk, std::move(sorted), key, true, false,
                                        PersistentCleanupDeleter(disk, {}, keepBacking));
            }
         }
      }
   }
   if (err) {
      err.SetGroupID(disk.groupID).SetDiskID(disk.diskID).Comment("While trying to finalize an extend disk operation");
   }
   return err;
}

// Returns the last instance before the next base. With depths 0,1,2,0,1, the key at index 1 gives
// index 2 and the key at index 3 gives index 4.
TavError FindHierarchyTip(const DbDiskInfo& disk, const DbKey& key, DbDiskInstance& out)
{
   TavError err;
   if (key.isNull) {
      err = TavError::New().Comment("Invalid instance key");
   } else {
      std::vector<DbDiskInstance> sorted;
      size_t begin = 0, end = 0;
      err = GetSortedInstances(disk, sorted);
      if (!err) {
         err = SelectRange(sorted, key, true, true, begin, end);
      }
      if (!err) {
         // An inclusive range for a key that was found holds at least that instance, so end - 1 is
         // valid.
         out = sorted[end - 1];
      }
   }
   if (err) {
      err.SetGroupID(disk.groupID)
         .SetDiskID(disk.diskID)
         .Comment("While trying to determine the tip of the hierarchy that instance %1 belongs to", KeyText(key));
   }
   return err;
}

// promotedName serves only as a flag here; the path is computed again from the ids. A file that
// cannot be found counts as deleted, so a repeated prune passes.
TavError DeletePromotedInstanceSnapshot(const DbDiskInfo& disk, const DbDiskInstance& instance)
{
   if (!instance.promotedName) {
      return TavError::NONE;
   }
   const Path promoted = PromotedDiskName(disk, instance);
   if (::access(promoted.FullPath().c_str(), F_OK) != 0) {
      return TavError::NONE;
   }
   Log(TavLogger::DeltaLog(), Logger::LEVEL_VERBOSE, "Deleting promoted instance %1 for disk %2 for %3",
       KeyText(instance.diskInstanceKey), promoted.FullPath(), TavMsgFmt(disk.diskID));
   TavError err = FileSystemDisk::DeleteDisk(promoted, {});
   if (err) {
      err.Comment("On deleting promoted instance snapshot")
         .Comment("For instance %1", KeyText(instance.diskInstanceKey))
         .SetPath(promoted);
   }
   return err;
}

namespace {

// Lets code that knows only the interface reach the finalizer; the independentInstances argument
// becomes keepBacking.
class ExtendFinalizer : public DiskPruneInterface {
public:
   TavError RemoveDiskPrecedingExtend(const DbDiskInfo& disk, bool independentInstances) override
   {
      return FinalizeExtendDisk(disk, independentInstances);
   }
};

} // namespace

void InstallExtendFinalizer()
{
   // Only a pointer is installed, so the object is static to outlive this call. Repeated calls
   // install the same object.
   static ExtendFinalizer finalizer;
   DiskPruneInterface::Install(&finalizer);
}

} // namespace DiskPrune
} // namespace TavServer

#include "server/image/PromotionSettle.h"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/kernix/Logger.h"
#include "server/image/ImageMgmt.h"
#include "server/image/PromoteDiskLro.h"
#include "server/lro/DiskPrune.h"
#include "server/storage/GroupState.h"
#include "shared/TavErrorCode.h"
#include "shared/TavLogger.h"

namespace TavServer::PromotionSettle {

namespace {

using Logger = Kernix::Service::Logger;

bool Exists(const Path& p) { return ::access(p.FullPath().c_str(), F_OK) == 0; }

// Whether a promotion of the instance got past its disk promotions into the
// revert of its test image: every disk instance names its promoted disk,
// each promoted disk is there, and the test image no longer holds the test
// run's writes (the revert comes only once every disk was promoted).
TavError PastItsImage(DistDb& db, const GroupInstanceInfo& info, bool& past)
{
   past = false;
   if (info.diskInstances.empty() || info.diskInstances.size() != info.disks.size()) {
      return TavError::NONE;
   }
   for (size_t i = 0; i < info.diskInstances.size(); ++i) {
      if (!info.diskInstances[i].promotedName ||
          !Exists(DiskPrune::PromotedDiskName(info.disks[i], info.diskInstances[i]))) {
         return TavError::NONE;
      }
   }
   bool intact = false;
   if (TavError err = TestImageIntact(db, info, intact)) {
      return err;
   }
   past = !intact;
   return TavError::NONE;
}

TavError Undo(const GroupInstanceInfo& info)
{
   for (size_t i = 0; i < info.diskInstances.size() && i < info.disks.size(); ++i) {
      if (!info.diskInstances[i].promotedName) {
         continue;
      }
      PromoteDiskParams params;
      params.disk = info.disks[i];
      params.testDiskInstanceKey = info.diskInstances[i].diskInstanceKey;
      if (TavError err = PromoteDiskLro::CleanupPromote(params)) {
         return err.Comment("On cleaning up promoted disk");
      }
   }
   return TavError::NONE;
}

} // namespace

std::mutex& PromotionLock(const Tav_UUID& groupId)
{
   static std::mutex mapLock;
   static auto* locks = new std::map<std::string, std::unique_ptr<std::mutex>>;
   std::lock_guard<std::mutex> g(mapLock);
   std::unique_ptr<std::mutex>& slot = (*locks)[::ToString(groupId)];
   if (!slot) {
      slot = std::make_unique<std::mutex>();
   }
   return *slot;
}

TavError NamedInstances(DistDb& db, const Tav_UUID& groupId, std::set<int64_t>& keys)
{
   std::vector<DbDiskInfo> disks;
   if (TavError err = db.GetAllDisksForGroup(groupId, disks)) {
      return err;
   }
   for (const DbDiskInfo& disk : disks) {
      std::vector<DbDiskInstance> instances;
      if (TavError err = db.GetDiskInstancesForDisk(disk, instances)) {
         return err;
      }
      for (const DbDiskInstance& di : instances) {
         if (di.promotedName && !di.groupInstanceKey.isNull) {
            keys.insert(di.groupInstanceKey.value);
         }
      }
   }
   return TavError::NONE;
}

TavError TestImageIntact(DistDb& db, const GroupInstanceInfo& info, bool& intact)
{
   intact = false;
   DbGroupImage row;
   TavError err = db.GetGroupImage(info.instance.groupInstanceKey, row);
   if (err.IsTavCode(TavErrorCode::DbObjectNotFound)) {
      return TavError::NONE;
   }
   if (err) {
      return err;
   }
   if (!row.isTestBubble || row.isReapable) {
      return TavError::NONE;
   }
   const Path dir(row.dsPath, row.relPath);
   for (const DbDiskInfo& disk : info.disks) {
      if (!Exists(dir.Join(ImageMgmt::ImageDiskName(disk.diskID)))) {
         return TavError::NONE;
      }
   }
   intact = true;
   return TavError::NONE;
}

TavError Settle(const Kernix::Ref<GroupState>& state, bool insidePromotion, bool* unmarked)
{
   if (unmarked) {
      *unmarked = false;
   }
   const Tav_UUID& groupId = state->GetGroupId();
   const std::string gid = ::ToString(groupId);
   std::lock_guard<std::mutex> settling(PromotionLock(groupId));
   if (!insidePromotion && state->GetPromoteLro()) {
      return TavError::NONE;
   }
   DistDb db;
   if (TavError err = DistDb::Route(db, groupId)) {
      return err;
   }
   std::set<int64_t> named;
   if (TavError err = NamedInstances(db, groupId, named)) {
      return err;
   }
   if (named.empty()) {
      return TavError::NONE;
   }
   std::vector<DbGroupInstance> rows;
   if (TavError err = db.GetGroupInstances(groupId, DbInstanceFilter(), rows)) {
      return err;
   }
   const bool promotedExists =
      std::any_of(rows.begin(), rows.end(), [](const DbGroupInstance& r) { return r.isPromoted; });
   // The promoted instance and those behind it keep theirs.
   for (const DbGroupInstance& row : rows) {
      if (row.isPromoted) {
         break;
      }
      if (row.groupInstanceKey.isNull || named.count(row.groupInstanceKey.value) == 0) {
         continue;
      }
      GroupInstanceInfo info;
      if (TavError err = GetGroupInfoForInstance(groupId, row.groupInstanceKey, info)) {
         return err.Comment("On loading instance info");
      }
      bool past = false;
      if (TavError err = PastItsImage(db, info, past)) {
         return err.Comment("On loading instance info");
      }
      if (!past) {
         Log(TavLogger::MiscLog(), Logger::LEVEL_INFO, "Undoing the unfinished promotion of instance %1 for group %2",
             row.instanceLabel, gid);
         if (TavError err = Undo(info)) {
            return err;
         }
         continue;
      }
      if (promotedExists) {
         // Marking it would make two promoted instances; its named disks
         // keep it pinned, and a cancellation of the promoted one comes
         // back to it.
         Log(TavLogger::MiscLog(), Logger::LEVEL_WARNING,
             "Instance %1 of group %2 holds the test run's writes in its promoted disks while another instance is "
             "promoted; it stays as it is",
             row.instanceLabel, gid);
         continue;
      }
      Log(TavLogger::MiscLog(), Logger::LEVEL_INFO, "Finalizing promoted image %1 for group %2 after it was cut short.",
          row.instanceLabel, gid);
      if (TavError err = db.MarkInstancePromoted(row.groupInstanceKey, true)) {
         if (unmarked) {
            *unmarked = true;
         }
         return err.Comment("On marking instance promoted");
      }
      break;
   }
   return TavError::NONE;
}

} // namespace TavServer::PromotionSettle

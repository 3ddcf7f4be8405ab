#include "server/image/PromotionSettle.h"

#include <sys/stat.h>

#include <cerrno>

#include <algorithm>
#include <string>

#include "platform/kernix/Logger.h"
#include "platform/kernix/Sync.h"
#include "server/image/ImageMgmt.h"
#include "server/image/PromoteDiskLro.h"
#include "server/lro/DiskPrune.h"
#include "server/storage/GroupState.h"
#include "shared/TavErrorCode.h"
#include "shared/TavLogger.h"

namespace TavServer::PromotionSettle {

namespace {

using Logger = Kernix::Service::Logger;

bool IsFolder(const Path& p)
{
   struct stat st {};
   return ::stat(p.FullPath().c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// How far a promotion of the instance got: kYes once it is past its disk
// promotions (every disk instance names its promoted disk, each promoted
// disk is there, and the test image's row says its removal began, which
// the promotion does only once every copy ended, or its disks are known to
// be gone), kNo while the test image holds the test run's writes or a
// promoted disk is known never to have been made, kUnknown while a file it
// turns on cannot be seen.
enum class Past { kNo, kYes, kUnknown };

TavError PastItsImage(DistDb& db, const GroupInstanceInfo& info, Past& past)
{
   past = Past::kNo;
   if (info.diskInstances.empty() || info.diskInstances.size() != info.disks.size()) {
      return TavError::NONE;
   }
   bool unseen = false;
   for (size_t i = 0; i < info.diskInstances.size(); ++i) {
      if (!info.diskInstances[i].promotedName) {
         return TavError::NONE;
      }
      const Seen promoted = FileSeen(DiskPrune::PromotedDiskName(info.disks[i], info.diskInstances[i]), info);
      if (promoted == Seen::kGone) {
         return TavError::NONE;
      }
      unseen = unseen || promoted == Seen::kUnknown;
   }
   Seen image = Seen::kUnknown;
   if (TavError err = TestImageState(db, info, image)) {
      return err;
   }
   if (unseen || image == Seen::kUnknown) {
      past = Past::kUnknown;
   } else {
      past = image == Seen::kThere ? Past::kNo : Past::kYes;
   }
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

TavError NamedInstances(DistDb& db, const Tav_UUID& groupId, std::set<int64_t>& keys)
{
   // Only the named disk instances are read: a group with none costs one
   // query.
   std::vector<DbDiskInstance> named;
   if (TavError err = db.GetPromotedDiskInstances(named)) {
      return err;
   }
   if (named.empty()) {
      return TavError::NONE;
   }
   std::vector<DbDiskInfo> disks;
   if (TavError err = db.GetAllDisksForGroup(groupId, disks)) {
      return err;
   }
   std::set<std::string> ofGroup;
   for (const DbDiskInfo& disk : disks) {
      ofGroup.insert(::ToString(disk.diskID));
   }
   for (const DbDiskInstance& di : named) {
      if (!di.groupInstanceKey.isNull && ofGroup.count(::ToString(di.diskID)) != 0) {
         keys.insert(di.groupInstanceKey.value);
      }
   }
   return TavError::NONE;
}

Seen FileSeen(const Path& file, const GroupInstanceInfo& info)
{
   struct stat st {};
   if (::stat(file.FullPath().c_str(), &st) == 0) {
      return Seen::kThere;
   }
   if (errno != ENOENT) {
      return Seen::kUnknown;
   }
   if (IsFolder(file.Dirname())) {
      return Seen::kGone;
   }
   const std::string datastore = file.Datastore();
   std::vector<Path> folders;
   if (!info.group.configDirDsPath.empty()) {
      folders.emplace_back(info.group.configDirDsPath, info.group.configDirRelPath);
   }
   for (const DbDiskInfo& disk : info.disks) {
      folders.push_back(ImageMgmt::DiskDirectory(disk));
   }
   for (const Path& folder : folders) {
      if (folder.IsValid() && folder.Datastore() == datastore && IsFolder(folder)) {
         return Seen::kGone;
      }
   }
   return Seen::kUnknown;
}

TavError TestImageState(DistDb& db, const GroupInstanceInfo& info, Seen& state)
{
   state = Seen::kGone;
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
   bool unseen = false;
   for (const DbDiskInfo& disk : info.disks) {
      const Seen seen = FileSeen(dir.Join(ImageMgmt::ImageDiskName(disk.diskID)), info);
      if (seen == Seen::kGone) {
         return TavError::NONE;
      }
      unseen = unseen || seen == Seen::kUnknown;
   }
   state = unseen ? Seen::kUnknown : Seen::kThere;
   return TavError::NONE;
}

TavError TestImageIntact(DistDb& db, const GroupInstanceInfo& info, bool& intact)
{
   Seen state = Seen::kUnknown;
   TavError err = TestImageState(db, info, state);
   intact = !err && state == Seen::kThere;
   return err;
}

Settled Settle(const Kernix::Ref<GroupState>& state, bool insidePromotion)
{
   const Tav_UUID& groupId = state->GetGroupId();
   const std::string gid = ::ToString(groupId);
   Kernix::System::ScopedLock settling(state->PromotionLock());
   if (!insidePromotion && state->GetPromoteLro()) {
      return {};
   }
   DistDb db;
   if (TavError err = DistDb::Route(db, groupId)) {
      return {err};
   }
   std::set<int64_t> named;
   if (TavError err = NamedInstances(db, groupId, named)) {
      return {err};
   }
   if (named.empty()) {
      return {};
   }
   std::vector<DbGroupInstance> rows;
   if (TavError err = db.GetGroupInstances(groupId, DbInstanceFilter(), rows)) {
      return {err};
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
         return {err.Comment("On loading instance info")};
      }
      Past past = Past::kNo;
      if (TavError err = PastItsImage(db, info, past)) {
         return {err.Comment("On loading instance info")};
      }
      if (past == Past::kUnknown) {
         // Nothing is judged from a datastore that cannot be seen: the
         // instance stays named, and so pinned.
         Log(TavLogger::MiscLog(), Logger::LEVEL_WARNING,
             "The unfinished promotion of instance %1 of group %2 is left as it is: the files of its test image or "
             "its promoted disks cannot be seen",
             row.instanceLabel, gid);
         continue;
      }
      if (past == Past::kNo) {
         Log(TavLogger::MiscLog(), Logger::LEVEL_INFO, "Undoing the unfinished promotion of instance %1 for group %2",
             row.instanceLabel, gid);
         if (TavError err = Undo(info)) {
            return {err};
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
         return {err.Comment("On marking instance promoted"), true};
      }
      break;
   }
   return {};
}

} // namespace TavServer::PromotionSettle

// The deletion of a group image.

#include "platform/kernix/Logger.h"
#include "server/core/StatsEvents.h"
#include "server/db/DistDb.h"
#include "server/image/ImageMgmt.h"
#include "server/image/ImageMgmtOptions.h"
#include "server/image/ImageStorageServices.h"
#include "server/lro/PersistentCleanup.h"
#include "server/replica/GroupInstanceDataImpl.h"
#include "server/replica/ReplicaGroupImageImpl.h"
#include "shared/TavErrorCode.h"
#include "shared/TavLogger.h"
#include "shared/StressRegisterer.h"
#include "shared/TavMsgFmt.h"

namespace TavServer::ImageMgmt {

namespace {

using Logger = Kernix::Service::Logger;

constexpr int32_t kCopyOnWriteDisk = 4;

class CleanupEventScope {
public:
   CleanupEventScope(const Tav_UUID& groupId, const std::string& diskId)
      : _groupId(groupId),
        _diskId(diskId)
   {
      Post("testCleanupStart");
   }
   ~CleanupEventScope() { Post("testCleanupComplete"); }
   CleanupEventScope(const CleanupEventScope&) = delete;
   CleanupEventScope& operator=(const CleanupEventScope&) = delete;

private:
   void Post(const char* id)
   {
      StatsEvent ev;
      ev.Add("eventID", std::string(id));
      ev.Add("groupID", ::ToString(_groupId));
      ev.Add("diskID", _diskId);
      StatsEvents::Post(ev);
   }
   Tav_UUID _groupId;
   std::string _diskId;
};

TavError FindDisk(const GroupInstanceInfo& info, const std::string& diskId, size_t& out)
{
   for (size_t i = 0; i < info.disks.size() && i < info.diskInstances.size(); ++i) {
      if (::ToString(info.disks[i].diskID) == diskId) {
         out = i;
         return TavError::NONE;
      }
   }
   return TavError::NewTav(TavErrorCode::InvalidGroupImage)
      .Comment("Image disk %1 is not a disk of the image's instance", diskId);
}

// A copy-on-write failover disk holds the image's writes above the previous
// instance: they are reverted and combined back before the disk goes.
TavError DeleteCowFailoverDisk(DistDb& db, const Tav_UUID& groupId, const DbDiskInfo& disk,
                               const DbDiskInstance& instance, const Path& imageDisk, const Progress& progress,
                               int& done, int total)
{
   if (!instance.parentInstanceKey.Valid()) {
      return TavError::NewTav(TavErrorCode::FileNotFound)
         .Comment("Disk instance %1 of disk %2 has no parent instance", instance.diskInstanceKey.ToSql(),
                  TavMsgFmt(disk.diskID));
   }
   DbDiskInstance parent;
   if (TavError err = db.GetDiskInstance(instance.parentInstanceKey, parent))
      return err;
   const Path base = DiskInstancePath(DiskDirectory(disk), parent);
   TavError err = ImageStorageServices::RevertChildDisk(imageDisk, base, ScaleProgress(progress, done, total));
   ++done;
   if (err.IsTavCode(TavErrorCode::FileNotFound)) {
      err.Ignored(TavLogger::MainLog(), Logger::LEVEL_INFO);
   } else if (err) {
      return err.Comment("Can't revert image disk %1 to currentInstance disk %2", imageDisk.BracketPath(),
                         base.BracketPath());
   } else {
      err = ImageStorageServices::CombineDisksSync(imageDisk, base, ScaleProgress(progress, done, total));
      ++done;
      if (err)
         return err.Comment("Can't consolidate image disk %1 to currentInstance disk %2", imageDisk.BracketPath(),
                            base.BracketPath());
   }
   PersistentCleanup::AddDiskCleanup(groupId, imageDisk, static_cast<uint32_t>(disk.diskType), disk.useNativeSnapshots,
                                     std::nullopt);
   return TavError::NONE;
}

} // namespace

TavError DeleteImage(ReplicaGroupImageImpl& image, ImageDeleteMode mode,
                     const ReplicaGroupImageImpl::Progress& progress)
{
   const Tav_UUID& groupId = image.GetGroupState()->GetGroupId();
   const DbKey key = image.GetInstanceKey();
   DistDb db;
   if (TavError err = db.Route(groupId))
      return err;
   DbGroupImage row;
   if (TavError err = db.GetGroupImage(key, row))
      return err.Comment("Reading the image row of instance %1", key.ToSql());
   GroupInstanceInfo info;
   if (TavError err = GetGroupInfoForInstance(groupId, key, info))
      return err.Comment("Can't get instance for the image instance %1", key.ToSql());
   Kernix::Ref<Tav::Replica::VirtualMachineImage> vm = image.GetVmImage();
   const Path imageDir = Path::FromLocation(vm->virtualMachineIdent->location.get());

   // A reapable row is reverted with all its files at the next load, which
   // a detach must never lead to: its files are the caller's from now on.
   // Nothing goes before the row says so: a row that still reads complete
   // over files already doomed would be taken for an image that holds its
   // data (a promotion would then undo the only other copy of a test run).
   if (mode != ImageDeleteMode::KEEP_FILES) {
      TavError err = db.SetImageReapable(key, true);
      if (err && !row.isReapable)
         return err.Comment("Marking the image of instance %1 for removal", key.ToSql());
      err.Ignored(TavLogger::MainLog(), Logger::LEVEL_INFO);
   }

   if (mode == ImageDeleteMode::KEEP_FILES) {
      Kernix::Service::Log(TavLogger::ImageLog(), Logger::LEVEL_INFO,
                           "Skipping cleanup of files/disks for image instance %1", key.ToSql());
   } else if (image.IsTestBubble()) {
      // The folder (and the configuration files in it) is recorded before
      // any disk goes: a disk cleanup that fails defers the folder's, and a
      // crash then would leave the folder to no row and no cleanup.
      const std::string folderBatch = "testImageFolder_" + key.ToSql();
      if (mode == ImageDeleteMode::DELETE_ALL)
         PersistentCleanup::AddCleanup(groupId, CleanupType::Directory, imageDir, Path(), 0, false, folderBatch, true,
                                       std::nullopt);
      for (const auto& diskImage : vm->disks->items) {
         size_t at = 0;
         if (TavError err = FindDisk(info, diskImage->diskIdent->id, at))
            return err;
         CleanupEventScope events(groupId, diskImage->diskIdent->id);
         Tav_DiskUUID diskId;
         if (TavError err = StringToDiskID(diskImage->diskIdent->id, diskId))
            return err;
         PersistentCleanup::AddDiskCleanup(groupId, Path::FromLocation(diskImage->diskIdent->location.get()),
                                           static_cast<uint32_t>(info.disks[at].diskType),
                                           info.disks[at].useNativeSnapshots, std::nullopt);
      }
      if (mode == ImageDeleteMode::DELETE_ALL)
         PersistentCleanup::RunCleanups(groupId, folderBatch);
      // The row still names the image, whose disks are already doomed.
      CrashIfHit(ImageMgmtOptions::crashDuringTestImageDelete);
   } else {
      for (const auto& file : vm->configFiles->items)
         PersistentCleanup::AddFileCleanup(groupId, imageDir.Join(file->baseFileName), "", false, false);
      const int total = static_cast<int>(2 * vm->disks->items.size());
      int done = 0;
      for (const auto& diskImage : vm->disks->items) {
         size_t at = 0;
         if (TavError err = FindDisk(info, diskImage->diskIdent->id, at))
            return err;
         const DbDiskInfo& disk = info.disks[at];
         const Path imageDisk = Path::FromLocation(diskImage->diskIdent->location.get());
         if ((disk.diskType & kCopyOnWriteDisk) == 0) {
            // Without surfaced snapshots the image disk is the replica's own.
            if (row.snapshotPITImages)
               PersistentCleanup::AddDiskCleanup(groupId, imageDisk, static_cast<uint32_t>(disk.diskType),
                                                 disk.useNativeSnapshots, std::nullopt);
            continue;
         }
         if (TavError err =
                DeleteCowFailoverDisk(db, groupId, disk, info.diskInstances[at], imageDisk, progress, done, total))
            return err;
      }
      if (image.IsOptimizeReprotect())
         PersistentCleanup::RunCleanups(groupId, PsfCleanupBatch(key));
   }

   if (TavError err = db.RemoveGroupImage(key)) {
      // A detached image whose row stays would be attached again at the
      // next load: the detach did not happen.
      if (mode == ImageDeleteMode::KEEP_FILES)
         return err.Comment("Removing the image row of instance %1", key.ToSql());
      err.Ignored(TavLogger::MainLog(), Logger::LEVEL_INFO);
   }
   ImageStorageServices::RemoveConfiguredDatastore(imageDir.Datastore());
   return TavError::NONE;
}

} // namespace TavServer::ImageMgmt

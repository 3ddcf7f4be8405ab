// The image disk of each replicated disk of a group image.

#include "platform/kernix/Logger.h"
#include "server/core/StatsEvents.h"
#include "server/image/ImageMgmt.h"
#include "server/image/ImageStorageServices.h"
#include "server/image/PsfProcessor.h"
#include "server/lro/DiskPrune.h"
#include "server/lro/PersistentCleanup.h"
#include "shared/TavLogger.h"
#include "shared/TavMsgFmt.h"

namespace TavServer::ImageMgmt {

namespace {

using Logger = Kernix::Service::Logger;

// A bit within diskType, to be tested with a mask: 6 (binary 110) has it, 3 (binary 011) does not.
constexpr int32_t kCopyOnWriteDisk = 4;

void PostDiskEvent(const char* id, const Tav_UUID& groupId, const Tav_DiskUUID& diskId)
{
   StatsEvent ev;
   ev.Add("eventID", std::string(id));
   ev.Add("groupID", ::ToString(groupId));
   ev.Add("diskID", ::ToString(diskId));
   StatsEvents::Post(ev);
}

// Posts the completion event of a started disk however its work ends.
class DiskEventScope {
public:
   DiskEventScope(bool testBubble, const Tav_UUID& groupId, const Tav_DiskUUID& diskId)
      : _testBubble(testBubble),
        _groupId(groupId),
        _diskId(diskId)
   {
      PostDiskEvent(_testBubble ? "testFailoverStart" : "failoverStart", _groupId, _diskId);
   }
   // Also runs when the loop in CreateDiskImages leaves a disk through continue, so "complete"
   // means the work ended, not that it succeeded.
   ~DiskEventScope() { PostDiskEvent(_testBubble ? "testFailoverComplete" : "failoverComplete", _groupId, _diskId); }
   DiskEventScope(const DiskEventScope&) = delete;
   DiskEventScope& operator=(const DiskEventScope&) = delete;

private:
   bool _testBubble;
   Tav_UUID _groupId;
   Tav_DiskUUID _diskId;
};

// The disk instance this one was made on top of.
TavError ParentInstanceOf(const Tav_UUID& groupId, const DbDiskInstance& instance, DbDiskInstance& out)
{
   // Uses its own database handle, routed by group id, because CreateDiskImages is not given one.
   DistDb db;
   if (TavError err = db.Route(groupId))
      return err;
   // An instance without a parent is an error here: the redo log would have nothing to sit on.
   if (!instance.parentInstanceKey.Valid()) {
      return TavError::NewTav(TavErrorCode::FileNotFound)
         .Comment("Disk instance %1 of disk %2 has no parent instance", instance.diskInstanceKey.ToSql(),
                  TavMsgFmt(instance.diskID));
   }
   return db.GetDiskInstance(instance.parentInstanceKey, out);
}

// The failover image of a copy-on-write disk: a redo log on the previous
// instance, reverted to the instance's own content (or to its promoted
// disk), so that writes to the image never reach the replica chain.
TavError MakeCowFailoverDisk(const Tav_UUID& groupId, const DbDiskInfo& disk, const DbDiskInstance& instance,
                             const Path& diskDir, const Path& target, const Path& image, TavErrorSet& errors)
{
   DbDiskInstance parent;
   if (TavError err = ParentInstanceOf(groupId, instance, parent))
      return err;
   // The parent's file is looked up in the directory of the disk itself, so the whole chain is
   // expected to live there.
   const Path base = DiskInstancePath(diskDir, parent);
   // The redo log hangs off the parent, not off the instance, and so starts with the parent's
   // content. The revert below is what brings it to the instance's state; without that step the
   // image would show older data.
   if (TavError err = ImageStorageServices::CreateChildDisk(groupId, image, base, disk.diskType, true))
      return err.Comment("Creating redo log %1 (off parent %2)", image.BracketPath(), base.BracketPath());
   // A promoted instance has its content in the promoted disk, so the revert goes there and not to
   // target.
   const Path revertTo = instance.promotedName ? DiskPrune::PromotedDiskName(disk, instance) : target;
   if (TavError err = ImageStorageServices::RevertChildDisk(image, revertTo, {})) {
      // The image disk is still reported: the caller fails the whole image.
      errors.Append(err.Comment("Reverting child %1 (to parent %2)", image.BracketPath(), revertTo.BracketPath()));
   }
   return TavError::NONE;
}

// Writes one file for each mapping whose source is this disk, and nothing when none matches.
// Failures are logged and not returned, so the caller lists the disk either way.
void WritePsfFiles(const Tav_UUID& groupId, const DbDiskInfo& disk, const Path& instanceDisk, const Path& imageDir,
                   const Tav::Replica::DormantRepSpec& dormant, const std::string& batch)
{
   if (!dormant.diskMappings)
      return;
   const std::string diskId = ::ToString(disk.diskID);
   for (const auto& mapping : dormant.diskMappings->items) {
      if (!mapping || mapping->sourceId != diskId)
         continue;
      Tav_DiskUUID destination;
      TavError err = StringToDiskID(mapping->destinationId, destination);
      if (!err) {
         const Path file = imageDir.Join(PsfFileName(destination));
         err = PersistentCleanup::CheckPending(file);
         if (!err) {
            // Recorded before the file is created, so that a file left half written by a failed
            // create is already known to the cleanup.
            PersistentCleanup::AddFileCleanup(groupId, file, batch, false, false);
            // The file is named after and describes the destination disk, so the id is swapped in
            // a copy; the other properties and the instance path stay those of the source disk.
            DbDiskInfo mapped = disk;
            mapped.diskID = destination;
            PsfProcessor processor(mapped, instanceDisk);
            err = processor.CreatePsfFile(file);
         }
      }
      if (err) {
         // Without the file the reprotect falls back to a full sync; the
         // image itself is still good.
         Kernix::Service::Log(TavLogger::ImageLog(), Logger::LEVEL_ERROR,
                              "ImageMgmt: FullSync will be triggered. Cleanup.");
         err.PrintMessages(TavLogger::ImageLog(), Logger::LEVEL_ERROR);
         // The cleanup is asked for by batch, and CreateDiskImages uses one batch name for all
         // disks of the call, so the request is not limited to the file that failed.
         PersistentCleanup::RunCleanups(groupId, batch);
      }
   }
}

} // namespace

void CreateDiskImages(const Tav_UUID& groupId, const std::vector<DbDiskInstance>& diskInstances,
                      const std::vector<DbDiskInfo>& disks, const Path& imageDir, const DiskImageRequest& request,
                      Zulat::DataArray<Tav::Replica::DiskImage>& diskImages, TavErrorSet& errors)
{
   // Made when the first disk needs it and then reused. It comes from the first instance's group
   // key, so all disks of the image share one batch.
   std::optional<std::string> psfBatch;
   // The two vectors are parallel: disks[i] must describe diskInstances[i]. If their lengths
   // differ, the surplus entries are ignored.
   for (size_t i = 0; i < diskInstances.size() && i < disks.size(); ++i) {
      const DbDiskInstance& instance = diskInstances[i];
      const DbDiskInfo& disk = disks[i];
      // Declared ahead of all checks, so each way out of this round posts the completion event.
      DiskEventScope events(request.isTestBubble, groupId, disk.diskID);

      const Path diskDir = DiskDirectory(disk);
      const Path instanceDisk = DiskInstancePath(diskDir, instance);
      const bool cow = (disk.diskType & kCopyOnWriteDisk) != 0;
      // A test bubble or a snapshot image never uses the instance disk directly. Otherwise a plain
      // disk does, and a copy-on-write disk only with forceInPlace. For example, a failover of a
      // copy-on-write disk without forceInPlace gives false and gets a redo log of its own.
      const bool inPlace = !request.isTestBubble && !request.snapshotPITImages && (!cow || request.forceInPlace);
      Path imageDisk = instanceDisk;
      if (inPlace) {
         if (!request.reattach) {
            if (TavError err = ImageStorageServices::CheckFileExists(instanceDisk)) {
               errors.Append(err.Comment("Image disk path %1 is considered invalid.", instanceDisk.BracketPath()));
               continue;
            }
         }
      } else {
         // A test bubble keeps its disks in the image directory, other images beside the instance
         // disks. The name depends on the disk id alone, so a reattach arrives at the path used
         // when the image was made.
         imageDisk = (request.isTestBubble ? imageDir : diskDir).Join(ImageDiskName(disk.diskID));
         if (!imageDisk.IsValid()) {
            TavError err = imageDisk.GetError();
            errors.Append(err.Comment("Created invalid path for destination disk: %1", imageDisk.FullPath()));
            continue;
         }
         if (!instanceDisk.IsValid()) {
            TavError err = instanceDisk.GetError();
            errors.Append(err.Comment("Read invalid path from database for disk: %1", instanceDisk.FullPath()));
            continue;
         }
         if (!request.reattach) {
            if (TavError err = PersistentCleanup::CheckPending(imageDisk)) {
               errors.Append(err.Comment("Pending cleanup of disk %1", imageDisk.BracketPath()));
               continue;
            }
            // Test bubbles and plain disks get a child of the instance disk, or a full copy when
            // fullClone is set. A copy-on-write disk outside a test bubble goes through
            // MakeCowFailoverDisk, where fullClone plays no part.
            if (request.isTestBubble || !cow) {
               TavError err =
                  request.fullClone
                     ? ImageStorageServices::CopyVirtualDisk(instanceDisk, imageDisk)
                     : ImageStorageServices::CreateChildDisk(groupId, imageDisk, instanceDisk, disk.diskType, cow);
               if (err) {
                  errors.Append(err.Comment("Creating %1 %2 (off parent %3)",
                                            request.fullClone ? "full clone" : "redo log", imageDisk.BracketPath(),
                                            instanceDisk.BracketPath()));
                  continue;
               }
            } else if (TavError err =
                          MakeCowFailoverDisk(groupId, disk, instance, diskDir, instanceDisk, imageDisk, errors)) {
               // Only a failed parent lookup or redo log creation arrives here and drops the disk.
               // A failed revert is already in errors and the disk is still listed.
               errors.Append(err);
               continue;
            }
         }
      }

      // A reattached disk gets here without its storage having been checked or touched; just its
      // path is computed.
      Kernix::Ref<Tav::Replica::DiskImage> image(new Tav::Replica::DiskImage());
      image->diskIdent = MakeIdentSpec(::ToString(disk.diskID), imageDisk.ToLocation().get());
      image->useNativeSnapshots = disk.useNativeSnapshots;

      if (request.dormant && !request.isTestBubble) {
         if (!psfBatch)
            psfBatch = PsfCleanupBatch(diskInstances.front().groupInstanceKey);
         WritePsfFiles(groupId, disk, instanceDisk, imageDir, *request.dormant, *psfBatch);
      }
      diskImages.items.emplace_back(image);
   }
}

} // namespace TavServer::ImageMgmt

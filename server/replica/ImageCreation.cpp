// The creation of a group image from one completed instance.

#include "platform/kernix/Logger.h"
#include "platform/kernix/Stress.h"
#include "server/core/RetryHelper.h"
#include "server/db/DistDb.h"
#include "server/image/ImageConfigFiles.h"
#include "server/image/ImageMgmt.h"
#include "server/image/ImageMgmtOptions.h"
#include "server/image/ImageStorageServices.h"
#include "server/image/InstanceMgmt.h"
#include "server/lro/PersistentCleanup.h"
#include "server/replica/GroupInstanceDataImpl.h"
#include "server/replica/ReplicaGroupImageImpl.h"
#include "server/storage/MoCallContext.h"
#include "shared/TavErrorCode.h"
#include "shared/TavLogger.h"
#include "shared/TavMsgFmt.h"

namespace TavServer::ImageMgmt {

namespace {

using Logger = Kernix::Service::Logger;

// Used as a mask on diskType, not compared as a whole: types 4, 5 and 6 match, 3 does not.
constexpr int32_t kCopyOnWriteDisk = 4;
// CreateImageInt gives a fail-over image this retry class and a test bubble kRetryDefault.
constexpr int kRetryCritical = 1;
constexpr int kRetryDefault = 0;

// Everything up to the first row: refusals and reads change nothing.
TavError CheckAndRead(const Kernix::Ref<GroupState>& groupState, const CreateImageParams& params,
                      bool& snapshotPITImages, GroupInstanceInfo& info)
{
   // Both snapshotPITImages and info are results for CreateImageInt: the flag may come back
   // lowered, and info supplies the disks and configuration files of every later step.
   const Tav_UUID& groupId = groupState->GetGroupId();
   // Tested against the flag as requested, before the loop below can lower it, so a full clone
   // with snapshots is refused even where the snapshots would have been dropped.
   if (params.fullClone && snapshotPITImages)
      return TavError::NewTav(TavErrorCode::SnapshotsNotSupported);
   if (TavError err = GetGroupInfoForInstance(groupId, params.instanceKey, info))
      return err;
   if (snapshotPITImages && params.isTestBubble) {
      // One copy-on-write disk turns snapshots off for the whole image. The loop runs on so that
      // each such disk gets its own warning: disk types 1, 4 and 6 give two warnings and one
      // lowered flag. A fail-over image skips this check and keeps its flag.
      for (const DbDiskInfo& disk : info.disks) {
         if ((disk.diskType & kCopyOnWriteDisk) == 0)
            continue;
         Kernix::Service::Log(
            TavLogger::ImageLog(), Logger::LEVEL_WARNING,
            "Can't surface instances as snapshots for group %1 because disk %2 is using copy-on-write snapshots",
            TavMsgFmt(groupId), TavMsgFmt(disk.diskID));
         snapshotPITImages = false;
      }
   }
   // Reads the flag again, so the lookup is skipped once a copy-on-write disk has turned snapshots
   // off. A base disk found here only leads to a warning and the flag stays set; a failed lookup
   // does end the creation.
   if (snapshotPITImages) {
      bool hasBaseDisk = false;
      if (TavError err = InstanceMgmt::LookupInstances(groupId, hasBaseDisk))
         return err.Comment("Checking for instance with base disk backing");
      if (hasBaseDisk)
         Kernix::Service::Log(
            TavLogger::ImageLog(), Logger::LEVEL_WARNING,
            "Can't surface group (%1)'s instances before the newest base-disk-backed group instance as snapshots",
            TavMsgFmt(groupId));
   }
   // Refused here, ahead of AddImageRow, so there is no row, directory or datastore reference to
   // undo.
   if (info.configFiles.empty()) {
      Kernix::Service::Log(TavLogger::ImageLog(), Logger::LEVEL_ERROR, "No files for instance %1 in CreateImageInt!",
                           params.instanceKey.ToSql());
      return TavError::New().Comment("No files for instance %1", params.instanceKey.ToSql());
   }
   return TavError::NONE;
}

// The row, written reapable, and a test bubble's own directory. On failure
// nothing of it is left and the datastore reference is released.
TavError AddImageRow(DistDb& db, const Tav_UUID& groupId, const CreateImageParams& params, bool snapshotPITImages)
{
   // The reference is taken before the row exists. After a success it stays for the life of the
   // image, and DeleteImage releases it.
   const std::string datastore = params.imageDir.Datastore();
   ImageStorageServices::AddConfiguredDatastore(datastore);
   TavError err = db.AddGroupImage(groupId, params.instanceKey, params.imageDir, snapshotPITImages, params.disableNICs,
                                   params.keepOnlyReplicatedDisks, static_cast<bool>(params.dormant));
   // A fail-over image stops at the row. For a test bubble, CheckPending comes before the
   // directory is made, so an error from it leaves the file system untouched.
   if (!err && params.isTestBubble) {
      err = PersistentCleanup::CheckPending(params.imageDir);
      if (!err)
         err = ImageStorageServices::MakeNewDirectory(params.imageDir, false);
      if (!err)
         err = db.MarkImageTestBubble(params.instanceKey);
      if (err) {
         err.Comment("For test-bubble image of %1", TavMsgFmt(groupId));
         // A failed removal is only logged, so err still carries the cause that the caller needs
         // to see.
         db.RemoveGroupImage(params.instanceKey).Ignored(TavLogger::MainLog(), Logger::LEVEL_INFO);
      }
   }
   if (err)
      ImageStorageServices::RemoveConfiguredDatastore(datastore);
   return err;
}

} // namespace

// Works in three stages: checks that change nothing, a row written reapable, then the files, after
// which the row is cleared of that mark. A failure in the first two stages returns with nothing to
// revert; one in the third is undone through the image object. The image is non-null only on
// success.
TavError CreateImageInt(const Kernix::Ref<GroupState>& groupState, const CreateImageParams& params,
                        Kernix::Ref<ReplicaGroupImageImpl>& image)
{
   image = nullptr;
   const Tav_UUID& groupId = groupState->GetGroupId();
   GroupOpLogContext ctx(groupId);
   RetryClassObj retry(params.isTestBubble ? kRetryDefault : kRetryCritical);
   const char* kind = params.isTestBubble ? "test-bubble" : "fail-over";
   // The callback is optional. It receives 5, 25, 75 and 95, and nothing at all when the checks or
   // the row fail.
   auto report = [&](int percent) {
      if (params.progress)
         params.progress(percent);
   };

   if (params.isTestBubble && params.dormant) {
      return TavError::NewTav(TavErrorCode::ImageTypeMismatch)
         .Comment("Creating testbubble image with optimized reprotect");
   }
   if (groupState->IsDestroying())
      return TavError::New().Comment("Group is being destroyed, no image can be created.");
   Kernix::Service::Log(TavLogger::ImageLog(), Logger::LEVEL_INFO,
                        "Creating %1 image from group %2, instance %3, in %4", params.fullClone ? "full clone" : "",
                        TavMsgFmt(groupId), params.instanceKey.ToSql(), params.imageDir.BracketPath());

   // CheckAndRead may lower this copy. Everything below must use it instead of
   // params.snapshotPITImages, or the row, disks, configuration and image object would disagree.
   bool snapshotPITImages = params.snapshotPITImages;
   GroupInstanceInfo info;
   DistDb db;
   TavError err = CheckAndRead(groupState, params, snapshotPITImages, info);
   // The checks come first and the row last; AddImageRow works through the connection that Route
   // sets up for this group.
   if (!err)
      err = db.Route(groupId);
   if (!err)
      err = AddImageRow(db, groupId, params, snapshotPITImages);

   if (!err) {
      // From here the row exists, so errors are collected instead of returned: an early return
      // would skip the undo at the end.
      TavErrorSet errors;
      report(5);
      Kernix::Ref<Zulat::DataArray<Tav::Replica::ConfigFileImage>> configFiles(
         new Zulat::DataArray<Tav::Replica::ConfigFileImage>());
      Kernix::Ref<Zulat::DataArray<Tav::Replica::DiskImage>> disks(new Zulat::DataArray<Tav::Replica::DiskImage>());
      DiskImageRequest diskRequest;
      diskRequest.isTestBubble = params.isTestBubble;
      diskRequest.snapshotPITImages = snapshotPITImages;
      diskRequest.fullClone = params.fullClone;
      diskRequest.dormant = params.dormant.get();
      // Must run before CopyConfigFiles, which takes the disks array filled here.
      CreateDiskImages(groupId, info.diskInstances, info.disks, params.imageDir, diskRequest, *disks, errors);
      report(25);

      ConfigCopyRequest copy;
      copy.rewrite.disableNICs = params.disableNICs;
      copy.rewrite.keepOnlyReplicatedDisks = params.keepOnlyReplicatedDisks;
      copy.rewrite.snapshotPITImages = snapshotPITImages;
      copy.rewrite.isTestBubble = params.isTestBubble;
      copy.rewrite.optimizeReprotect = static_cast<bool>(params.dormant);
      copy.dormant = params.dormant.get();
      copy.instanceKey = params.instanceKey;
      // Holds pointers into info, which therefore has to outlive the copy.
      QcfInstance qcf{&info.configFiles, &info.diskInstances};
      CopyConfigFiles(db, groupId, Path(info.group.configDirDsPath, info.group.configDirRelPath), qcf, params.imageDir,
                      copy, *disks, *configFiles, errors);
      report(75);
      errors.Append(SetBaseDiskGeometry(db, info.diskInstances));
      report(95);

      // A row left reapable makes the next load revert the image, so a
      // failed mark fails the creation of either kind now.
      TavError complete;
      if (Kernix::GetRandomStressOptionHit(ImageMgmtOptions::errorsImageCompletion)) {
         Kernix::Service::Log(TavLogger::ImageLog(), Logger::LEVEL_ERROR, "Stress-induced CompleteImage failure.");
         complete = TavError::New().Comment("Stress induced by stress.imageCompletion");
      } else if (errors.Empty()) {
         // Reached only if disks, configuration files and geometry all went through. With one
         // error in the set, the row stays reapable, so a crash before the undo still lets the
         // next load revert the image.
         complete = db.SetImageReapable(params.instanceKey, false);
      }
      errors.Append(complete);

      // Built even when errors were collected, because the undo below needs an image object to
      // revert.
      ReplicaGroupImageImpl::Params object;
      object.instanceData = params.instanceData;
      object.instance = info.instance;
      object.isTestBubble = params.isTestBubble;
      object.snapshotPITImages = snapshotPITImages;
      object.disableNICs = params.disableNICs;
      object.keepOnlyReplicatedDisks = params.keepOnlyReplicatedDisks;
      object.optimizeReprotect = static_cast<bool>(params.dormant);
      object.imageDir = params.imageDir;
      object.groupState = groupState;
      object.configFiles = configFiles;
      object.disks = disks;
      // A failed creation of the object deletes the image itself.
      errors.Append(ReplicaGroupImageImpl::Create(object, image));

      err = errors.SummaryError();
      if (err) {
         err.Comment("Creating image of instance of %1", TavMsgFmt(groupId));
         // Non-null here means the object was created but an earlier step or the mark failed. The
         // revert's own failure is only logged, so the caller gets the creation's error, and the
         // reference is dropped so no reverted image is handed out.
         if (image) {
            image->RevertOrDetach(ImageDeleteMode::DELETE_ALL, {})
               .Ignored(TavLogger::ImageLog(), Logger::LEVEL_WARNING);
            image = nullptr;
         }
      }
   }

   if (!err) {
      Kernix::Service::Log(TavLogger::ImageLog(), Logger::LEVEL_INFO, "Made %1 image %2", kind, image->ToString());
      return TavError::NONE;
   }
   // Failures of all three stages pass here, so each gets the image kind and the group added.
   return err.Comment("Creating %1 image of %2%3", kind, TavMsgFmt(groupId),
                      params.dormant ? " with optimized reprotect" : "");
}

} // namespace TavServer::ImageMgmt

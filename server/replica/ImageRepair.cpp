// Repair of a failover image before its commit: consolidation has merged
// instances into one another, so the image's disks and the disk paths in
// its configuration files are read again from the instance as it is now.
// The rest of the image's main configuration file, which its machine may
// have changed, is kept.
#include "platform/kernix/Logger.h"
#include "server/core/RetryHelper.h"
#include "server/db/DistDb.h"
#include "server/image/ImageConfigFiles.h"
#include "server/image/ImageMgmt.h"
#include "server/image/ImageStorageServices.h"
#include "server/image/InstanceMgmt.h"
#include "server/lro/DiskPrune.h"
#include "server/replica/ImageReattach.h"
#include "server/storage/MoCallContext.h"
#include "shared/TavLogger.h"
#include "shared/TavMsgFmt.h"

namespace TavServer::ImageMgmt {

namespace {

using Logger = Kernix::Service::Logger;

template <class... A>
void Log(int level, std::string_view fmt, const A&... args)
{
   Kernix::Service::Log(TavLogger::ImageLog(), level, fmt, args...);
}

// Each image disk onto its instance's disk file (or its promoted disk).
TavError ReparentImageDisks(const Zulat::DataArray<Tav::Replica::DiskImage>* images, const GroupInstanceInfo& info)
{
   // Without a disk list there is nothing to reparent, which counts as success.
   if (!images)
      return TavError::NONE;
   // The two lists are paired by index: entry i of diskInstances describes disk i. The shorter one
   // sets the bound, so with three disks and two instances only the first two are handled.
   for (size_t i = 0; i < info.disks.size() && i < info.diskInstances.size(); ++i) {
      const DbDiskInfo& disk = info.disks[i];
      const DbDiskInstance& instance = info.diskInstances[i];
      const std::string id = ::ToString(disk.diskID);
      for (const auto& image : images->items) {
         // Image disks are matched by the text form of the disk id, not by position, because the
         // image may hold fewer disks than the instance or have them in another order.
         if (!image || !image->diskIdent || image->diskIdent->id != id)
            continue;
         const Path child = Path::FromLocation(image->diskIdent->location.get());
         // A promoted instance keeps its data in the promoted disk, so that file has to be the
         // parent; otherwise it is the instance's own file in the disk's directory.
         const Path parent = instance.promotedName ? DiskPrune::PromotedDiskName(disk, instance)
                                                   : DiskInstancePath(DiskDirectory(disk), instance);
         Log(Logger::LEVEL_INFO, "Reparenting image disk %1", child.FullPath());
         // The first failure ends the walk, and disks reparented before it keep their new parent.
         if (TavError err = ImageStorageServices::ReparentDisk(child, parent))
            return err;
      }
   }
   return TavError::NONE;
}

} // namespace

TavError FixImage(const Kernix::Ref<GroupState>& groupState, const Kernix::Ref<GroupInstanceDataImpl>& instance,
                  ReplicaGroupImageImpl& image)
{
   const Tav_UUID& groupId = groupState->GetGroupId();
   GroupOpLogContext ctx(groupId);
   RetryClassObj retry(1);
   Kernix::Ref<Tav::Replica::VirtualMachineImage> vm = image.GetVmImage();
   const Path imageDir =
      vm && vm->virtualMachineIdent ? Path::FromLocation(vm->virtualMachineIdent->location.get()) : Path();
   // The directory comes from the image's own machine description, and everything below writes
   // into it or refers to it, so an unusable path ends the repair before the database is opened.
   if (!imageDir.IsValid())
      return imageDir.GetError().Comment("Image directory of %1", image.ToString());
   const DbKey key = instance ? instance->GetInstanceKey() : image.GetInstanceKey();
   Log(Logger::LEVEL_INFO, "Fixing image from group %1, instance %2, in %3", TavMsgFmt(groupId), key.ToSql(),
       imageDir.FullPath());

   DistDb db;
   if (TavError err = db.Route(groupId))
      return err;
   DbGroupInfo group;
   if (TavError err = db.GetGroupInfo(groupId, group))
      return err;
   GroupInstanceInfo info;
   if (TavError err = GetGroupInfoForInstance(groupId, key, info))
      return err;
   // Without configuration files there would be nothing to rewrite for the machine, so the repair
   // stops before any disk is touched.
   if (info.configFiles.empty()) {
      Log(Logger::LEVEL_ERROR, "No files for instance %1 in FixImage!", key.ToSql());
      return TavError::New().Comment("No files for instance %1", key.ToSql());
   }

   Kernix::Ref<Zulat::DataArray<Tav::Replica::ConfigFileImage>> configFiles(
      new Zulat::DataArray<Tav::Replica::ConfigFileImage>());
   Kernix::Ref<Zulat::DataArray<Tav::Replica::DiskImage>> disks(new Zulat::DataArray<Tav::Replica::DiskImage>());
   // Gathers the errors of the disk, configuration-file and geometry steps, which all run before
   // it is checked.
   TavErrorSet errors;
   // An ordinary image gets a fresh disk list built from the instance. One that surfaces snapshots
   // keeps the list it has, and at most the parents of its disks change.
   if (!image.IsSnapshotPITImages()) {
      DiskImageRequest request;
      request.forceInPlace = true;
      CreateDiskImages(groupId, info.diskInstances, info.disks, imageDir, request, *disks, errors);
   } else {
      DbKey oldest;
      TavError looked = InstanceMgmt::GetOldestInstanceKey(groupId, oldest);
      // Reparenting is needed only when the image's instance is the group's oldest. If the image
      // is of instance 3 and the oldest is 1, the branch is skipped and a lookup error is merely
      // logged; if 3 is the oldest itself, a lookup error stops the repair, because the parents
      // must not be rewritten on a doubtful answer.
      if (oldest == key) {
         if (looked)
            return looked.Comment("Before reparenting image disks");
         if (TavError err = ReparentImageDisks(vm->disks.get(), info))
            return err.Comment("On reparenting image disks");
      } else {
         looked.Ignored(TavLogger::ImageLog(), Logger::LEVEL_INFO);
      }
      // The image's disks hang off instances that stay: they are kept
      // whatever the instance, since an empty list would leave the
      // committed machine without disks.
      if (vm->disks)
         disks->items = vm->disks->items;
   }
   ConfigCopyRequest copy;
   copy.repair = true;
   copy.instanceKey = key;
   // The image's own settings are passed along so that the rewritten files follow the same choices
   // the image was made with.
   copy.rewrite.snapshotPITImages = image.IsSnapshotPITImages();
   copy.rewrite.disableNICs = image.DisableNICs();
   copy.rewrite.keepOnlyReplicatedDisks = image.KeepOnlyReplicatedDisks();
   copy.rewrite.optimizeReprotect = image.IsOptimizeReprotect();
   QcfInstance qcf{&info.configFiles, &info.diskInstances};
   // Receives the disk list settled above, so this call has to stay after both branches that fill
   // it.
   CopyConfigFiles(db, groupId, Path(group.configDirDsPath, group.configDirRelPath), qcf, imageDir, copy, *disks,
                   *configFiles, errors);
   // Runs even when an earlier step has recorded an error; its own error joins the others and is
   // reported in the same summary.
   if (TavError err = SetBaseDiskGeometry(db, info.diskInstances))
      errors.Append(err);
   if (TavError err = errors.SummaryError())
      return err;
   // Comes last because it is the point where the image object takes on the new disk list; each
   // earlier error returns with the old list still in place.
   if (TavError err = image.SetDisks(disks))
      return err;
   Log(Logger::LEVEL_INFO, "Done fixing image %1", image.GetMoId());
   return TavError::NONE;
}

} // namespace TavServer::ImageMgmt

// The prepare half of a commit to image, and the commit that runs both
// halves: the group's failover image is readied to become the protected
// machine's own. Every step is recorded in the group database first
// ("PreparingCTI", then "PreparedCTI"), so a prepare cut short is finished
// by the next one.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "platform/kernix/Logger.h"
#include "platform/kernix/StringUtil.h"
#include "platform/kernix/Stress.h"
#include "server/core/RetryHelper.h"
#include "server/core/TavWorkQueue.h"
#include "server/db/DistDb.h"
#include "server/image/ImageMgmt.h"
#include "server/image/ImageStorageServices.h"
#include "server/image/InstanceMgmt.h"
#include "server/lro/DiskPrune.h"
#include "server/lro/PersistentCleanup.h"
#include "server/lro/TavLro.h"
#include "server/replica/GroupImageCommit.h"
#include "server/replica/ImageReattach.h"
#include "server/replica/ReplicationGroupImplOptions.h"
#include "server/storage/FileSystemDisk.h"
#include "server/storage/MoCallContext.h"
#include "shared/TavErrorCode.h"
#include "shared/TavLogger.h"
#include "shared/TavMsgFmt.h"
#include "shared/TavUtil.h"

namespace TavServer {

namespace {

using Logger = Kernix::Service::Logger;

// This is a bit, not a whole value: CowFixup::Run tests diskType with &, so types 4, 5 and 6 take
// the fold-in path while 3 is passed over.
constexpr uint32_t kCopyOnWriteDisk = 4;
// Stored on a disk instance row only after its file has been deleted or found missing. The row
// itself stays in the table.
constexpr int32_t kPrunePhaseZombie = 3;

template <class... A>
void Log(int level, std::string_view fmt, const A&... args)
{
   Kernix::Service::Log(TavLogger::FailoverLog(), level, fmt, args...);
}

// The prepare half alone (scale 99) or the whole commit (scale 90): the
// finalize half reports the rest.
Kernix::Ref<TavLro> MakeCommitToImageLro(GroupRoleRef<GroupImageCommit> commit, Kernix::Ref<Zulat::MoRef> image,
                                         bool consolidateDisks, bool finalize)
{
   // The closure holds the image in a counted reference, because the operation may run after the
   // API call that received the raw pointer has returned.
   return new GroupRoleLro<GroupImageCommit>(
      finalize ? "CommitToImageLro" : "PrepareCommitToImageLro", std::move(commit),
      [image, consolidateDisks, finalize](GroupImageCommit& c, TavLro& op) {
         // The division truncates: 50 percent shows as 45 for the whole commit and as 49 (4950 /
         // 100) for the prepare alone. Input is clamped first, so 150 counts as 100 and shows as
         // 90 or 99, which leaves the range above 90 to the finalize half.
         const int scale = finalize ? 90 : 99;
         auto progress = [&op, scale](int percent) {
            op.SetProgress(static_cast<uint32_t>(std::clamp(percent, 0, 100) * scale / 100));
            return true;
         };
         GroupImageCommit::VmImages vms;
         TavError err = finalize ? c.CommitToImageInt(image.get(), consolidateDisks, progress, vms)
                                 : c.PrepareCommitToImageInt(image.get(), consolidateDisks, progress, vms);
         op.SetResult(err ? LroResult(err) : LroResult(Kernix::Ref<Zulat::Any>(vms.get()), TavError::NONE));
      });
}

} // namespace

GroupImageCommit::GroupImageCommit(GroupCore& core, GroupInstances& instances, GroupRemoval& removal)
   : _core(core),
     _instances(instances),
     _removal(removal)
{}

// Only wraps the work in an operation; CommitToImageInt does it. An unset consolidateDisks counts
// as false.
void GroupImageCommit::CommitToImage(Zulat::MoRef* image, const Kernix::Optional<bool>& consolidateDisks,
                                     Kernix::Ref<Zulat::MoRef>& result)
{
   GroupOpLogContext ctx(_core.GetGroupId());
   Kernix::Ref<TavLro> lro = MakeCommitToImageLro(_core.Keep(*this), image, consolidateDisks.GetValueOr(false), true);
   _core.StartConsolidationTask(*lro, Tav::Replica::TaskInfo::Operation::groupCommitToImage, "commitToImage", result);
}

void GroupImageCommit::PrepareCommitToImage(Zulat::MoRef* image, const Kernix::Optional<bool>& consolidateDisks,
                                            Kernix::Ref<Zulat::MoRef>& result)
{
   GroupOpLogContext ctx(_core.GetGroupId());
   Kernix::Ref<TavLro> lro = MakeCommitToImageLro(_core.Keep(*this), image, consolidateDisks.GetValueOr(false), false);
   _core.StartConsolidationTask(*lro, Tav::Replica::TaskInfo::Operation::groupPrepareCommitToImage,
                                "prepareCommitToImage", result);
}

// Hands out the machine list that the prepare half filled in. If finalizing then fails the list is
// dropped again, so a caller never gets both an error and machines.
TavError GroupImageCommit::CommitToImageInt(Zulat::MoRef* image, bool consolidateDisks, const ProgressFn& progress,
                                            VmImages& out)
{
   // The locks taken by the prepare half are locals of that method, so they are released before
   // finalizing starts. Other operations can get in between the two halves.
   if (TavError err = PrepareCommitToImageInt(image, consolidateDisks, progress, out))
      return err;
   TavError err = FinalizeCommitToImageInt(image);
   if (err)
      out = nullptr;
   return err;
}

// Deletes the file of one disk instance and then marks its row. It can be repeated: a run that
// stopped between the two steps finds the file missing the next time and goes on to the marking.
TavError GroupImageCommit::ZombifyDiskInstanceLocked(DistDb& db, const DbDiskInfo& disk, const DbDiskInstance& instance)
{
   // A row without a file name has nothing to delete, and its prune phase is left as it is.
   if (instance.basename.empty())
      return TavError::NONE;
   const Path path = ImageMgmt::DiskDirectory(disk).Join(instance.basename);
   if (!path.IsValid()) {
      return path.GetError().Comment("Invalid instance disk path. (DiskID): %1, (diskInstanceKey): %2",
                                     TavMsgFmt(disk.diskID), instance.diskInstanceKey.ToSql());
   }
   TavError err = ImageStorageServices::DeleteDisk(path, static_cast<int32_t>(disk.diskType));
   if (err && !err.IsTavCode(TavErrorCode::DiskNotFound))
      return err.Comment("Failed to remove disk on path: " + path.FullPath());
   Log(Logger::LEVEL_INFO, "Remove an instance disk: %1", path.FullPath());
   // Marking comes after the deletion, so a failed delete leaves the row unmarked. In the other
   // order a row could read as zombie while its file still took up space.
   if (TavError marked = db.SetDiskInstancePrunePhase(instance.diskInstanceKey, kPrunePhaseZombie)) {
      return marked.Comment("Failed to zombify disk in DiskInstance table: (DiskID): %1, (diskInstanceKey): %2",
                            TavMsgFmt(disk.diskID), instance.diskInstanceKey.ToSql());
   }
   return TavError::NONE;
}

// Chooses the instances to prune, out of a list ordered newest first. With D, C, B, A and an image
// of C, a consolidation without snapshot PITs gives B and A. Otherwise the search starts at C for
// the first instance with a base disk: if that is B, only A is given, and if there is none,
// nothing is.
TavError GroupImageCommit::GetInstancesToConsolidate(ReplicaGroupImageImpl& image, bool consolidateDisks,
                                                     std::vector<InstanceRef>& out)
{
   out.clear();
   std::vector<GroupCore::InstanceRef> list;
   {
      // The references are copied out so that the look-ups below run without the group's read
      // lock.
      GroupCore::ReadLocked group(_core);
      list = group.Instances();
   }
   const DbKey& key = image.GetInstanceKey();
   auto own = std::find_if(list.begin(), list.end(), [&](const InstanceRef& i) { return i->GetInstanceKey() == key; });
   // An image whose instance is no longer listed leaves nothing to consolidate, which is not an
   // error.
   if (own == list.end())
      return TavError::NONE;
   const bool pits = image.IsSnapshotPITImages();
   if (consolidateDisks && !pits) {
      out.assign(own + 1, list.end());
      return TavError::NONE;
   }
   const std::string gid = ::ToString(_core.GetGroupId());
   if (consolidateDisks) {
      Log(Logger::LEVEL_WARNING,
          "User requested snapshot PITs and consolidation at the same time for group %1. Skipping consolidation so "
          "that PITs are available.",
          gid);
   } else if (!pits) {
      bool hasBaseDisk = false;
      if (TavError err = InstanceMgmt::LookupInstances(_core.GetGroupId(), hasBaseDisk))
         return err.Comment("Checking for instance with base disk backing");
      Log(Logger::LEVEL_WARNING,
          "User requested no snapshot PITs and no consolidation at the same time for group %1. Skip consolidation.",
          gid);
   }
   // Instances older than one with a base disk of its own are not needed by
   // anything newer.
   for (auto it = own; it != list.end(); ++it) {
      GroupInstanceInfo info;
      if (TavError err = GetGroupInfoForInstance(_core.GetGroupId(), (*it)->GetInstanceKey(), info))
         return err;
      if (InstanceMgmt::HasBaseDisk(info.diskInstances)) {
         // The instance with the base disk is itself kept, hence it + 1. When it is the last of
         // the list the range is empty.
         out.assign(it + 1, list.end());
         break;
      }
   }
   return TavError::NONE;
}

namespace {

// Folds the failover image's copy-on-write children into the disks of the
// committed instance, after cutting every disk instance above it.
class CowFixup {
public:
   CowFixup(const GroupCore& core, GroupImageCommit& commit, DistDb& db, const DbKey& committed)
      : _core(core),
        _commit(commit),
        _db(db),
        _committed(committed),
        _gid(core.GetGroupId())
   {}

   TavError Run(ReplicaGroupImageImpl& image)
   {
      Kernix::Ref<Tav::Replica::VirtualMachineImage> vm = image.GetVmImage();
      GroupInstanceInfo info;
      if (TavError err = GetGroupInfoForInstance(_gid, _committed, info))
         return err;
      // The instance's disks, its disk instances and the image's disks are matched by position
      // alone. A disk that isn't copy-on-write is skipped but still counts, so with a plain disk
      // at 0 and a copy-on-write disk at 1 the image must have an entry at index 1.
      for (size_t i = 0; i < info.disks.size() && i < info.diskInstances.size(); ++i) {
         if ((info.disks[i].diskType & kCopyOnWriteDisk) == 0)
            continue;
         if (!vm || !vm->disks || i >= vm->disks->items.size() || !vm->disks->items[i] ||
             !vm->disks->items[i]->diskIdent) {
            return TavError::New().Comment("Image %1 has no disk for disk %2", image.ToString(),
                                           TavMsgFmt(info.disks[i].diskID));
         }
         const Path child = Path::FromLocation(vm->disks->items[i]->diskIdent->location.get());
         if (TavError err = Disk(info.disks[i], info.diskInstances[i], child))
            return err;
      }
      return TavError::NONE;
   }

private:
   // Folds one child in: newer instances are cut, the child is combined into the instance's disk,
   // and only then is the child disposed of. The early successful returns are for work that an
   // earlier, interrupted prepare already did.
   TavError Disk(const DbDiskInfo& listed, const DbDiskInstance& instance, const Path& child)
   {
      // Only the ID is used from the listed entry. The row read here supplies the
      // currentInstanceKey that CutAbove starts from, and the directory and type for the later
      // steps.
      DbDiskInfo disk;
      if (TavError err = _db.GetDiskInfo(listed.diskID, disk))
         return err;
      // This has to come before the combine, which changes the content of the committed instance's
      // disk, and the newer disks in the chain were built on the old content.
      if (TavError err = CutAbove(disk))
         return err;

      // The end of this method queues a child for cleanup only after its combine succeeded, so a
      // child found pending here has already been folded in.
      if (TavError err = PersistentCleanup::CheckPending(child)) {
         err.Comment("Cleanup in progress during fixup for group %1", TavMsgFmt(_gid))
            .Ignored(TavLogger::FailoverLog(), Logger::LEVEL_INFO);
         return TavError::NONE;
      }
      if (TavError err = ImageStorageServices::CheckFileExists(child)) {
         // A repeated prepare finds the child already folded in and gone. The
         // host names a missing file in words only, so the file itself is
         // asked as well.
         struct stat st;
         // errno is looked at only when stat has failed, and only ENOENT counts as missing. A
         // child that can't be reached for another reason, such as a denied permission, stops the
         // prepare with the host's error instead of passing for one already folded in.
         const bool missing = err.IsTavCode(TavErrorCode::DiskNotFound) || err.IsTavCode(TavErrorCode::FileNotFound) ||
                              (::stat(child.FullPath().c_str(), &st) != 0 && errno == ENOENT);
         if (!missing)
            return err;
         err.Ignored(TavLogger::FailoverLog(), Logger::LEVEL_INFO);
         return TavError::NONE;
      }
      const Path own = ImageMgmt::DiskDirectory(disk).Join(instance.basename);
      // With a promoted name the data moves in two steps: the child goes into the promoted disk
      // here, and FoldPromoted later puts that disk into the instance's own. Otherwise both names
      // are the same and one combine is enough.
      const Path target = instance.promotedName ? DiskPrune::PromotedDiskName(disk, instance) : own;
      if (child.FullPath() == own.FullPath() || child.FullPath() == target.FullPath()) {
         // An earlier run of this prepare already repaired the image onto
         // the instance disk: there is no child left to fold in, and the
         // disk must not be handed to a cleanup.
         return TavError::NONE;
      }
      Log(Logger::LEVEL_VERBOSE, "Consolidating image child disk %1 into instance disk %2", child.FullPath(),
          target.FullPath());
      // The child holds the only copy of what the machine wrote: it goes
      // only once it is folded in.
      if (TavError err = ImageStorageServices::CombineDisksSync(child, target, [](int) { return true; })) {
         if (err.IsTavCode(TavErrorCode::HostConnectError))
            err.Comment("Fail to consolidate the old image into the instance");
         return err;
      }

      // In an independent group the child is deleted at once, not queued, so a failure to delete
      // it fails the prepare. The descriptor entries go first, while there is still a descriptor
      // to edit.
      if (_core.IsIndependent()) {
         if (Kernix::GetRandomStressOptionHit(ReplicationGroupImplOptions::errorsFailToUnlinkDescriptor))
            return TavError::New().Comment("STRESS: Failed to unlink zimg descriptor");
         // The combine may have taken the child away with it.
         if (!PathExists(child.FullPath()))
            return TavError::NONE;
         if (TavError err = FileSystemDisk::RemoveDdbEntries(child, {"abandonedNativeParentUri"}))
            return err.Comment("On removing abandoned native parent uri");
         if (TavError err = FileSystemDisk::DeleteDisk(child, {}))
            return err.Comment("On removing disk of independent instance group");
         return TavError::NONE;
      }
      // Here the deletion is left to the cleanup queue, and the prepare doesn't wait for it.
      if (!instance.promotedName) {
         PersistentCleanup::AddDiskCleanup(_gid, child, static_cast<uint32_t>(disk.diskType), disk.useNativeSnapshots,
                                           std::nullopt);
         return TavError::NONE;
      }
      TavError err = FoldPromoted(disk, child, target, own);
      if (err)
         err.SetGroupID(_gid).SetDiskID(disk.diskID).Comment("On prepare commit to image");
      return err;
   }

   // Every disk instance newer than the committed one goes. The chain is
   // read whole first: one that does not reach the committed instance
   // deletes nothing.
   TavError CutAbove(const DbDiskInfo& disk)
   {
      // Walks from the disk's current instance towards its parents. With the chain D, C, B and B
      // committed, D and C are collected and B ends the walk. If the current instance is the
      // committed one, the list stays empty and nothing is deleted.
      std::vector<DbDiskInstance> above;
      bool reached = false;
      for (DbKey key = disk.currentInstanceKey; key.Valid();) {
         DbDiskInstance row;
         if (TavError err = _db.GetDiskInstance(key, row)) {
            return err.Comment("Read current disk instance from database. (DiskID): %1, (InstanceKey): %2",
                               TavMsgFmt(disk.diskID), key.ToSql());
         }
         // The comparison is by group instance, because the walk itself follows the keys of disk
         // instances, which are separate from the committed key.
         if (row.groupInstanceKey == _committed) {
            reached = true;
            break;
         }
         above.push_back(row);
         key = row.parentInstanceKey;
      }
      if (!reached) {
         return TavError::New().Comment("Disk %1 has no instance of the committed instance %2 in its chain",
                                        TavMsgFmt(disk.diskID), _committed.ToSql());
      }
      // Deletion runs newest first, so a failure half-way leaves no remaining disk without its
      // parent.
      for (const DbDiskInstance& row : above) {
         if (TavError err = _commit.ZombifyDiskInstanceLocked(_db, disk, row))
            return err.Comment("Zombify current disk instance.");
      }
      return TavError::NONE;
   }

   // A disk that a combine already took away counts as deleted.
   static TavError DeleteFolded(const Path& p, int32_t type)
   {
      TavError err = ImageStorageServices::DeleteDisk(p, type);
      if (err.IsTavCode(TavErrorCode::DiskNotFound))
         return TavError::NONE;
      return err ? err.Comment("On deleting image disk").SetPath(p) : err;
   }

   // Finishes a promoted disk, whose file already contains the child's data. The child is deleted,
   // the promoted disk is combined into the instance's own, and only a successful combine lets the
   // promoted disk be deleted, as until then it is the one holding the machine's writes.
   static TavError FoldPromoted(const DbDiskInfo& disk, const Path& child, const Path& promoted, const Path& own)
   {
      const int32_t type = static_cast<int32_t>(disk.diskType);
      if (TavError err = DeleteFolded(child, type))
         return err;
      Log(Logger::LEVEL_VERBOSE, "Consolidating promoted disk %1 into instance disk %2", promoted.FullPath(),
          own.FullPath());
      if (TavError err = ImageStorageServices::CombineDisksSync(promoted, own, [](int) { return true; }))
         return err.Comment("On combining promoted disk to instance disk").SetPath(promoted);
      return DeleteFolded(promoted, type);
   }

   const GroupCore& _core;
   GroupImageCommit& _commit;
   DistDb& _db;
   // Taken from the database record when an earlier prepare was cut short, and otherwise from the
   // image. The cut stops at this instance.
   const DbKey _committed;
   const Tav_UUID _gid;
};

} // namespace

// Checks the image, settles which instance is being committed, cuts and folds disks, repairs the
// image and marks it prepared last. A failure before that mark leaves the image unprepared, so the
// next call goes through the steps again.
TavError GroupImageCommit::PrepareCommitToImageInt(Zulat::MoRef* imageRef, bool consolidateDisks,
                                                   const ProgressFn& progress, VmImages& out)
{
   out = nullptr;
   const std::string gid = ::ToString(_core.GetGroupId());
   DistDb db;
   RetryClassObj retry(1);
   // The operation guard, the instance lock and the state lock are taken in the same order as in
   // GroupImages::DoCreateImage; swapping them in one place could deadlock the two. This method
   // doesn't downgrade the state lock, so it stays a write lock during the disk work.
   GroupOperationGuard guard(_core.GetGroupState(), false);
   Kernix::System::ScopedLock instanceLock(_core.GetGroupState()->InstanceLock());
   Kernix::System::ScopedWriteLock stateLock(*_core.GetGroupState());
   WorkflowClassObj workflow(3, gid);
   Log(Logger::LEVEL_INFO, "Starting PrepareCommitToImage for group %1 (image: %2)", gid,
       imageRef ? imageRef->GetId() : std::string());

   // The steps are in a lambda so that each early return still passes the common ending, which
   // clears the machine list and adds the group to the error.
   TavError err = [&]() -> TavError {
      // A null reference, an unknown ID and an object of another type all end as a null image, and
      // so give the same ManagedObjectNotFound.
      Kernix::Ref<Zulat::ManagedObject> found = imageRef ? LookupServerObject(imageRef->GetId()) : nullptr;
      Kernix::Ref<ReplicaGroupImageImpl> image(dynamic_cast<ReplicaGroupImageImpl*>(found.get()));
      if (!image)
         return TavError::NewTav(TavErrorCode::ManagedObjectNotFound).SetObj(imageRef);
      // Another group's image, prepared or not, is never this group's to
      // commit (nor to answer for).
      if (image->GetGroupState()->GetGroupId() != _core.GetGroupId())
         return TavError::NewTav(TavErrorCode::ImageOwnerMismatch)
            .Comment("Image associated with %1, not group %2", TavMsgFmt(image->GetGroupState()->GetGroupId()),
                     TavMsgFmt(_core.GetGroupId()));
      if (image->IsTestBubble())
         return TavError::NewTav(TavErrorCode::ImageTypeMismatch).Comment("Commit to a test-bubble image");
      if (TavError e = _core.CheckNoMoveInProgress())
         return e;
      if (TavError e = _core.SetDestroyOp(DistDb::OpCommitToImage))
         return e;
      const int32_t state = image->GetState();
      // A repeated request is answered with the machines and touches no disk. A commit whose
      // finalize half failed can therefore be called again and goes on to finalizing.
      if (state == ReplicaGroupImageImpl::kPrepared || state == ReplicaGroupImageImpl::kFinalizeInProgress) {
         image->GetVirtualMachines(out);
         return TavError::NONE;
      }
      if (TavError e = DistDb::Route(db, _core.GetGroupId()))
         return e;

      DbKey committed;
      bool fix = false;
      // DbObjectNotFound is the ordinary case: no prepare is open, so the image's own key is used
      // and its files must be valid. A record that is found overrides the image's key, and the
      // file check is skipped.
      if (TavError e = db.GetPreparingCtiOp(_core.GetGroupId(), committed)) {
         if (!e.IsTavCode(TavErrorCode::DbObjectNotFound))
            return e.Comment("Committing to image.");
         committed = image->GetInstanceKey();
         if (TavError files = image->ValidateFiles())
            return files.Comment("Committing to image. Invalid cfg/image paths.");
      } else {
         // An earlier prepare stopped half-way: its disks may have moved
         // under the image already.
         fix = true;
      }
      Kernix::Ref<GroupInstanceDataImpl> instance;
      // Must stay ahead of the disk work below. The instance may still be null afterwards, which
      // the repair step allows for.
      if (TavError e = image->PrepareForCommit(_core.GetGroupState(), instance))
         return e.Comment("Committing to image.");
      _core.TrySetDestroyOp(DistDb::OpCommitToImage);

      std::vector<InstanceRef> consolidate;
      if (TavError e = GetInstancesToConsolidate(*image, consolidateDisks, consolidate))
         return e;
      // The test is also true for a requested consolidation with no older instance, since the
      // image's own children still have to be folded in. Snapshot PIT images skip the folding, but
      // instances older than a base disk are pruned for them too.
      if (!consolidate.empty() || consolidateDisks) {
         if (!image->IsSnapshotPITImages()) {
            if (TavError e = CowFixup(_core, *this, db, committed).Run(*image))
               return e;
         }
         std::vector<DbKey> keys;
         for (const InstanceRef& i : consolidate)
            keys.push_back(i->GetInstanceKey());
         if (TavError e = _instances.PruneListedInstances(keys, true, progress))
            return e.Comment("Consolidating disk.");
      }
      if (fix || !consolidate.empty()) {
         // Looks the instance up by the committed key, which after an interrupted prepare comes
         // from the record and not from the image. If the list no longer has it, the repair is
         // called with a null instance.
         if (!instance) {
            GroupCore::ReadLocked group(_core);
            const std::vector<GroupCore::InstanceRef>& list = group.Instances();
            auto it = std::find_if(list.begin(), list.end(),
                                   [&](const GroupCore::InstanceRef& i) { return i->GetInstanceKey() == committed; });
            if (it != list.end())
               instance = *it;
         }
         if (TavError e = ImageMgmt::FixImage(_core.GetGroupState(), instance, *image))
            return e.Comment("Fixing image.");
      }
      // Comes after the disk work and the repair, because from this state on a repeated prepare
      // returns early and would never finish what was left undone.
      if (TavError e = image->SetPrepared())
         return e;
      image->GetVirtualMachines(out);
      return TavError::NONE;
   }();
   if (err) {
      out = nullptr;
      err.Comment("Prepare commit to image").SetGroupID(_core.GetGroupId());
   }
   return err;
}

} // namespace TavServer

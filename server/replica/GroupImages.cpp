// The group's image: creating a failover or test-bubble image of an
// instance, which becomes the group's active image, reverting it, exporting
// an instance, promoting a test image, and re-attaching the image at load.
#include "server/replica/GroupImages.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/kernix/Logger.h"
#include "platform/kernix/StringUtil.h"
#include "platform/kernix/Stress.h"
#include "server/core/RetryHelper.h"
#include "server/core/StatsEvents.h"
#include "server/core/TavWorkQueue.h"
#include "server/image/CancelPromoteImageLro.h"
#include "server/lro/TavLro.h"
#include "server/replica/ImageReattach.h"
#include "server/replica/InstanceExport.h"
#include "server/replica/PromoteImageLro.h"
#include "server/replica/ReplicaGroupSpec.h"
#include "server/replica/ReplicationGroupImplOptions.h"
#include "server/storage/MoCallContext.h"
#include "server/wire/GroupClientHandler.h"
#include "shared/TavErrorCode.h"
#include "shared/TavLogger.h"
#include "shared/TavMsgFmt.h"

namespace TavServer {

namespace {

using Logger = Kernix::Service::Logger;
using IdentReason = Tav::Replica::Fault::InvalidIdentSpec::Reason;

// What every image the API asks for is given.
GroupImages::ImageArgs CommonArgs(const Kernix::Optional<std::string>& instanceId, bool snapshotPITImages,
                                  Zulat::DataArray<Tav::Replica::IdentSpec>* locations, bool disableNics,
                                  bool keepOnlyReplicatedDisks)
{
   // isTestBubble isn't named here and keeps its default until CreateTestBubbleImage sets it. The
   // locations go into a counted reference, so the list outlives the API call while the operation
   // waits to run.
   return GroupImages::ImageArgs{.instanceId = instanceId,
                                 .snapshotPITImages = snapshotPITImages,
                                 .locations = locations,
                                 .disableNics = disableNics,
                                 .keepOnlyReplicatedDisks = keepOnlyReplicatedDisks,
                                 .fullCloneDisks = false,
                                 .dormant = nullptr};
}

// Every location names the group's virtual machine, once.
TavError VerifyImageLocations(const Tav_UUID& groupId, const Zulat::DataArray<Tav::Replica::IdentSpec>* locations)
{
   // A null or empty list gives MissingIdentSpec, a null entry or a foreign ID gives unknownId,
   // and a second entry for the same machine gives duplicateId. Success therefore means exactly
   // one non-null entry, which DoCreateImage relies on when it takes the front of the list.
   const std::string vmId = ::ToString(groupId);
   bool seen = false;
   if (locations) {
      for (const auto& spec : locations->items) {
         if (!spec || spec->id != vmId) {
            return TavError::NewTav(TavErrorCode::InvalidIdentSpec)
               .SetSpec(spec.get())
               .SetPrimitiveArgument("reason", IdentReason::unknownId)
               .Comment("Creating image for group %1", vmId);
         }
         if (seen) {
            return TavError::NewTav(TavErrorCode::InvalidIdentSpec)
               .SetSpec(spec.get())
               .SetPrimitiveArgument("reason", IdentReason::duplicateId)
               .Comment("Creating image for group %1", vmId);
         }
         seen = true;
      }
   }
   if (!seen)
      return TavError::NewTav(TavErrorCode::MissingIdentSpec).SetID(vmId).Comment("Creating image for group %1", vmId);
   return TavError::NONE;
}

// Checks only that the IDs can be parsed and throws the parsed values away. A missing spec is
// valid, as a dormant replica is optional.
TavError VerifyDormantSpec(const Tav::Replica::DormantRepSpec* dormant)
{
   if (!dormant)
      return TavError::NONE;
   Tav_UUID group;
   // A true result here means that the parse failed.
   if (StringToGroupID(dormant->groupId, group)) {
      return TavError::NewTav(TavErrorCode::InvalidGroupSpec)
         .SetID(dormant->groupId)
         .SetPrimitiveArgument("reason", Tav::Replica::Fault::InvalidGroupSpec::Reason::invalidGroupId);
   }
   if (dormant->diskMappings) {
      for (const auto& mapping : dormant->diskMappings->items) {
         // Both ends of a mapping are checked, and the error names the one that doesn't parse.
         for (const std::string* id : {&mapping->sourceId, &mapping->destinationId}) {
            Tav_DiskUUID disk;
            if (StringToDiskID(*id, disk)) {
               return TavError::NewTav(TavErrorCode::InvalidDiskSpec)
                  .SetID(*id)
                  .SetPrimitiveArgument("reason", Tav::Replica::Fault::InvalidTavDiskSpec::Reason::invalidDiskId);
            }
         }
      }
   }
   return TavError::NONE;
}

// References match by ID and type name, not by address, so two separate reference objects for one
// image are equal. A null matches nothing, not even another null.
bool SameRef(const Zulat::MoRef* a, const Zulat::MoRef* b)
{
   return a && b && a->GetId() == b->GetId() && a->GetTypeName() == b->GetTypeName();
}

// The operation behind createTestBubbleImage and createFailoverImage.
Kernix::Ref<TavLro> MakeCreateImageLro(GroupRoleRef<GroupImages> images, GroupImages::ImageArgs args)
{
   // The arguments are captured by value, and the references in them keep the locations and the
   // dormant spec alive until the operation has run. The operation's result is either the error or
   // the new image, never both.
   return new GroupRoleLro<GroupImages>("CreateImageLro", std::move(images), [args](GroupImages& g, TavLro& op) {
      Kernix::Ref<Zulat::MoRef> image;
      TavError err = g.DoCreateImage(args.isTestBubble, args.instanceId, args.snapshotPITImages, args.locations.get(),
                                     args.disableNics, args.keepOnlyReplicatedDisks, args.fullCloneDisks,
                                     args.dormant.get(), ProgressOf(op), image);
      op.SetResult(err ? LroResult(err) : LroResult(Kernix::Ref<Zulat::Any>(image.get()), TavError::NONE));
   });
}

} // namespace

GroupImages::GroupImages(GroupCore& core, GroupInstances& instances)
   : _core(core),
     _instances(instances)
{}

// Chooses the instance, reserves the group's image slot, builds the disks under a read lock and
// publishes the image. Once the locks are taken, failures are carried in err instead of being
// returned, so that they all reach the common ending. A new step has to test err first and must
// not return early.
TavError GroupImages::DoCreateImage(bool isTestBubble, const Kernix::Optional<std::string>& instanceId,
                                    bool snapshotPITImages, const Zulat::DataArray<Tav::Replica::IdentSpec>* locations,
                                    bool disableNics, bool keepOnlyReplicatedDisks, bool fullCloneDisks,
                                    Tav::Replica::DormantRepSpec* dormant, const std::function<bool(int)>& progress,
                                    Kernix::Ref<Zulat::MoRef>& out)
{
   const Tav_UUID& groupId = _core.GetGroupId();
   const Kernix::Ref<GroupState>& state = _core.GetGroupState();
   GroupOpLogContext ctx(groupId);
   out = nullptr;
   // Both specs are checked before a lock is taken or any state is changed, which is why this
   // failure can return directly.
   TavError err = VerifyImageLocations(groupId, locations);
   if (!err)
      err = VerifyDormantSpec(dormant);
   if (err)
      return err.Comment("On creating image").SetGroupID(groupId);
   if (Kernix::GetRandomStressOptionHit(ReplicationGroupImplOptions::delayDuringImageCreate)) {
      Kernix::Service::Log(TavLogger::ImageLog(), Logger::LEVEL_INFO, "Sleeping 10s due to stress option");
      std::this_thread::sleep_for(std::chrono::seconds(10));
   }

   // 5 percent shows while the operation waits for the group's locks.
   GroupCore::ProgressReporter reporter([progress](int p) { return progress ? progress(p) : true; });
   reporter.Start(5);
   GroupOperationGuard guard(state, false);
   Kernix::System::ScopedLock instanceLock(state->InstanceLock());
   Kernix::System::ScopedWriteLock stateLock(*state);
   reporter.Stop();
   WorkflowClassObj workflow(3, ::ToString(groupId));
   if (!err)
      err = _core.SetDestroyOp("NONE");
   if (!err)
      err = _core.CheckNoMoveInProgress();

   const bool independent = _core.IsIndependent();
   GroupCore::InstanceRef instance;
   if (!err && !independent) {
      GroupCore::ReadLocked group(_core);
      const std::vector<GroupCore::InstanceRef>& list = group.Instances();
      // An instance named by the caller is used as it is or the request fails; the preference for
      // promoted instances below applies only when none was named.
      if (instanceId) {
         instance = group.Find(*instanceId);
         if (!instance)
            err = TavError::NewTav(TavErrorCode::InstanceNotFound).SetInstanceID(*instanceId);
      } else if (list.empty()) {
         err = TavError::NewTav(TavErrorCode::NoInstances);
      } else {
         instance = list.front();
         if (!isTestBubble) {
            // A failover goes to the newest promoted instance, when one is;
            // a promoted instance's disks are collapsed, not surfaced.
            for (const GroupCore::InstanceRef& i : list) {
               // The first hit in a newest-first list is the newest promoted instance. With D, C,
               // B and only B promoted, a failover images B while a test bubble still gets D.
               if (i->promoted.GetValueOr(false)) {
                  instance = i;
                  if (snapshotPITImages && ReplicationGroupImplOptions::forceCollapseForPromotedInstance) {
                     Kernix::Service::Log(TavLogger::MiscLog(), Logger::LEVEL_WARNING,
                                          "Ignoring PIT request for rwr failover for group %1", ::ToString(groupId));
                     snapshotPITImages = false;
                  }
                  break;
               }
            }
         }
      }
   } else if (!err) {
      // An independent group images its newest instance, and only once the
      // client has taken every older one away.
      GroupCore::WriteLocked group(_core);
      const std::vector<GroupCore::InstanceRef>& list = group.Instances();
      if (list.empty()) {
         err = TavError::NewTav(TavErrorCode::NoInstances);
      } else {
         // The requested instanceId plays no part for an independent group: the front of the list
         // is the instance to image.
         instance = list.front();
         instance->SetNotPrepared(false);
         std::string available;
         std::string unclaimed;
         for (const GroupCore::InstanceRef& i : list) {
            const std::string text = "[" + i->GetInstanceKey().ToSql() + "]";
            available += (available.empty() ? "" : ",") + text;
            // Only releasable instances stand in the way. Of three instances with the middle one
            // releasable, available lists all three and unclaimed just the middle one, and the
            // request fails with that key in the error.
            if (i != instance && i->releasable.GetValueOr(false))
               unclaimed += (unclaimed.empty() ? "" : ",") + text;
         }
         Kernix::Service::Log(TavLogger::MainLog(), Logger::LEVEL_INFO,
                              "Creating %1 image for independent instance [%2], available: %3",
                              isTestBubble ? "test bubble" : "failover", instance->GetInstanceKey().ToSql(), available);
         if (!unclaimed.empty()) {
            err = TavError::NewTav(TavErrorCode::HasIndependentInstances)
                     .Comment("Group has unclaimed instances.")
                     .Comment("%1", unclaimed);
            Kernix::Service::Log(TavLogger::ImageLog(), Logger::LEVEL_ERROR, "Cannot create image for group %1: %2",
                                 ::ToString(groupId), err.Summarize());
         }
      }
   }
   // The slot belongs to the whole group, so a valid key refuses a second image of whatever kind.
   if (!err && state->GetImageKey().Valid()) {
      err = TavError::NewTav(TavErrorCode::InstanceHasImage).Comment("Only one image per instance supported");
   }

   Kernix::Ref<GroupClientHandler> handler = _core.GetHandler();
   bool marked = false;
   if (!err) {
      // Reserves the slot while the write lock is still held. After the downgrade this key is what
      // tells others that the group has an image, long before _activeImage is set.
      state->SetImageKey(instance->GetInstanceKey());
      if (!isTestBubble && handler) {
         handler->SetFailoverImage();
         marked = true;
      }
      // A failed refresh stops a failover, whereas a test bubble only logs it and goes on.
      TavError pruned = _instances.RefreshInstances(true);
      if (isTestBubble)
         pruned.Ignored(TavLogger::ImageLog(), Logger::LEVEL_INFO);
      else
         err = pruned;
   }
   // Readers of the group go on while the disks are built; writers wait.
   bool downgraded = false;
   if (!err) {
      state->DowngradeWriteLock();
      downgraded = true;
   }
   Path imageDir;
   if (!err) {
      // front() needs no check here: VerifyImageLocations has let through only a list with one
      // non-null entry.
      imageDir = Path::FromLocation(locations->items.front()->location.get());
      if (!imageDir.IsValid())
         err = imageDir.GetError().Comment("The image location is not a datastore path");
   }
   Kernix::Ref<ReplicaGroupImageImpl> image;
   if (!err) {
      const ImageMgmt::CreateImageParams params{.instanceData = instance,
                                                .instanceKey = instance->GetInstanceKey(),
                                                .isTestBubble = isTestBubble,
                                                .snapshotPITImages = snapshotPITImages,
                                                .disableNICs = disableNics,
                                                .keepOnlyReplicatedDisks = keepOnlyReplicatedDisks,
                                                .fullClone = fullCloneDisks,
                                                .dormant = dormant,
                                                .imageDir = imageDir,
                                                .progress = [progress](int p) {
                                                   // The builder's callback returns nothing, so what
                                                   // progress answers is dropped here and a false
                                                   // doesn't stop the build.
                                                   if (progress)
                                                      progress(p);
                                                }};
      err = ImageMgmt::CreateImageInt(state, params, image);
   }
   if (!err) {
      // Registration comes before the image is published and its reference handed out, because
      // later requests, such as a prepare of a commit, find the image by ID among the server
      // objects.
      RegisterServerObject(image.get());
      GroupCore::WriteLocked group(_core);
      _activeImage = image;
      out = image->_GetRef();
      if (Kernix::Ref<GroupStatsInt> stats = state->GetStats())
         stats->UpdateCounter(kStatsImagesCreated, 1);
      return TavError::NONE;
   }

   // Nothing of this image stays: the slot, the failover mark and an
   // independent instance's claim go back as they were.
   if (downgraded) {
      // Changing the image key needs the write lock, but after the downgrade only a read share is
      // held. That share is given up first, since waiting for the write lock while holding it
      // would never end. Other threads may run in the gap.
      state->Unlock();
      state->WriteLock();
   }
   if (instance) {
      if (state->GetImageKey() == instance->GetInstanceKey())
         state->ClearImageKey();
      if (independent)
         instance->SetNotPrepared(true);
   }
   // marked is set only when there was a handler, so the pointer needs no test, and it is the same
   // handler that was marked.
   if (marked)
      handler->ClearFailoverImage();
   return err.Comment("On creating image").SetGroupID(groupId);
}

// Takes the active image away and frees the group's slot. The disk work comes first and the
// bookkeeping follows only if it succeeded, so after a failure the image is still the active one
// and can be reverted again.
TavError GroupImages::DoRevertImage(Zulat::MoRef* imageRef, ImageDeleteMode mode, bool forPromote,
                                    const std::function<bool(int)>& progress)
{
   const Tav_UUID& groupId = _core.GetGroupId();
   const Kernix::Ref<GroupState>& state = _core.GetGroupState();
   GroupOpLogContext ctx(groupId);
   Kernix::System::ScopedReadLock stateLock(*state);
   Kernix::Ref<ReplicaGroupImageImpl> image;
   {
      // The counted copy keeps the image alive through the revert, which runs without the group
      // lock.
      GroupCore::ReadLocked group(_core);
      image = _activeImage;
   }
   // With no active image there is nothing to do, so reverting twice succeeds. This is decided
   // before the reference is compared, so the caller's reference doesn't matter here.
   if (!image)
      return TavError::NONE;
   if (!SameRef(imageRef, image->_GetRef().get()))
      return TavError::NewTav(TavErrorCode::InvalidGroupImage).SetGroupID(groupId);
   // While the promote slot is filled only the promotion itself, which passes forPromote, may take
   // the image away.
   if (!forPromote && state->GetPromoteLro()) {
      return TavError::NewTav(TavErrorCode::InvalidGroupImage)
         .Comment("Image is being promoted, cannot revert")
         .SetGroupID(groupId);
   }
   Kernix::Service::Log(TavLogger::ImageLog(), Logger::LEVEL_INFO, "Reverting image %1", image->ToString());
   const DbKey key = image->GetInstanceKey();
   if (TavError err = image->RevertOrDetach(mode, progress))
      return err;
   {
      GroupCore::WriteLocked group(_core);
      if (_core.IsIndependent()) {
         const std::vector<GroupCore::InstanceRef>& list = group.Instances();
         auto it = std::find_if(list.begin(), list.end(),
                                [&](const GroupCore::InstanceRef& i) { return i->GetInstanceKey() == key; });
         if (it != list.end())
            (*it)->SetNotPrepared(true);
      }
      // The group lock was free during the revert, and both LoadActiveImage and
      // ForgetActiveImageLocked can change the field under that lock alone. The comparison keeps
      // this from clearing an image that was put there meanwhile.
      if (_activeImage == image)
         _activeImage = nullptr;
   }
   if (state->GetImageKey() == key) {
      state->ClearImageKey();
      // Creation marks the handler only for a failover image, so a test bubble has no mark to
      // clear.
      if (!image->IsTestBubble()) {
         if (Kernix::Ref<GroupClientHandler> handler = _core.GetHandler())
            handler->ClearFailoverImage();
      }
   }
   // The refresh runs later on the work queue and its error is only logged, so it can't turn a
   // finished revert into a failure.
   TavWorkQueue::Queue(TavWorkQueue::ConsolidationWorkQueue, true, [instances = _core.Keep(_instances)] {
      instances->RefreshInstances(false).Ignored(TavLogger::ImageLog());
   });
   if (progress)
      progress(100);
   return TavError::NONE;
}

TavError GroupImages::RevertActiveImage(bool forPromote, const std::function<bool(int)>& progress)
{
   Kernix::Ref<ReplicaGroupImageImpl> image;
   {
      GroupCore::ReadLocked group(_core);
      image = _activeImage;
   }
   if (!image)
      return TavError::NONE;
   // The image was looked up under a lock that is released by now. DoRevertImage checks again: if
   // the image has gone meanwhile the call succeeds, and if another has taken its place it fails
   // with InvalidGroupImage.
   TavError err = DoRevertImage(image->_GetRef().get(), ImageDeleteMode::DELETE_ALL, forPromote, progress);
   if (err) {
      err.Comment("On reverting active image (for promote: %1)", forPromote ? "true" : "false")
         .SetGroupID(_core.GetGroupId());
   }
   return err;
}

void GroupImages::GetActiveImage(Kernix::Ref<Zulat::MoRef>& result)
{
   GroupOpLogContext ctx(_core.GetGroupId());
   GroupCore::ReadLocked group(_core);
   result = _activeImage ? _activeImage->_GetRef() : nullptr;
}

// The reference is copied under the lock and the info is put together after it is released.
// Without an active image the result is null.
void GroupImages::GetActiveImageInfo(Kernix::Ref<Tav::Replica::GroupImageInfo>& result)
{
   GroupOpLogContext ctx(_core.GetGroupId());
   Kernix::Ref<ReplicaGroupImageImpl> image;
   {
      GroupCore::ReadLocked group(_core);
      image = _activeImage;
   }
   result = image ? image->GetGroupImageInfo() : nullptr;
}

void GroupImages::CreateTestBubbleImage(const Kernix::Optional<std::string>& instanceId, bool snapshotPITImages,
                                        Zulat::DataArray<Tav::Replica::IdentSpec>* locations, bool disableNics,
                                        bool keepOnlyReplicatedDisks, const Kernix::Optional<bool>& fullCloneDisks,
                                        Kernix::Ref<Zulat::MoRef>& result)
{
   GroupOpLogContext ctx(_core.GetGroupId());
   ImageArgs args = CommonArgs(instanceId, snapshotPITImages, locations, disableNics, keepOnlyReplicatedDisks);
   args.isTestBubble = true;
   // Only a test bubble can ask for full clones; CommonArgs leaves the flag false for the other
   // callers.
   args.fullCloneDisks = fullCloneDisks.GetValueOr(false);
   Kernix::Ref<TavLro> lro = MakeCreateImageLro(_core.Keep(*this), std::move(args));
   _core.StartConsolidationTask(*lro, Tav::Replica::TaskInfo::Operation::groupCreateTestBubbleImage,
                                "createTestBubbleImage", result);
}

void GroupImages::CreateFailoverImage(const Kernix::Optional<std::string>& instanceId, bool snapshotPITImages,
                                      Zulat::DataArray<Tav::Replica::IdentSpec>* locations, bool disableNics,
                                      bool keepOnlyReplicatedDisks, Tav::Replica::DormantRepSpec* dormant,
                                      Kernix::Ref<Zulat::MoRef>& result)
{
   GroupOpLogContext ctx(_core.GetGroupId());
   ImageArgs args = CommonArgs(instanceId, snapshotPITImages, locations, disableNics, keepOnlyReplicatedDisks);
   // Storing the pointer in the arguments takes a reference, so the spec lives on after this call.
   // isTestBubble keeps its default, which makes this a failover image.
   args.dormant = dormant;
   Kernix::Ref<TavLro> lro = MakeCreateImageLro(_core.Keep(*this), std::move(args));
   _core.StartConsolidationTask(*lro, Tav::Replica::TaskInfo::Operation::groupCreateFailoverImage,
                                "createFailoverImage", result);
}

void GroupImages::ExportInstance(const Kernix::Optional<std::string>& instanceId, bool snapshotPITImages,
                                 Zulat::DataArray<Tav::Replica::IdentSpec>* locations, bool disableNics,
                                 bool keepOnlyReplicatedDisks, Kernix::Ref<Zulat::MoRef>& result)
{
   GroupOpLogContext ctx(_core.GetGroupId());
   Kernix::Ref<ExportInstanceLro> lro(new ExportInstanceLro(
      _core.Keep(*this), CommonArgs(instanceId, snapshotPITImages, locations, disableNics, keepOnlyReplicatedDisks)));
   _core.StartConsolidationTask(*lro, Tav::Replica::TaskInfo::Operation::exportInstance, "exportInstance", result);
}

void GroupImages::RevertImage(Zulat::MoRef* image, const Kernix::Optional<bool>& disksOnly,
                              Kernix::Ref<Zulat::MoRef>& result)
{
   GroupOpLogContext ctx(_core.GetGroupId());
   // An unset disksOnly counts as false, so the default is to delete everything.
   const ImageDeleteMode mode =
      disksOnly.GetValueOr(false) ? ImageDeleteMode::DELETE_DISKS : ImageDeleteMode::DELETE_ALL;
   Kernix::Ref<TavLro> lro(new GroupRoleLro<GroupImages>(
      "RevertImageLro", _core.Keep(*this),
      [ref = Kernix::Ref<Zulat::MoRef>(image), mode](GroupImages& images, TavLro& op) {
         // forPromote is false for a request from the API, so it is refused while a promotion
         // runs.
         op.SetResult(LroResult(images.DoRevertImage(ref.get(), mode, false, ProgressOf(op))));
      }));
   _core.StartConsolidationTask(*lro, Tav::Replica::TaskInfo::Operation::groupRevertImage, "revertImage", result);
}

namespace {

// What the group state's promote slot holds: the running promotion and its
// task, which a second request is answered with.
class PromoteSlot : public Kernix::ObjectImpl, public GroupLro {
public:
   PromoteSlot(Kernix::Ref<Zulat::MoRef> task, Kernix::Ref<PromoteImageLro> lro)
      : _task(std::move(task)),
        _lro(std::move(lro))
   {}
   const Zulat::MoRef* GetTask() const override { return _task.get(); }
   const Kernix::Ref<Zulat::MoRef>& GetTaskRef() const { return _task; }

private:
   const Kernix::Ref<Zulat::MoRef> _task;
   // Held so that the promotion lives at least as long as the slot that names it.
   const Kernix::Ref<PromoteImageLro> _lro;
};

} // namespace

// Checks the request and fills the promote slot under the group's locks, then starts the promotion
// after releasing them. Failures are thrown, and a second request during a promotion gets the task
// of the running one.
void GroupImages::PromoteImage(Zulat::MoRef* imageRef, Kernix::Ref<Zulat::MoRef>& result)
{
   const Tav_UUID& groupId = _core.GetGroupId();
   const Kernix::Ref<GroupState>& state = _core.GetGroupState();
   GroupOpLogContext ctx(groupId);
   // Throwing unwinds the scoped locks of the caller, so fail can be used while they are held.
   // Since it never returns, the code after each check can rely on what was checked.
   auto fail = [&groupId](TavErrorCode::ErrNum code, const std::string& comment) {
      TavError err = TavError::NewTav(code);
      err.Comment(comment).SetGroupID(groupId);
      err.ThrowZulatExc();
      std::abort(); // only a success returns, and none is thrown
   };
   Kernix::Ref<PromoteImageLro> lro;
   std::string instanceId;
   std::string taskId;
   {
      // The state lock is taken before the group lock, as in OnPromoteDone and DemoteInstance; the
      // opposite order in one of them could deadlock. Holding both from the checks to
      // SetPromoteLro keeps two requests from each starting a promotion.
      Kernix::System::ScopedWriteLock stateLock(*state);
      GroupCore::WriteLocked group(_core);
      if (!_activeImage)
         fail(TavErrorCode::InvalidGroupImage, "Missing failover image");
      if (!_activeImage->IsTestBubble())
         fail(TavErrorCode::NotTestImage, "Not a test image");
      if (!SameRef(imageRef, _activeImage->_GetRef().get()))
         fail(TavErrorCode::InvalidGroupImage, "The requested image is not the active one");
      if (_core.IsIndependent())
         fail(TavErrorCode::PromoteNotSupported, "Promoting not supported for independent instances");
      const RetentionPolicyRef policy = group.Config().policy;
      if (!policy)
         fail(TavErrorCode::PromoteNotSupported, "Promoting instances only supported with MPIT");
      // The checks build on each other: the list must exist before its size is read, and hold one
      // entry before that entry is. A single tier of granularity 0 passes, tiers of 0 and 60 fail
      // on the count, and a single tier of 15 fails on the granularity.
      if (!policy->tiers || policy->tiers->items.empty())
         fail(TavErrorCode::PromoteNotSupported, "Promoting instances requires tiers");
      if (policy->tiers->items.size() != 1)
         fail(TavErrorCode::PromoteNotSupported, "Promoting instances requires exactly one tier");
      if (!policy->tiers->items.front() || policy->tiers->items.front()->granularityMinutes != 0)
         fail(TavErrorCode::PromoteNotSupported, "Promoting instances requires no granularity");
      if (TavError err = ValidateGroupOnQarnXra(groupId)) {
         Log(TavLogger::MiscLog(), Logger::LEVEL_ERROR, "Group %1 not on qarn xra databastore: %2", ::ToString(groupId),
             err.Summarize());
         fail(TavErrorCode::PromoteNotSupported, err.Summarize());
      }
      // Comes after the validation, so a repeated request must still be a valid one to be given
      // the running task.
      if (Kernix::Ref<GroupLro> running = state->GetPromoteLro()) {
         auto* slot = dynamic_cast<PromoteSlot*>(running.get());
         result = slot ? slot->GetTaskRef() : nullptr;
         return;
      }
      // The callback carries its own copy of the ID, because by the time the promotion is done the
      // active image may have been reverted and could no longer be asked.
      instanceId = _activeImage->GetInstanceId();
      lro = new PromoteImageLro(_activeImage.get(), [self = _core.Keep(*this), instanceId](TavLro* done) {
         self->OnPromoteDone(instanceId, done);
      });
      taskId = Kernix::StringUtil::GenerateUuid();
      Kernix::Ref<LroTask> task =
         lro->CreateTask(_core.TaskSpec(Tav::Replica::TaskInfo::Operation::promoteImage, "promoteImage", taskId));
      result = task ? task->GetTaskRef() : nullptr;
      // The slot is filled before Run, so that the completion callback finds it set and clears it.
      // Filling it later could leave a finished promotion in the slot for good.
      state->SetPromoteLro(Kernix::Ref<GroupLro>(new PromoteSlot(result, lro)));
   }
   // No settle starts on this promotion's disks from here on: one that
   // begins sees the slot. One under way, begun before the slot was set,
   // finishes first; it is waited for without the group's locks, so that
   // the group's readers and writers go on beside its disk work.
   {
      Kernix::System::ScopedLock settled(state->PromotionLock());
   }
   Log(TavLogger::MiscLog(), Logger::LEVEL_INFO, "Starting promote image for instance %1 for group %2 with task %3.",
       instanceId, ::ToString(groupId), taskId);
   // Must be called without the locks taken above, since OnPromoteDone takes both again and would
   // block if it ran on this thread. The error of Run is only logged here; the outcome is handled
   // in that callback.
   lro->Run().Ignored(TavLogger::MiscLog(), Logger::LEVEL_TRIVIA);
}

void GroupImages::OnPromoteDone(const std::string& instanceId, TavLro* done)
{
   const LroResult r = done->GetResult();
   const Kernix::Ref<GroupState>& state = _core.GetGroupState();
   Kernix::System::ScopedWriteLock stateLock(*state);
   GroupCore::WriteLocked group(_core);
   // The slot is cleared on failure as well as on success. If it stayed, later requests would be
   // answered with a finished task and API reverts would go on being refused.
   state->ClearPromoteLro();
   if (r.error) {
      // A promotion that failed once its test image was going may still
      // have marked the instance: the list shows what the database holds.
      QueueInstanceRefresh();
      return;
   }
   SetPromotedLocked(group, instanceId, true);
}

// Needs the group's write lock, which the parameter stands for. The two flags move together, so
// promoting also pins the instance and demoting unpins it, whatever pinned was before.
void GroupImages::SetPromotedLocked(GroupCore::WriteLocked& group, const std::string& instanceId, bool promoted)
{
   const GroupCore::InstanceRef instance = group.Find(instanceId);
   // The instance may have left the list while the promotion or its cancellation ran; then there
   // is nothing to mark, and no refresh is queued either.
   if (!instance) {
      return;
   }
   instance->promoted = promoted;
   instance->pinned = promoted;
   // Reports the change under the path of this one entry in latestInstances, after both flags are
   // set.
   group.RecordAssign("latestInstances[" + instanceId + "]");
   QueueInstanceRefresh();
}

void GroupImages::QueueInstanceRefresh()
{
   // A reload that read the instances before the flags were stored may
   // publish its list after this change; one more reload, read now, comes
   // after it.
   TavWorkQueue::Queue(TavWorkQueue::ConsolidationWorkQueue, true, [instances = _core.Keep(_instances)] {
      instances->RefreshInstances(false).Ignored(TavLogger::MiscLog());
   });
}

// Starts the cancellation with none of the group's locks held, which its callback needs because
// DemoteInstance takes them itself. A failed cancellation is logged and leaves the instance's
// flags alone.
void GroupImages::CancelPromote(Kernix::Ref<Zulat::MoRef>& result)
{
   const Tav_UUID& groupId = _core.GetGroupId();
   GroupOpLogContext ctx(groupId);
   Kernix::Ref<CancelPromoteImageLro> lro(
      new CancelPromoteImageLro(groupId, false, [self = _core.Keep(*this)](TavLro* done) {
         const LroResult r = done->GetResult();
         if (!r.error) {
            const std::string id = CancelPromoteImageLro::DemotedLabel(r);
            // An empty label means that the cancellation succeeded without naming a demoted
            // instance, so the list needs no change.
            if (!id.empty()) {
               self->DemoteInstance(id);
            }
            return;
         }
         Log(TavLogger::MiscLog(), Logger::LEVEL_WARNING,
             "Canceling promoted instance '%1' for group %2 failed with %3", std::string(),
             ::ToString(self.GetGroupId()), r.error.Summarize());
      }));
   const LroTaskSpec spec = _core.TaskSpec(Tav::Replica::TaskInfo::Operation::cancelPromote, "cancelPromote");
   Kernix::Ref<LroTask> task = lro->CreateTask(spec);
   Log(TavLogger::MiscLog(), Logger::LEVEL_INFO, "Starting cancel promote image for group %1 with task %2.",
       ::ToString(groupId), spec.taskId);
   lro->Run().Ignored(TavLogger::MiscLog(), Logger::LEVEL_TRIVIA);
   result = task ? task->GetTaskRef() : nullptr;
}

// Takes the locks itself, in the usual order of state before group, and so must not be called with
// either of them held.
void GroupImages::DemoteInstance(const std::string& instanceId)
{
   Kernix::System::ScopedWriteLock stateLock(*_core.GetGroupState());
   GroupCore::WriteLocked group(_core);
   Log(TavLogger::MiscLog(), Logger::LEVEL_INFO, "Demoting instance %1 for group %2", instanceId,
       ::ToString(_core.GetGroupId()));
   SetPromotedLocked(group, instanceId, false);
}

// Looks for an existing image from the newest instance down and makes the first one found active;
// older instances are then not asked. Finding none is a success and leaves _activeImage as it was.
TavError GroupImages::LoadActiveImage()
{
   std::vector<GroupCore::InstanceRef> instances;
   {
      // The list is copied and the read lock released before the loop, which takes the write lock
      // once it finds an image; still holding the read share there would deadlock.
      GroupCore::ReadLocked group(_core);
      instances = group.Instances();
   }
   for (const GroupCore::InstanceRef& instance : instances) {
      Kernix::Ref<ReplicaGroupImageImpl> image;
      // An instance without an image gives no error and a null image, and the search goes on. A
      // real error ends the search at once, even if an older instance has an image.
      if (TavError err = ImageMgmt::GetImageInfo(_core.GetGroupState(), instance, instance->GetInstanceKey(), image))
         return err;
      if (image) {
         RegisterServerObject(image.get());
         GroupCore::WriteLocked group(_core);
         _activeImage = image;
         return TavError::NONE;
      }
   }
   return TavError::NONE;
}

// The unnamed parameter only shows that the caller holds the group's write lock. The reference is
// dropped and nothing else happens here: no disks are reverted and the image key is not cleared.
void GroupImages::ForgetActiveImageLocked(GroupCore::WriteLocked&) { _activeImage = nullptr; }

} // namespace TavServer

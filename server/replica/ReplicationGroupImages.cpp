// The group's images: creating a failover or test-bubble image of an
// instance, which becomes the group's active image, and reverting it.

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
#include "server/replica/PromoteImageLro.h"
#include "server/replica/ReplicaGroupImageImpl.h"
#include "server/replica/ReplicaGroupSpec.h"
#include "server/replica/ReplicationGroupImpl.h"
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

class CreateImageLro : public TavLro {
public:
   struct Args {
      bool isTestBubble = false;
      Kernix::Optional<std::string> instanceId;
      bool snapshotPITImages = false;
      Kernix::Ref<Zulat::DataArray<Tav::Replica::IdentSpec>> locations;
      bool disableNics = false;
      bool keepOnlyReplicatedDisks = false;
      bool fullCloneDisks = false;
      Kernix::Ref<Tav::Replica::DormantRepSpec> dormant;
   };
   CreateImageLro(Kernix::Ref<ReplicationGroupImpl> group, Args args)
      : TavLro(false, LroTarget::Group(group->GetGroupId())),
        _group(std::move(group)),
        _args(std::move(args))
   {}
   std::string GetClassName() const override { return "CreateImageLro"; }

protected:
   void DoWork() override
   {
      Kernix::Ref<Zulat::MoRef> image;
      TavError err = _group->DoCreateImage(
         _args.isTestBubble, _args.instanceId, _args.snapshotPITImages, _args.locations.get(), _args.disableNics,
         _args.keepOnlyReplicatedDisks, _args.fullCloneDisks, _args.dormant.get(),
         [this](int p) {
            SetProgress(static_cast<uint32_t>(std::clamp(p, 0, 100)));
            return true;
         },
         image);
      SetResult(err ? LroResult(err) : LroResult(Kernix::Ref<Zulat::Any>(image.get()), TavError::NONE));
      _group = nullptr;
   }

private:
   Kernix::Ref<ReplicationGroupImpl> _group;
   const Args _args;
};

class RevertImageLro : public TavLro {
public:
   RevertImageLro(Kernix::Ref<ReplicationGroupImpl> group, Kernix::Ref<Zulat::MoRef> image, bool disksOnly)
      : TavLro(false, LroTarget::Group(group->GetGroupId())),
        _group(std::move(group)),
        _image(std::move(image)),
        _disksOnly(disksOnly)
   {}
   std::string GetClassName() const override { return "RevertImageLro"; }

protected:
   void DoWork() override
   {
      TavError err = _group->DoRevertImage(
         _image.get(), _disksOnly ? ImageDeleteMode::DELETE_DISKS : ImageDeleteMode::DELETE_ALL, false, [this](int p) {
            SetProgress(static_cast<uint32_t>(std::clamp(p, 0, 100)));
            return true;
         });
      SetResult(LroResult(err));
      _group = nullptr;
   }

private:
   Kernix::Ref<ReplicationGroupImpl> _group;
   Kernix::Ref<Zulat::MoRef> _image;
   const bool _disksOnly;
};

// Every location names the group's virtual machine, once.
TavError VerifyImageLocations(const Tav_UUID& groupId, const Zulat::DataArray<Tav::Replica::IdentSpec>* locations)
{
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

TavError VerifyDormantSpec(const Tav::Replica::DormantRepSpec* dormant)
{
   if (!dormant)
      return TavError::NONE;
   Tav_UUID group;
   if (StringToGroupID(dormant->groupId, group)) {
      return TavError::NewTav(TavErrorCode::InvalidGroupSpec)
         .SetID(dormant->groupId)
         .SetPrimitiveArgument("reason", Tav::Replica::Fault::InvalidGroupSpec::Reason::invalidGroupId);
   }
   if (dormant->diskMappings) {
      for (const auto& mapping : dormant->diskMappings->items) {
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

bool SameRef(const Zulat::MoRef* a, const Zulat::MoRef* b)
{
   return a && b && a->GetId() == b->GetId() && a->GetTypeName() == b->GetTypeName();
}

} // namespace

TavError ReplicationGroupImpl::DoCreateImage(bool isTestBubble, const Kernix::Optional<std::string>& instanceId,
                                             bool snapshotPITImages,
                                             const Zulat::DataArray<Tav::Replica::IdentSpec>* locations,
                                             bool disableNics, bool keepOnlyReplicatedDisks, bool fullCloneDisks,
                                             Tav::Replica::DormantRepSpec* dormant,
                                             const std::function<bool(int)>& progress, Kernix::Ref<Zulat::MoRef>& out)
{
   GroupOpLogContext ctx(_groupId);
   out = nullptr;
   TavError err = VerifyImageLocations(_groupId, locations);
   if (!err)
      err = VerifyDormantSpec(dormant);
   if (err)
      return err.Comment("On creating image").SetGroupID(_groupId);
   if (Kernix::GetRandomStressOptionHit(ReplicationGroupImplOptions::delayDuringImageCreate)) {
      Kernix::Service::Log(TavLogger::ImageLog(), Logger::LEVEL_INFO, "Sleeping 10s due to stress option");
      std::this_thread::sleep_for(std::chrono::seconds(10));
   }

   // 5 percent shows while the operation waits for the group's locks.
   ProgressReporter reporter([progress](int p) { return progress ? progress(p) : true; });
   reporter.Start(5);
   GroupOperationGuard guard(_groupState, false);
   Kernix::System::ScopedLock instanceLock(_groupState->InstanceLock());
   Kernix::System::ScopedWriteLock stateLock(*_groupState);
   reporter.Stop();
   WorkflowClassObj workflow(3, ::ToString(_groupId));
   if (!err)
      err = SetDestroyOp("NONE");
   if (!err)
      err = CheckNoMoveInProgress();

   InstanceRef instance;
   if (!err && !_independent) {
      Kernix::System::ScopedReadLock lock(*this);
      if (instanceId) {
         auto it = _instanceIndex.find(*instanceId);
         if (it == _instanceIndex.end())
            err = TavError::NewTav(TavErrorCode::InstanceNotFound).SetInstanceID(*instanceId);
         else
            instance = it->second;
      } else if (_instanceList.empty()) {
         err = TavError::NewTav(TavErrorCode::NoInstances);
      } else {
         instance = _instanceList.front();
         if (!isTestBubble) {
            // A failover goes to the newest promoted instance, when one is;
            // a promoted instance's disks are collapsed, not surfaced.
            for (const InstanceRef& i : _instanceList) {
               if (i->promoted.GetValueOr(false)) {
                  instance = i;
                  if (snapshotPITImages && ReplicationGroupImplOptions::forceCollapseForPromotedInstance) {
                     Kernix::Service::Log(TavLogger::MiscLog(), Logger::LEVEL_WARNING,
                                          "Ignoring PIT request for rwr failover for group %1", ::ToString(_groupId));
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
      Kernix::System::ScopedWriteLock lock(*this);
      if (_instanceList.empty()) {
         err = TavError::NewTav(TavErrorCode::NoInstances);
      } else {
         instance = _instanceList.front();
         instance->SetNotPrepared(false);
         std::string available;
         std::string unclaimed;
         for (const InstanceRef& i : _instanceList) {
            const std::string text = "[" + i->GetInstanceKey().ToSql() + "]";
            available += (available.empty() ? "" : ",") + text;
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
                                 ::ToString(_groupId), err.Summarize());
         }
      }
   }
   if (!err && _groupState->GetImageKey().Valid()) {
      err = TavError::NewTav(TavErrorCode::InstanceHasImage).Comment("Only one image per instance supported");
   }

   Kernix::Ref<GroupClientHandler> handler = GetHandler();
   bool marked = false;
   if (!err) {
      _groupState->SetImageKey(instance->GetInstanceKey());
      if (!isTestBubble && handler) {
         handler->SetFailoverImage();
         marked = true;
      }
      TavError pruned = RefreshInstances(true);
      if (isTestBubble)
         pruned.Ignored(TavLogger::ImageLog(), Logger::LEVEL_INFO);
      else
         err = pruned;
   }
   // Readers of the group go on while the disks are built; writers wait.
   bool downgraded = false;
   if (!err) {
      _groupState->DowngradeWriteLock();
      downgraded = true;
   }
   ImageMgmt::CreateImageParams params;
   if (!err) {
      params.imageDir = Path::FromLocation(locations->items.front()->location.get());
      if (!params.imageDir.IsValid())
         err = params.imageDir.GetError().Comment("The image location is not a datastore path");
   }
   Kernix::Ref<ReplicaGroupImageImpl> image;
   if (!err) {
      params.instanceData = instance;
      params.instanceKey = instance->GetInstanceKey();
      params.isTestBubble = isTestBubble;
      params.snapshotPITImages = snapshotPITImages;
      params.disableNICs = disableNics;
      params.keepOnlyReplicatedDisks = keepOnlyReplicatedDisks;
      params.fullClone = fullCloneDisks;
      params.dormant = dormant;
      params.progress = [progress](int p) {
         if (progress)
            progress(p);
      };
      err = ImageMgmt::CreateImageInt(_groupState, params, image);
   }
   if (!err) {
      RegisterServerObject(image.get());
      Kernix::System::ScopedWriteLock lock(*this);
      _activeImage = image;
      out = image->_GetRef();
      if (Kernix::Ref<GroupStatsInt> stats = _groupState->GetStats())
         stats->UpdateCounter(kStatsImagesCreated, 1);
      return TavError::NONE;
   }

   // Nothing of this image stays: the slot, the failover mark and an
   // independent instance's claim go back as they were.
   if (downgraded) {
      _groupState->Unlock();
      _groupState->WriteLock();
   }
   if (instance) {
      if (_groupState->GetImageKey() == instance->GetInstanceKey())
         _groupState->ClearImageKey();
      if (_independent)
         instance->SetNotPrepared(true);
   }
   if (marked)
      handler->ClearFailoverImage();
   return err.Comment("On creating image").SetGroupID(_groupId);
}

TavError ReplicationGroupImpl::DoRevertImage(Zulat::MoRef* imageRef, ImageDeleteMode mode, bool forPromote,
                                             const std::function<bool(int)>& progress)
{
   GroupOpLogContext ctx(_groupId);
   Kernix::System::ScopedReadLock stateLock(*_groupState);
   Kernix::Ref<ReplicaGroupImageImpl> image;
   {
      Kernix::System::ScopedReadLock lock(*this);
      image = _activeImage;
   }
   if (!image)
      return TavError::NONE;
   if (!SameRef(imageRef, image->_GetRef().get()))
      return TavError::NewTav(TavErrorCode::InvalidGroupImage).SetGroupID(_groupId);
   if (!forPromote && _groupState->GetPromoteLro()) {
      return TavError::NewTav(TavErrorCode::InvalidGroupImage)
         .Comment("Image is being promoted, cannot revert")
         .SetGroupID(_groupId);
   }
   Kernix::Service::Log(TavLogger::ImageLog(), Logger::LEVEL_INFO, "Reverting image %1", image->ToString());
   const DbKey key = image->GetInstanceKey();
   if (TavError err = image->RevertOrDetach(mode, progress))
      return err;
   {
      Kernix::System::ScopedWriteLock lock(*this);
      if (_independent) {
         auto it = std::find_if(_instanceList.begin(), _instanceList.end(),
                                [&](const InstanceRef& i) { return i->GetInstanceKey() == key; });
         if (it != _instanceList.end())
            (*it)->SetNotPrepared(true);
      }
      if (_activeImage == image)
         _activeImage = nullptr;
   }
   if (_groupState->GetImageKey() == key) {
      _groupState->ClearImageKey();
      if (!image->IsTestBubble()) {
         if (Kernix::Ref<GroupClientHandler> handler = GetHandler())
            handler->ClearFailoverImage();
      }
   }
   Kernix::Ref<ReplicationGroupImpl> self(this);
   TavWorkQueue::Queue(TavWorkQueue::ConsolidationWorkQueue, true,
                       [self] { self->RefreshInstances(false).Ignored(TavLogger::ImageLog()); });
   if (progress)
      progress(100);
   return TavError::NONE;
}

TavError ReplicationGroupImpl::RevertActiveImage(bool forPromote, const std::function<bool(int)>& progress)
{
   Kernix::Ref<ReplicaGroupImageImpl> image;
   {
      Kernix::System::ScopedReadLock lock(*this);
      image = _activeImage;
   }
   if (!image)
      return TavError::NONE;
   TavError err = DoRevertImage(image->_GetRef().get(), ImageDeleteMode::DELETE_ALL, forPromote, progress);
   if (err) {
      err.Comment("On reverting active image (for promote: %1)", forPromote ? "true" : "false").SetGroupID(_groupId);
   }
   return err;
}

void ReplicationGroupImpl::GetActiveImage(Kernix::Ref<Zulat::MoRef>& result)
{
   GroupOpLogContext ctx(_groupId);
   Kernix::System::ScopedReadLock lock(*this);
   result = _activeImage ? _activeImage->_GetRef() : nullptr;
}

void ReplicationGroupImpl::GetActiveImageInfo(Kernix::Ref<Tav::Replica::GroupImageInfo>& result)
{
   GroupOpLogContext ctx(_groupId);
   Kernix::Ref<ReplicaGroupImageImpl> image;
   {
      Kernix::System::ScopedReadLock lock(*this);
      image = _activeImage;
   }
   result = image ? image->GetGroupImageInfo() : nullptr;
}


void ReplicationGroupImpl::CreateTestBubbleImage(const Kernix::Optional<std::string>& instanceId,
                                                 bool snapshotPITImages,
                                                 Zulat::DataArray<Tav::Replica::IdentSpec>* locations, bool disableNics,
                                                 bool keepOnlyReplicatedDisks,
                                                 const Kernix::Optional<bool>& fullCloneDisks,
                                                 Kernix::Ref<Zulat::MoRef>& result)
{
   GroupOpLogContext ctx(_groupId);
   CreateImageLro::Args args;
   args.isTestBubble = true;
   args.instanceId = instanceId;
   args.snapshotPITImages = snapshotPITImages;
   args.locations = locations;
   args.disableNics = disableNics;
   args.keepOnlyReplicatedDisks = keepOnlyReplicatedDisks;
   args.fullCloneDisks = fullCloneDisks.GetValueOr(false);
   Kernix::Ref<CreateImageLro> lro(new CreateImageLro(this, std::move(args)));
   _core.StartConsolidationTask(*lro, Tav::Replica::TaskInfo::Operation::groupCreateTestBubbleImage,
                                "createTestBubbleImage", result);
}

void ReplicationGroupImpl::CreateFailoverImage(const Kernix::Optional<std::string>& instanceId, bool snapshotPITImages,
                                               Zulat::DataArray<Tav::Replica::IdentSpec>* locations, bool disableNics,
                                               bool keepOnlyReplicatedDisks, Tav::Replica::DormantRepSpec* dormant,
                                               Kernix::Ref<Zulat::MoRef>& result)
{
   GroupOpLogContext ctx(_groupId);
   CreateImageLro::Args args;
   args.instanceId = instanceId;
   args.snapshotPITImages = snapshotPITImages;
   args.locations = locations;
   args.disableNics = disableNics;
   args.keepOnlyReplicatedDisks = keepOnlyReplicatedDisks;
   args.dormant = dormant;
   Kernix::Ref<CreateImageLro> lro(new CreateImageLro(this, std::move(args)));
   _core.StartConsolidationTask(*lro, Tav::Replica::TaskInfo::Operation::groupCreateFailoverImage,
                                "createFailoverImage", result);
}

void ReplicationGroupImpl::RevertImage(Zulat::MoRef* image, const Kernix::Optional<bool>& disksOnly,
                                       Kernix::Ref<Zulat::MoRef>& result)
{
   GroupOpLogContext ctx(_groupId);
   Kernix::Ref<RevertImageLro> lro(new RevertImageLro(this, image, disksOnly.GetValueOr(false)));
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
   const Kernix::Ref<PromoteImageLro> _lro;
};

} // namespace

void ReplicationGroupImpl::PromoteImage(Zulat::MoRef* imageRef, Kernix::Ref<Zulat::MoRef>& result)
{
   GroupOpLogContext ctx(_groupId);
   auto fail = [this](TavErrorCode::ErrNum code, const std::string& comment) {
      TavError err = TavError::NewTav(code);
      err.Comment(comment).SetGroupID(_groupId);
      err.ThrowZulatExc();
      std::abort(); // only a success returns, and none is thrown
   };
   Kernix::Ref<PromoteImageLro> lro;
   std::string instanceId;
   std::string taskId;
   {
      Kernix::System::ScopedWriteLock stateLock(*_groupState);
      Kernix::System::ScopedWriteLock lock(*this);
      if (!_activeImage)
         fail(TavErrorCode::InvalidGroupImage, "Missing failover image");
      if (!_activeImage->IsTestBubble())
         fail(TavErrorCode::NotTestImage, "Not a test image");
      if (!SameRef(imageRef, _activeImage->_GetRef().get()))
         fail(TavErrorCode::InvalidGroupImage, "The requested image is not the active one");
      if (_independent)
         fail(TavErrorCode::PromoteNotSupported, "Promoting not supported for independent instances");
      const RetentionPolicyRef policy = _config->policy;
      if (!policy)
         fail(TavErrorCode::PromoteNotSupported, "Promoting instances only supported with MPIT");
      if (!policy->tiers || policy->tiers->items.empty())
         fail(TavErrorCode::PromoteNotSupported, "Promoting instances requires tiers");
      if (policy->tiers->items.size() != 1)
         fail(TavErrorCode::PromoteNotSupported, "Promoting instances requires exactly one tier");
      if (!policy->tiers->items.front() || policy->tiers->items.front()->granularityMinutes != 0)
         fail(TavErrorCode::PromoteNotSupported, "Promoting instances requires no granularity");
      if (TavError err = ValidateGroupOnQarnXra(_groupId)) {
         Log(TavLogger::MiscLog(), Logger::LEVEL_ERROR, "Group %1 not on qarn xra databastore: %2",
             ::ToString(_groupId), err.Summarize());
         fail(TavErrorCode::PromoteNotSupported, err.Summarize());
      }
      if (Kernix::Ref<GroupLro> running = _groupState->GetPromoteLro()) {
         auto* slot = dynamic_cast<PromoteSlot*>(running.get());
         result = slot ? slot->GetTaskRef() : nullptr;
         return;
      }
      instanceId = _activeImage->GetInstanceId();
      Kernix::Ref<ReplicationGroupImpl> self(this);
      lro = new PromoteImageLro(_activeImage.get(),
                                [self, instanceId](TavLro* done) { self->OnPromoteDone(instanceId, done); });
      taskId = Kernix::StringUtil::GenerateUuid();
      LroTaskSpec spec;
      spec.taskId = taskId;
      spec.operation = Tav::Replica::TaskInfo::Operation::promoteImage;
      spec.object = _GetRef();
      spec.method = Zulat::GetMoType<Tav::Replica::ReplicationGroup>()->FindMethod("promoteImage");
      spec.methodName = "promoteImage";
      Kernix::Ref<LroTask> task = lro->CreateTask(spec);
      result = task ? task->GetTaskRef() : nullptr;
      _groupState->SetPromoteLro(Kernix::Ref<GroupLro>(new PromoteSlot(result, lro)));
   }
   Log(TavLogger::MiscLog(), Logger::LEVEL_INFO, "Starting promote image for instance %1 for group %2 with task %3.",
       instanceId, ::ToString(_groupId), taskId);
   lro->Run().Ignored(TavLogger::MiscLog(), Logger::LEVEL_TRIVIA);
}

void ReplicationGroupImpl::OnPromoteDone(const std::string& instanceId, TavLro* done)
{
   const LroResult r = done->GetResult();
   Kernix::System::ScopedWriteLock stateLock(*_groupState);
   Kernix::System::ScopedWriteLock lock(*this);
   _groupState->ClearPromoteLro();
   if (r.error)
      return;
   auto it = _instanceIndex.find(instanceId);
   if (it == _instanceIndex.end())
      return;
   it->second->promoted = true;
   it->second->pinned = true;
   RecordAssign("latestInstances[" + instanceId + "]");
   QueueInstanceRefresh();
}

void ReplicationGroupImpl::QueueInstanceRefresh()
{
   // A reload that read the instances before the flags were stored may
   // publish its list after this change; one more reload, read now, comes
   // after it.
   Kernix::Ref<ReplicationGroupImpl> self(this);
   TavWorkQueue::Queue(TavWorkQueue::ConsolidationWorkQueue, true,
                       [self] { self->RefreshInstances(false).Ignored(TavLogger::MiscLog()); });
}

void ReplicationGroupImpl::CancelPromote(Kernix::Ref<Zulat::MoRef>& result)
{
   GroupOpLogContext ctx(_groupId);
   Kernix::Ref<ReplicationGroupImpl> self(this);
   Kernix::Ref<CancelPromoteImageLro> lro(new CancelPromoteImageLro(_groupId, [self](TavLro* done) {
      const LroResult r = done->GetResult();
      if (!r.error) {
         const std::string id = CancelPromoteImageLro::DemotedLabel(r);
         if (!id.empty()) {
            self->DemoteInstance(id);
         }
         return;
      }
      Log(TavLogger::MiscLog(), Logger::LEVEL_WARNING, "Canceling promoted instance '%1' for group %2 failed with %3",
          std::string(), ::ToString(self->_groupId), r.error.Summarize());
   }));
   LroTaskSpec spec;
   spec.taskId = Kernix::StringUtil::GenerateUuid();
   spec.operation = Tav::Replica::TaskInfo::Operation::cancelPromote;
   spec.object = _GetRef();
   spec.method = Zulat::GetMoType<Tav::Replica::ReplicationGroup>()->FindMethod("cancelPromote");
   spec.methodName = "cancelPromote";
   Kernix::Ref<LroTask> task = lro->CreateTask(spec);
   Log(TavLogger::MiscLog(), Logger::LEVEL_INFO, "Starting cancel promote image for group %1 with task %2.",
       ::ToString(_groupId), spec.taskId);
   lro->Run().Ignored(TavLogger::MiscLog(), Logger::LEVEL_TRIVIA);
   result = task ? task->GetTaskRef() : nullptr;
}

void ReplicationGroupImpl::DemoteInstance(const std::string& instanceId)
{
   Kernix::System::ScopedWriteLock stateLock(*_groupState);
   Kernix::System::ScopedWriteLock lock(*this);
   Log(TavLogger::MiscLog(), Logger::LEVEL_INFO, "Demoting instance %1 for group %2", instanceId, ::ToString(_groupId));
   auto it = _instanceIndex.find(instanceId);
   if (it == _instanceIndex.end()) {
      return;
   }
   it->second->promoted = false;
   it->second->pinned = false;
   RecordAssign("latestInstances[" + instanceId + "]");
   QueueInstanceRefresh();
}

} // namespace TavServer

/*
 * Builds a group image's object, sets its starting state from the group's database row and guards
 * the ways it can end, by revert, detach or completed failover. Create constructs the object and
 * loads the state before handing it out, so a caller does not see an image whose load failed. The
 * state and the description reference are read and changed under the object's lock, while database
 * calls, the image deletion and unregistering run with it released. The description is handed out
 * by reference and replaced as a whole, which lets getters return it without copying.
 */
#include "server/replica/ReplicaGroupImageImpl.h"

#include "platform/kernix/Logger.h"
#include "server/core/Timestamp.h"
#include "server/db/DistDb.h"
#include "server/image/ImageStorageServices.h"
#include "server/replica/GroupInstanceDataImpl.h"
#include "shared/LockRank.h"
#include "shared/TavErrorCode.h"
#include "shared/TavLogger.h"
#include "shared/TavMsgFmt.h"

namespace TavServer {

using Logger = Kernix::Service::Logger;

const char* ReplicaGroupImageImpl::StateText(int32_t state)
{
   switch (state) {
      case kCreated: return "created";
      case kReverted: return "reverted";
      case kDetached: return "detached";
      case kPrepareInProgress: return "prepare_in_progress";
      case kPrepared: return "prepared";
      case kFinalizeInProgress: return "finalize_in_progress";
      case kCommited: return "commited";
      default: return "??";
   }
}

// Params must carry a group state, since the managed-object id is built from its group id. The
// suffix keeps a failover image and a test bubble of one group apart: the same group id gives one
// id ending in FO and one ending in TB. Missing file and disk lists become empty arrays, so later
// code finds a list object in the description.
ReplicaGroupImageImpl::ReplicaGroupImageImpl(const Params& p)
   : TavServerManagedObjectImpl(kMoIdPrefix + ::ToString(p.groupState->GetGroupId()) + (p.isTestBubble ? "TB" : "FO"),
                                LockRank::REPLICAGROUPIMAGE),
     _groupState(p.groupState),
     _instanceData(p.instanceData),
     _instance(p.instance),
     _isTestBubble(p.isTestBubble),
     _snapshotPITImages(p.snapshotPITImages),
     _disableNICs(p.disableNICs),
     _keepOnlyReplicatedDisks(p.keepOnlyReplicatedDisks),
     _optimizeReprotect(p.optimizeReprotect),
     _imageDir(p.imageDir),
     _vmImage(new Tav::Replica::VirtualMachineImage())
{
   Kernix::Ref<Tav::Replica::IdentSpec> ident(new Tav::Replica::IdentSpec());
   ident->id = ::ToString(p.groupState->GetGroupId());
   ident->location = p.imageDir.ToLocation();
   _vmImage->virtualMachineIdent = ident;
   _vmImage->configFiles = p.configFiles ? p.configFiles : new Zulat::DataArray<Tav::Replica::ConfigFileImage>();
   _vmImage->disks = p.disks ? p.disks : new Zulat::DataArray<Tav::Replica::DiskImage>();
}

TavError ReplicaGroupImageImpl::Create(const Params& params, Kernix::Ref<ReplicaGroupImageImpl>& out)
{
   out = new ReplicaGroupImageImpl(params);
   TavError err = out->LoadStateFromDb();
   if (err) {
      // LoadStateFromDb fails only before it sets a state, so the object is still created here and
      // RevertOrDetach goes on to the deletion. An error of that cleanup is logged, and the caller
      // gets the load error.
      if (!params.existing)
         out->RevertOrDetach(ImageDeleteMode::DELETE_ALL, {}).Ignored(TavLogger::ImageLog(), Logger::LEVEL_WARNING);
      out = nullptr;
   }
   return err;
}

TavError ReplicaGroupImageImpl::LoadStateFromDb()
{
   std::string op;
   TavError err = DistDb::RouteAnd(_groupState->GetGroupId(),
                                   [&](DistDb& db) { return db.GetOpInProgress(_groupState->GetGroupId(), op); });
   // No row means that no operation was interrupted, so the image stays created and the load
   // succeeds.
   if (err.IsTavCode(TavErrorCode::DbObjectNotFound))
      return TavError::NONE;
   if (err)
      return err.Comment("Couldn't load image state from DB for group %1.", TavMsgFmt(_groupState->GetGroupId()));
   Kernix::Service::Log(TavLogger::RecoverLog(), Logger::LEVEL_INFO, "Image state from DB: %1", op);
   Kernix::System::ScopedWriteLock lock(*this);
   // Both operations resume as prepare_in_progress, from which SetPrepared can go on. An operation
   // not listed here, such as ADD, leaves the image created.
   if (op == "PreparingCTI" || op == "CommitToImage")
      _state = kPrepareInProgress;
   else if (op == "PreparedCTI")
      _state = kPrepared;
   else if (op == "FinalizingCTI")
      _state = kFinalizeInProgress;
   return TavError::NONE;
}

Kernix::Ref<Zulat::MoRef> ReplicaGroupImageImpl::_GetRef() const
{
   return Kernix::Ref<Zulat::MoRef>(Zulat::MakeMoRef(_GetType()->GetName(), GetMoId()));
}

void ReplicaGroupImageImpl::GetVirtualMachines(Kernix::Ref<Zulat::DataArray<Tav::Replica::VirtualMachineImage>>& result)
{
   result = new Zulat::DataArray<Tav::Replica::VirtualMachineImage>();
   // The array is new on each call, but its one element is the shared description, so a caller
   // must not change it.
   result->items.emplace_back(GetVmImage());
}

std::string ReplicaGroupImageImpl::GetTimestamp()
{
   Kernix::Ref<TimestampState> clock = _groupState->GetClockState();
   return Timestamp::ToCorrectedString(_instance.startTime, clock.get());
}

std::string ReplicaGroupImageImpl::GetInstanceId() { return _instance.instanceLabel; }

Kernix::Ref<Tav::Replica::GroupImageInfo> ReplicaGroupImageImpl::GetGroupImageInfo()
{
   Kernix::Ref<Tav::Replica::GroupImageInfo> info(new Tav::Replica::GroupImageInfo());
   info->groupId = ::ToString(_groupState->GetGroupId());
   GetVirtualMachines(info->virtualMachines);
   info->timestamp = GetTimestamp();
   info->instanceId = GetInstanceId();
   info->testBubble = _isTestBubble;
   info->snapshotPITImages = _snapshotPITImages;
   info->optimizeReprotect = _optimizeReprotect;
   return info;
}

Kernix::Ref<Tav::Replica::VirtualMachineImage> ReplicaGroupImageImpl::GetVmImage() const
{
   // The lock needs a non-const object, hence the cast; only the reference is copied under it.
   Kernix::System::ScopedReadLock lock(const_cast<ReplicaGroupImageImpl&>(*this));
   return _vmImage;
}

int32_t ReplicaGroupImageImpl::GetState() const
{
   Kernix::System::ScopedReadLock lock(const_cast<ReplicaGroupImageImpl&>(*this));
   return _state;
}

std::string ReplicaGroupImageImpl::ToString() const
{
   // GetState takes the read lock, so this must not be called by code that already holds the
   // object's lock.
   return GetMoId() + "; type " + (_isTestBubble ? "TB" : "FO") + "; state " + StateText(GetState());
}

TavError ReplicaGroupImageImpl::RevertOrDetach(ImageDeleteMode mode, const Progress& progress)
{
   {
      // The state is claimed before the deletion starts. While the deletion runs without the lock,
      // a commit step is refused because the state is no longer created, and a second revert
      // returns success at once, which does not mean that the files are gone yet.
      Kernix::System::ScopedWriteLock lock(*this);
      switch (_state) {
         case kReverted:
         case kDetached: return TavError::NONE;
         case kCommited: return TavError::NewTav(TavErrorCode::ImageAlreadyCommitted);
         case kPrepareInProgress:
         case kPrepared:
         case kFinalizeInProgress: return TavError::NewTav(TavErrorCode::ImageCommitInProgress);
         default: break;
      }
      _state = mode == ImageDeleteMode::KEEP_FILES ? kDetached : kReverted;
   }
   TavError err = ImageMgmt::DeleteImage(*this, mode, progress);
   if (err) {
      Kernix::System::ScopedWriteLock lock(*this);
      // Only a created image gets as far as the deletion, so created is the state to go back to,
      // and the revert can be called again.
      _state = kCreated;
      return err;
   }
   UnregisterServerObject(this);
   return TavError::NONE;
}

bool ReplicaGroupImageImpl::IsPreparedOrFinalizing() const
{
   // The state is read once, so both comparisons see the same value even if another thread moves
   // it from prepared to finalizing.
   const int32_t state = GetState();
   return state == kPrepared || state == kFinalizeInProgress;
}

bool ReplicaGroupImageImpl::IsFinalizing() const { return GetState() == kFinalizeInProgress; }

TavError ReplicaGroupImageImpl::SetFinalizing()
{
   const Tav_UUID groupId = _groupState->GetGroupId();
   return StepState(kPrepared, kFinalizeInProgress, "finalize_inprogress",
                    [&](DistDb& db) { return db.SetFinalizingCommitToImage(groupId); });
}

void ReplicaGroupImageImpl::CompleteFailover()
{
   // Logged before the write lock is taken, because ToString locks too; a repeated call therefore
   // still writes this line.
   Kernix::Service::Log(TavLogger::FailoverLog(), Logger::LEVEL_INFO, "Completed Failover for image %1", ToString());
   {
      Kernix::System::ScopedWriteLock lock(*this);
      // The test and the change share one lock scope, so of two callers only one goes on to give
      // back the datastore reference.
      if (_state == kCommited)
         return;
      _state = kCommited;
   }
   ImageStorageServices::RemoveConfiguredDatastore(_imageDir.Datastore());
   UnregisterServerObject(this);
}

} // namespace TavServer

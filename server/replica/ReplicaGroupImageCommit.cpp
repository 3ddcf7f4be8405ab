// The group image's steps towards a commit: its preparation, the move to
// prepared, the check of its files and the replacement of its disks after a
// repair.
#include "platform/kernix/Logger.h"
#include "server/db/DistDb.h"
#include "server/image/ImageStorageServices.h"
#include "server/replica/ReplicaGroupImageImpl.h"
#include "shared/TavErrorCode.h"
#include "shared/TavLogger.h"
#include "shared/TavMsgFmt.h"

namespace TavServer {

using Logger = Kernix::Service::Logger;

// Checks the state under the read lock, runs the write with no lock held and takes the write lock
// only to set the new state. A failed write returns before that last part, so the state stays as
// it was and the step can be tried again. For example, SetPrepared on a created image ends at the
// first check with UnexpectedTransition and the database is not touched.
TavError ReplicaGroupImageImpl::StepState(int32_t from, int32_t to, const char* targetText,
                                          const std::function<TavError(DistDb&)>& write)
{
   {
      Kernix::System::ScopedReadLock lock(*this);
      if (_state != from) {
         return TavError::NewTav(TavErrorCode::UnexpectedTransition)
            .Comment("Transition from %1 to %2", StateText(_state), targetText);
      }
   }
   // The row is what a restart resumes from, so the object follows it and
   // never runs ahead of it.
   if (TavError err = DistDb::RouteAnd(_groupState->GetGroupId(), write))
      return err;
   Kernix::System::ScopedWriteLock lock(*this);
   _state = to;
   return TavError::NONE;
}

TavError ReplicaGroupImageImpl::PrepareForCommit(const Kernix::Ref<GroupState>& groupState,
                                                 Kernix::Ref<GroupInstanceDataImpl>& instanceData)
{
   // Group ids are compared, not GroupState pointers, so another object of the same group is
   // accepted. A null groupState is refused like a foreign one.
   if (!groupState || groupState->GetGroupId() != _groupState->GetGroupId()) {
      return TavError::NewTav(TavErrorCode::ImageOwnerMismatch)
         .Comment("Image associated with %1, not group %2", TavMsgFmt(_groupState->GetGroupId()),
                  groupState ? ::ToString(groupState->GetGroupId()) : std::string("<none>"));
   }
   if (_isTestBubble) {
      return TavError::NewTav(TavErrorCode::ImageTypeMismatch).Comment("Cannot commit to a test-bubble image.");
   }
   // The instance is handed out before the state is looked at, so a repeated prepare gets it just
   // as the first one does.
   instanceData = _instanceData;
   int32_t state = kCreated;
   {
      Kernix::System::ScopedReadLock lock(*this);
      state = _state;
   }
   // ToString takes the read lock itself through GetState, so the scope above must have ended
   // before this call.
   Kernix::Service::Log(TavLogger::FailoverLog(), Logger::LEVEL_INFO, "Failover prep for image %1", ToString());
   switch (state) {
      case kReverted:
      case kDetached: return TavError::New().Comment("Image already %1, cannot be commited.", StateText(state));
      case kCreated: break;
      default: return TavError::NONE;
   }
   const DbKey key = _instance.groupInstanceKey;
   const Tav_UUID groupId = _groupState->GetGroupId();
   // The lock was dropped after the state was copied, so StepState tests for created once more: an
   // image reverted in between is refused with UnexpectedTransition.
   return StepState(kCreated, kPrepareInProgress, "prepare_inprogress",
                    [&](DistDb& db) { return db.SetPreparingCommitToImage(groupId, key); });
}

TavError ReplicaGroupImageImpl::SetPrepared()
{
   const Tav_UUID groupId = _groupState->GetGroupId();
   return StepState(kPrepareInProgress, kPrepared, "prepared",
                    [&](DistDb& db) { return db.SetPreparedCommitToImage(groupId); });
}

TavError ReplicaGroupImageImpl::ValidateFiles()
{
   Kernix::Ref<Tav::Replica::VirtualMachineImage> vm = GetVmImage();
   if (_isTestBubble || !vm || !vm->configFiles || vm->configFiles->items.empty()) {
      return TavError::New().Comment("Image %1 lists no configuration file", ToString());
   }
   for (const auto& file : vm->configFiles->items) {
      const Path path = _imageDir.Join(file ? file->baseFileName : std::string());
      // A path that is not valid is not looked up at all; its own error is returned instead.
      TavError err = path.IsValid() ? ImageStorageServices::CheckFileExists(path) : path.GetError();
      if (err)
         return err.Comment("Path %1 is considered invalid.", path.FullPath());
   }
   if (vm->disks) {
      for (const auto& disk : vm->disks->items) {
         // Configuration files are looked up by name in the image directory, but a disk brings its
         // own location and may lie elsewhere.
         const Path path = disk && disk->diskIdent ? Path::FromLocation(disk->diskIdent->location.get()) : Path();
         TavError err = path.IsValid() ? ImageStorageServices::CheckFileExists(path) : path.GetError();
         if (err)
            return err.Comment("Path %1 is considered invalid.", path.FullPath());
      }
   }
   return TavError::NONE;
}

TavError ReplicaGroupImageImpl::SetDisks(const Kernix::Ref<Zulat::DataArray<Tav::Replica::DiskImage>>& disks)
{
   Kernix::System::ScopedWriteLock lock(*this);
   if (_isTestBubble || !_vmImage || !_vmImage->configFiles || _vmImage->configFiles->items.empty()) {
      // GetMoId is used here because ToString would take the object's lock again while this method
      // holds it for writing.
      return TavError::New().Comment("Image %1 is no failover image with configuration files", GetMoId());
   }
   // Readers hold the old description; they keep it whole.
   Kernix::Ref<Tav::Replica::VirtualMachineImage> next(new Tav::Replica::VirtualMachineImage(*_vmImage));
   // Null disks become an empty list, as in the constructor. The change stays in memory; no row is
   // written here.
   next->disks = disks ? disks : new Zulat::DataArray<Tav::Replica::DiskImage>();
   _vmImage = next;
   return TavError::NONE;
}

} // namespace TavServer

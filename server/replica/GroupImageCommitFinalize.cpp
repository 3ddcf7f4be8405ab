// The finalize half of a commit to image: the group ends and its prepared
// failover image becomes the virtual machine's own. A finalize that stops
// after the image went to "finalize_in_progress" (the row says
// "FinalizingCTI") is finished by a later call or, after a restart, when the
// group is loaded.
#include "platform/kernix/Logger.h"
#include "platform/kernix/StringUtil.h"
#include "server/core/RetryHelper.h"
#include "server/core/TavWorkQueue.h"
#include "server/db/DistDb.h"
#include "server/image/ImageStorageServices.h"
#include "server/lro/TavLro.h"
#include "server/replica/ImageReattach.h"
#include "server/replica/ReplicaServices.h"
#include "server/replica/GroupImageCommit.h"
#include "server/replica/GroupVmObject.h"
#include "server/storage/MoCallContext.h"
#include "server/wire/GroupClientHandler.h"
#include "shared/TavErrorCode.h"
#include "shared/TavLogger.h"
#include "shared/TavMsgFmt.h"

namespace TavServer {

namespace {

using Logger = Kernix::Service::Logger;

} // namespace

void GroupImageCommit::FinalizeCommitToImage(Zulat::MoRef* image, Kernix::Ref<Zulat::MoRef>& result)
{
   GroupOpLogContext ctx(_core.GetGroupId());
   Kernix::Ref<TavLro> lro(new GroupRoleLro<GroupImageCommit>(
      "FinalizeCommitToImageLro", _core.Keep(*this),
      [ref = Kernix::Ref<Zulat::MoRef>(image)](GroupImageCommit& commit, TavLro& op) {
         TavError err = commit.FinalizeCommitToImageInt(ref.get());
         op.SetResult(err ? LroResult(err) : LroResult(Kernix::Ref<Zulat::Any>(), TavError::NONE));
      }));
   _core.StartConsolidationTask(*lro, Tav::Replica::TaskInfo::Operation::groupCommitToImage, "commitToImage", result);
}

TavError GroupImageCommit::FinalizeCommitToImageInt(Zulat::MoRef* imageRef)
{
   Kernix::System::ScopedWriteLock stateLock(*_core.GetGroupState());
   // Ending the session is what the quiesce is for here: the removal clears
   // the session itself, which takes the request lock the quiesce would
   // still hold, and the group state's lock keeps new requests out.
   {
      GroupCore::QuiesceGuard quiesce(_core.GetHandler(), true);
   }
   Kernix::Ref<ReplicaGroupImageImpl> image;
   if (imageRef) {
      Kernix::Ref<Zulat::ManagedObject> mo = LookupServerObject(imageRef->GetId());
      image = dynamic_cast<ReplicaGroupImageImpl*>(mo.get());
   }
   if (!image) {
      return TavError::NewTav(TavErrorCode::ManagedObjectNotFound).SetObj(imageRef).SetGroupID(_core.GetGroupId());
   }
   // A prepared image of another group would end this group in its place.
   if (image->GetGroupState()->GetGroupId() != _core.GetGroupId()) {
      return TavError::NewTav(TavErrorCode::ImageOwnerMismatch)
         .Comment("Image associated with %1, not group %2", TavMsgFmt(image->GetGroupState()->GetGroupId()),
                  TavMsgFmt(_core.GetGroupId()))
         .SetGroupID(_core.GetGroupId());
   }
   return DoFinalizeCommitToImage(image);
}

TavError GroupImageCommit::DoFinalizeCommitToImage(const Kernix::Ref<ReplicaGroupImageImpl>& image)
{
   RetryClassObj retryClass(kRetryClassCritical);
   const std::string gid = ::ToString(_core.GetGroupId());
   std::vector<std::string> datastores;
   Log(TavLogger::FailoverLog(), Logger::LEVEL_INFO, "Starting FinalizeCommitToImage for group %1", gid);
   if (TavError err = _core.CheckNoMoveInProgress()) {
      return err;
   }
   Log(TavLogger::FailoverLog(), Logger::LEVEL_VERBOSE, "Image state for group %1 - %2", gid, image->ToString());
   if (!image->IsPreparedOrFinalizing()) {
      return TavError::NewTav(TavErrorCode::UnexpectedTransition)
         .Comment("Trying to finalize")
         .SetGroupID(_core.GetGroupId());
   }
   {
      DistDb db;
      if (TavError err = DistDb::Route(db, _core.GetGroupId())) {
         // Only a database that is not there any more means an earlier
         // finalize removed the group; any other failure leaves the group
         // and the image as they are.
         if (!err.IsTavCode(TavErrorCode::DbObjectNotFound)) {
            return err.Comment("While trying to finalize commit to image");
         }
         err.Comment("While trying to finalize commit to image").Ignored(TavLogger::FailoverLog(), Logger::LEVEL_INFO);
         Log(TavLogger::FailoverLog(), Logger::LEVEL_WARNING,
             "DistDb for group '%1' no longer available, attempting object cleanup.", gid);
         ReleaseCommittedGroup({});
         image->CompleteFailover();
         return TavError::NONE;
      }
   }
   Kernix::Ref<GroupVmObject> vm = _core.GetVm();
   if (vm) {
      if (TavError err = vm->GetConfiguredDatastores(datastores)) {
         return err;
      }
   }
   if (!image->IsFinalizing()) {
      if (TavError err = image->SetFinalizing()) {
         return err;
      }
   }
   if (TavError err = RemoveGroupForCommit()) {
      return err;
   }
   ReleaseCommittedGroup(datastores);
   image->CompleteFailover();
   return TavError::NONE;
}

TavError GroupImageCommit::RemoveGroupForCommit()
{
   WorkflowClassObj workflow(4, ::ToString(_core.GetGroupId()));
   GroupRemoval::RemoveOptions options;
   options.destroy = true;
   options.commitToImage = true;
   options.independentInstances = _core.IsIndependent();
   if (TavError err = _removal.RemoveGroupInt(options)) {
      return err.Comment("Committing to image.");
   }
   return TavError::NONE;
}

void GroupImageCommit::ReleaseCommittedGroup(const std::vector<std::string>& datastores)
{
   _core.NotifyRemoved();
   _core.Unregister();
   for (const std::string& ds : datastores) {
      ReplicaServices::RemoveConfiguredDatastore(ds);
   }
}

TavError GroupImageCommit::RollFinalizeCTIInProgressForward(bool& retried)
{
   retried = false;
   const std::string gid = ::ToString(_core.GetGroupId());
   DbGroupInstance row;
   bool disksLeft = true;
   TavError found = DistDb::RouteAnd(_core.GetGroupId(), [&](DistDb& db) {
      TavError err = db.GetGroupInstanceWithImage(_core.GetGroupId(), row);
      std::vector<DbDiskInfo> disks;
      if (err.IsTavCode(TavErrorCode::DbObjectNotFound) && !db.GetAllDisksForGroup(_core.GetGroupId(), disks)) {
         disksLeft = !disks.empty();
      }
      return err;
   });
   if (found.IsTavCode(TavErrorCode::DbObjectNotFound) && !disksLeft) {
      // The removal had got past the image's rows, which go after the rows
      // of the disks: only its rest is left, and the image's files are the
      // machine's already. With a disk row left nothing is removed, as the
      // removal would take the image's disks with it.
      found.Comment("No image left to finalize CTI with for group %1", gid)
         .Ignored(TavLogger::RecoverLog(), Logger::LEVEL_INFO);
      if (Kernix::Ref<GroupClientHandler> handler = _core.GetHandler()) {
         handler->ClearSession();
      }
      std::vector<std::string> datastores;
      Kernix::Ref<GroupVmObject> vm = _core.GetVm();
      TavError err = vm ? vm->GetConfiguredDatastores(datastores) : TavError::NONE;
      if (!err) {
         err = RemoveGroupForCommit();
      }
      if (err) {
         err.Comment("In RollFinalizeCTIInProgressForward when retrying FinalizeCommitToImage on group %1", gid);
         err.PrintMessages(TavLogger::RecoverLog(), Logger::LEVEL_ERROR);
         return err;
      }
      ReleaseCommittedGroup(datastores);
      Log(TavLogger::RecoverLog(), Logger::LEVEL_INFO, "Found a retriable CTIInProgress group %1", gid);
      retried = true;
      return TavError::NONE;
   }
   if (found) {
      return found;
   }
   // The image is loaded only to be completed: its disks and files already
   // belong to the virtual machine and are not re-attached.
   Kernix::Ref<ReplicaGroupImageImpl> image;
   if (TavError err = ImageMgmt::GetImageInfo(_core.GetGroupState(), nullptr, row.groupInstanceKey, image)) {
      return err;
   }
   if (!image) {
      return TavError::NewTav(TavErrorCode::InvalidGroupImage)
         .Comment("Couldn't load image to finalize CTI with for group %1", gid)
         .SetGroupID(_core.GetGroupId());
   }
   // What loading the image took is given back when the group keeps it, so
   // that the group's own image load finds it again.
   auto unload = [&] {
      if (_core.GetGroupState()->GetImageKey() == row.groupInstanceKey) {
         _core.GetGroupState()->ClearImageKey();
      }
      if (Kernix::Ref<GroupClientHandler> handler = _core.GetHandler()) {
         handler->ClearFailoverImage();
      }
      if (image->GetState() != ReplicaGroupImageImpl::kCommited) {
         ImageStorageServices::RemoveConfiguredDatastore(image->GetImageDir().Datastore());
      }
   };
   if (Kernix::Ref<GroupClientHandler> handler = _core.GetHandler()) {
      // Ending the session also deactivates it, under the request lock.
      handler->ClearSession();
   }
   if (!image->IsFinalizing()) {
      unload();
      return TavError::NONE;
   }
   if (TavError err = DoFinalizeCommitToImage(image)) {
      err.Comment("In RollFinalizeCTIInProgressForward when retrying FinalizeCommitToImage on group %1", gid);
      err.PrintMessages(TavLogger::RecoverLog(), Logger::LEVEL_ERROR);
      unload();
      return err;
   }
   Log(TavLogger::RecoverLog(), Logger::LEVEL_INFO, "Found a retriable CTIInProgress group %1", gid);
   retried = true;
   return TavError::NONE;
}

} // namespace TavServer

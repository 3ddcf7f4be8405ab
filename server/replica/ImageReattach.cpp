/*
 * Turns the database row of a group's image back into a live ReplicaGroupImageImpl while the group
 * loads. GetImageInfo reads the image and group rows, takes a reference on the image directory's
 * datastore, rebuilds the disk and configuration-file lists when an instance is given, then claims
 * the group's image slot and creates the object. A finished image is handed to the caller. One
 * whose row is still reapable, or a promoted test image whose disks are gone, is reverted at once
 * and the caller gets null. The reads come first so that their failures leave the slot untouched.
 */
#include "server/replica/ImageReattach.h"

#include <algorithm>

#include "platform/kernix/Logger.h"
#include "server/db/DistDb.h"
#include "server/image/ImageConfigFiles.h"
#include "server/image/ImageMgmt.h"
#include "server/image/ImageStorageServices.h"
#include "server/image/PromotionSettle.h"
#include "server/wire/GroupClientHandler.h"
#include "shared/TavErrorCode.h"
#include "shared/TavLogger.h"
#include "shared/TavMsgFmt.h"

namespace TavServer {

namespace {

using Logger = Kernix::Service::Logger;

template <class... A>
void Log(int level, std::string_view fmt, const A&... args)
{
   Kernix::Service::Log(TavLogger::ImageLog(), level, fmt, args...);
}

// Gives null both when the state has no handler and when its handler is of another type, since
// dynamic_cast yields null in either case; callers test the result before using it.
Kernix::Ref<GroupClientHandler> HandlerOf(const GroupState& state)
{
   Kernix::Ref<GroupSessionHandler> h = state.GetHandler();
   return Kernix::Ref<GroupClientHandler>(dynamic_cast<GroupClientHandler*>(h.get()));
}

} // namespace

namespace ImageMgmt {

TavError GetImageInfo(const Kernix::Ref<GroupState>& groupState, const Kernix::Ref<GroupInstanceDataImpl>& instance,
                      const DbKey& key, Kernix::Ref<ReplicaGroupImageImpl>& image)
{
   // Cleared before anything can return, so a caller never mistakes an old image for the loaded
   // one when a read fails or no row exists.
   image = nullptr;
   const Tav_UUID& groupId = groupState->GetGroupId();
   DistDb db;
   if (TavError err = db.Route(groupId))
      return err;
   DbGroupImage row;
   if (TavError err = db.GetGroupImage(key, row)) {
      // A group without an image is the ordinary case, so a missing row is success with a null
      // image; only other database errors stop the load.
      if (err.IsTavCode(TavErrorCode::DbObjectNotFound)) {
         Log(Logger::LEVEL_INFO, "No image found for group %1 instance %2. Do nothing.", TavMsgFmt(groupId),
             key.ToSql());
         return TavError::NONE;
      }
      Log(Logger::LEVEL_WARNING, "Db error can't get image info for group %1 instance %2", TavMsgFmt(groupId),
          key.ToSql());
      return err;
   }
   // Read before the datastore reference is taken, so that a failure here has nothing to give
   // back.
   DbGroupInfo group;
   if (TavError err = db.GetGroupInfo(groupId, group))
      return err;
   const Path imageDir(row.dsPath, row.relPath);
   // The image keeps this reference until its deletion; a failed
   // re-attachment gives it back.
   ImageStorageServices::AddConfiguredDatastore(imageDir.Datastore());
   auto fail = [&imageDir](TavError err) {
      ImageStorageServices::RemoveConfiguredDatastore(imageDir.Datastore());
      return err;
   };

   Kernix::Ref<Zulat::DataArray<Tav::Replica::ConfigFileImage>> configFiles(
      new Zulat::DataArray<Tav::Replica::ConfigFileImage>());
   Kernix::Ref<Zulat::DataArray<Tav::Replica::DiskImage>> disks(new Zulat::DataArray<Tav::Replica::DiskImage>());
   // Filled from info when an instance is given and straight from the database otherwise. In the
   // second case info stays empty, and so do disks and configFiles.
   DbGroupInstance instanceRow;
   GroupInstanceInfo info;
   if (instance) {
      if (TavError err = GetGroupInfoForInstance(groupId, key, info))
         return fail(err);
      instanceRow = info.instance;
      // Collects what both calls below report; it is looked at once after them, so a disk error
      // does not keep the configuration files from being examined too.
      TavErrorSet errors;
      DiskImageRequest request;
      request.isTestBubble = row.isTestBubble;
      request.snapshotPITImages = row.snapshotPITImages;
      request.reattach = true;
      CreateDiskImages(groupId, info.diskInstances, info.disks, imageDir, request, *disks, errors);
      ConfigCopyRequest copy;
      copy.reattach = true;
      copy.rewrite.isTestBubble = row.isTestBubble;
      copy.rewrite.snapshotPITImages = row.snapshotPITImages;
      copy.rewrite.optimizeReprotect = row.optimizeReprotect;
      copy.instanceKey = key;
      // Holds pointers into info rather than copies, so info must stay alive and unmoved until
      // CopyConfigFiles has returned.
      QcfInstance qcf{&info.configFiles, &info.diskInstances};
      CopyConfigFiles(db, groupId, Path(group.configDirDsPath, group.configDirRelPath), qcf, imageDir, copy, *disks,
                      *configFiles, errors);
      if (TavError err = errors.SummaryError()) {
         Log(Logger::LEVEL_WARNING, "Failed to load a completed image for group %1 instance %2", TavMsgFmt(groupId),
             key.ToSql());
         return fail(err);
      }
   } else if (TavError err = db.GetGroupInstance(key, instanceRow)) {
      return fail(err);
   }
   // A group has one image slot. A valid key here means it is already taken, and overwriting it
   // would lose track of the image that holds it.
   if (groupState->GetImageKey().Valid()) {
      return fail(TavError::New().Comment("Inconsistency detected: expected zero image before image reloading"
                                          "group %1 instance %2 or group is being destructed",
                                          TavMsgFmt(groupId), key.ToSql()));
   }
   // The slot and the failover mark are set before the object is made, so a failing Create has to
   // take both back.
   groupState->SetImageKey(key);
   Kernix::Ref<GroupClientHandler> handler = HandlerOf(*groupState);
   if (!row.isTestBubble && handler)
      handler->SetFailoverImage();

   ReplicaGroupImageImpl::Params params;
   params.instanceData = instance;
   params.instance = instanceRow;
   params.isTestBubble = row.isTestBubble;
   params.snapshotPITImages = row.snapshotPITImages;
   params.disableNICs = row.disableNICs;
   params.keepOnlyReplicatedDisks = row.keepOnlyReplicatedDisks;
   params.optimizeReprotect = row.optimizeReprotect;
   params.imageDir = imageDir;
   params.groupState = groupState;
   params.configFiles = configFiles;
   params.disks = disks;
   params.existing = true;
   if (TavError err = ReplicaGroupImageImpl::Create(params, image)) {
      // The object could not be made; the image's files stay for the next
      // load, and nothing holds the slot, the mark or the reference.
      if (groupState->GetImageKey() == key)
         groupState->ClearImageKey();
      if (!row.isTestBubble && handler)
         handler->ClearFailoverImage();
      return err;
   }
   // A promotion whose revert could not remove the row left it reading
   // complete over disks already gone: its removal is finished. Disks on a
   // datastore that cannot be seen (not mounted yet) are not gone: the row
   // stays for the next load.
   const bool promotedAway = !row.isReapable && row.isTestBubble && instanceRow.isPromoted && !disks->items.empty() &&
                             std::all_of(disks->items.begin(), disks->items.end(), [&info](const auto& d) {
                                // A null entry, or one without diskIdent, counts as not gone, as
                                // does any answer but kGone: with two disks, one gone and one on
                                // an unmounted datastore, all_of is false and the image is kept.
                                // Emptiness is ruled out beforehand because all_of is true for an
                                // empty range.
                                return d && d->diskIdent &&
                                       PromotionSettle::FileSeen(Path::FromLocation(d->diskIdent->location.get()),
                                                                 info) == PromotionSettle::Seen::kGone;
                             });
   if (!row.isReapable && !promotedAway) {
      Log(Logger::LEVEL_INFO, "Re-Attached %1 image for group %2 instance %3 image %4",
          row.isTestBubble ? "test-bubble" : "fail-over", TavMsgFmt(groupId), key.ToSql(), image->ToString());
      return TavError::NONE;
   }
   if (promotedAway) {
      Log(Logger::LEVEL_INFO, "Removing the test image of promoted instance %1 of group %2: its disks are gone",
          key.ToSql(), TavMsgFmt(groupId));
   } else {
      Log(Logger::LEVEL_INFO, "Revert incomplete image for group %1 instance %2", TavMsgFmt(groupId), key.ToSql());
   }
   TavError err = image->RevertOrDetach(ImageDeleteMode::DELETE_ALL, {});
   image = nullptr;
   // The slot is cleared only if it still names this instance; by now the revert may have emptied
   // it.
   if (groupState->GetImageKey() == key) {
      groupState->ClearImageKey();
      if (handler)
         handler->ClearFailoverImage();
   }
   if (err)
      return err.Comment("Failed to clean up incomplete image for group %1 instance %2", TavMsgFmt(groupId),
                         key.ToSql());
   return TavError::NONE;
}

} // namespace ImageMgmt

} // namespace TavServer

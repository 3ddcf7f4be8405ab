/*
 * Runs the cancellation as one job: DoAsyncWork calls Cancel and turns its outcome into the job's
 * result, which DemotedLabel lets a caller unpack. Cancel works under the group state's write lock
 * from settling an unfinished promotion to the last database write. It goes disk by disk, file
 * first and row second, and clears the instance's own mark after the loop. A failure returns at
 * once and leaves the remaining steps undone.
 */
#include "server/image/CancelPromoteImageLro.h"

#include <unistd.h>

#include "platform/kernix/Logger.h"
#include "platform/zulat/Primitive.h"
#include "server/core/TavWorkQueue.h"
#include "server/db/DistDb.h"
#include "server/image/PromotionSettle.h"
#include "server/lro/DiskPrune.h"
#include "server/storage/FileSystemDisk.h"
#include "server/storage/GroupState.h"
#include "shared/TavErrorCode.h"
#include "shared/TavLogger.h"

namespace TavServer {

namespace {
using Logger = Kernix::Service::Logger;
using Label = Zulat::Primitive<std::string>;
} // namespace

CancelPromoteImageLro::CancelPromoteImageLro(const Tav_UUID& groupId, bool forPromotion, DoneCallback done)
   : TavAsyncLro(true, LroTarget::Group(groupId), kNoProgressEventsSec, TavWorkQueue::ConsolidationWorkQueue,
                 std::move(done)),
     _groupId(groupId),
     _forPromotion(forPromotion)
{}

// A failed job, a result without a value and a value of another type all give the empty text, so a
// caller cannot tell a failure from "nothing was promoted" by this alone.
std::string CancelPromoteImageLro::DemotedLabel(const LroResult& result)
{
   if (result.error) {
      return "";
   }
   auto* label = dynamic_cast<Label*>(result.value.get());
   return label ? label->value : "";
}

TavError CancelPromoteImageLro::Cancel(std::string& label)
{
   DistDb db;
   if (TavError err = DistDb::Route(db, _groupId)) {
      return err.Comment("On routing to db for cancel promote");
   }
   // Only a loaded group is changed: a state made here would belong to no
   // group object, and one unloaded while this waited for its lock is gone.
   auto notLoaded = [this] {
      return TavError::NewTav(TavErrorCode::NoSuchGroup)
         .SetGroupID(_groupId)
         .Comment("The group %1 is not loaded", ::ToString(_groupId));
   };
   Kernix::Ref<GroupState> state = ObjectRegistry<GroupState>::Get(_groupId, true);
   if (!state) {
      return notLoaded();
   }
   state->WriteLock();
   // Releases the lock on every return below. It is declared after `state`, so it is destroyed
   // first, while the reference still keeps the group state alive.
   struct Unlock {
      GroupState* s;
      ~Unlock() { s->Unlock(); }
   } unlock{state.get()};
   // Compares object identity, not just presence: a group unloaded and loaded again during the
   // wait has a new state object, and the lock held here would not guard it.
   if (ObjectRegistry<GroupState>::Get(_groupId, true) != state) {
      return notLoaded();
   }
   // A promotion that did not end is settled first: the one it finishes is
   // then the promoted instance cancelled below.
   if (TavError err = PromotionSettle::Settle(state, _forPromotion).error) {
      return err.Comment("On settling an unfinished promotion before cancel promote");
   }

   DbGroupInstance instance;
   TavError err = db.GetPromotedInstance(_groupId, instance);
   // Here this code means that no instance is promoted, which counts as success; `label` stays as
   // the caller passed it, empty.
   if (err.IsTavCode(TavErrorCode::NoSuchGroup)) {
      Kernix::Service::Log(TavLogger::MiscLog(), Logger::LEVEL_INFO,
                           "Group %1 doesn't have promoted instance to cancel", ::ToString(_groupId));
      return TavError::NONE;
   }
   if (err) {
      return err;
   }
   std::vector<DbDiskInstance> disks;
   if ((err = db.GetDiskInstancesForGroupInstance(instance.groupInstanceKey, disks))) {
      return err.Comment("On getting disk instances for group to cancel promote");
   }
   for (const DbDiskInstance& di : disks) {
      if (!di.promotedName) {
         continue;
      }
      DbDiskInfo disk;
      if ((err = db.GetDiskInfo(di.diskID, disk))) {
         return err.Comment("On getting disk info for promote cancel").SetDiskID(di.diskID);
      }
      const Path promoted = DiskPrune::PromotedDiskName(disk, di);
      // The file goes before the row that names it. A run that stopped between the two steps can
      // be repeated, because a file that is already gone is passed over and the row is still
      // reset.
      if (::access(promoted.FullPath().c_str(), F_OK) == 0) {
         if ((err = FileSystemDisk::DeleteDisk(promoted, {}))) {
            return err.Comment("On deleting promoted instance disk").SetDiskID(di.diskID);
         }
      }
      if ((err = db.ResetDiskInstancePromoteState(di.diskInstanceKey))) {
         return err.Comment("On reseting disk instance promote state").SetDiskID(di.diskID);
      }
   }
   if ((err = db.MarkInstancePromoted(instance.groupInstanceKey, false))) {
      return err.Comment("On marking group instance as no longer promoted");
   }
   label = instance.instanceLabel;
   return TavError::NONE;
}

void CancelPromoteImageLro::DoAsyncWork()
{
   Kernix::Service::Log(TavLogger::MiscLog(), Logger::LEVEL_VERBOSE, "Canceling promoted instance for group %1",
                        ::ToString(_groupId));
   std::string label;
   TavError err = Cancel(label);
   if (err) {
      err.SetGroupID(_groupId).Comment("On cancel promoted instance");
      Complete(LroResult(err));
      return;
   }
   Complete(LroResult(Kernix::Ref<Zulat::Any>(new Label(label)), TavError::NONE));
}

} // namespace TavServer

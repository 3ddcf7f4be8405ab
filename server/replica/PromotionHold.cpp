/*
 * Finds a holding instance in two passes over the database. The first gathers the instance keys of
 * the disks that carry a promoted name; the second walks the group's instance rows and reports the
 * first one that is marked promoted or whose key was gathered.
 */
#include "server/replica/PromotionHold.h"

#include <set>

namespace TavServer::PromotionHold {

TavError HeldInstance(DistDb& db, const Tav_UUID& groupId, std::string& label)
{
   label.clear();
   std::vector<DbDiskInfo> disks;
   if (TavError err = db.GetAllDisksForGroup(groupId, disks)) {
      return err;
   }
   std::set<int64_t> named;
   for (const DbDiskInfo& disk : disks) {
      std::vector<DbDiskInstance> instances;
      if (TavError err = db.GetDiskInstancesForDisk(disk, instances)) {
         return err;
      }
      for (const DbDiskInstance& di : instances) {
         if (di.promotedName && !di.groupInstanceKey.isNull) {
            named.insert(di.groupInstanceKey.value);
         }
      }
   }
   std::vector<DbGroupInstance> rows;
   if (TavError err = db.GetGroupInstances(groupId, DbInstanceFilter(), rows)) {
      return err;
   }
   for (const DbGroupInstance& row : rows) {
      // Pruning cancels only the promoted flag: a pruned row still holds while a disk with a
      // promoted name refers to its key.
      if ((row.isPromoted && !row.isPruned) ||
          (!row.groupInstanceKey.isNull && named.count(row.groupInstanceKey.value) > 0)) {
         label = row.instanceLabel;
         return TavError::NONE;
      }
   }
   return TavError::NONE;
}

} // namespace TavServer::PromotionHold

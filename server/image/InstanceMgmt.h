// InstanceMgmt: the bookkeeping of a group's point-in-time instances: which
// completed instances the retention policy keeps and which are stale
// (PruneCheck), and the prune that removes stale, incomplete and partly
// pruned instances (PruneInstances, PruneInstance).
//
// Retention: the newest instance, the failover image's instance with every
// older one, pinned instances and what the policy's tiers select are kept;
// an independent-instances policy keeps everything. Older instances than
// the newest one holding a base disk (an extended disk) lose their keep
// flag unless the group is archival.
//
// Prune: the instance row is marked pruned before anything is removed, and
// deleted only after its disk instances were consolidated and its
// configuration files detached; a failure in between leaves it marked, and
// the next PruneInstances finishes it before anything else. At most one
// instance is marked at a time.
//
// Threads: the caller's thread; no lock of its own. Callers hold the
// group's locks; each call routes its own database handle.
#pragma once

#include <optional>
#include <vector>

#include "server/core/Timestamp.h"
#include "server/db/DbRecords.h"
#include "server/db/RetentionPolicy.h"
#include "server/lro/DiskPrune.h"
#include "shared/TavError.h"

namespace TavServer {

class GroupState;

// What instance management reads of one group instance: the group's
// settings (with the retention policy), the instance row, its configuration
// files, its disk-instance rows and, at the same positions, their disk rows.
struct GroupInstanceInfo {
   DbGroupInfo group;
   DbGroupInstance instance;
   std::vector<DbFileInfo> configFiles;
   std::vector<DbDiskInstance> diskInstances;
   std::vector<DbDiskInfo> disks;
};

// The record of one instance (instance key) of groupId; an error, carrying
// the group id, when the instance or one of its disks cannot be read. An
// instance may list no configuration file (a group replicated disk by disk).
// After a failure to read the disk instances or their disks `out` is empty.
TavError GetGroupInfoForInstance(const Tav_UUID& groupId, const DbKey& instanceKey, GroupInstanceInfo& out);

namespace InstanceMgmt {

// One completed instance as the retention check sees it.
struct RetentionInstance {
   DbKey groupInstanceKey;
   Timestamp startTime;
   bool isPinned = false;
};
// Newest first (descending key).
using RetentionList = std::vector<RetentionInstance>;

// True when one of the disk instances is a base disk started again on top
// of an older instance (depth 0 with a parent).
bool HasBaseDisk(const std::vector<DbDiskInstance>& diskInstances);

// Overwrites each disk entry (disk row and disk instance) of target whose
// disk source also has with the source's; the others stay.
void CopyDiskEntries(const GroupInstanceInfo& source, GroupInstanceInfo& target);

// Leaves key untouched when the group has no completed, unpruned instance.
TavError GetOldestInstanceKey(const Tav_UUID& groupId, DbKey& key);
// Whether a completed, unpruned instance other than the oldest has a base disk.
TavError LookupInstances(const Tav_UUID& groupId, bool& hasBaseDisk);

bool IsIndependentPolicy(const RetentionPolicyRef& policy);

// Sets the keep flags the policy's tiers select; never clears one.
void ApplyRetentionPolicy(const GroupState& group, const RetentionList& instances, const RetentionPolicyRef& policy,
                          std::vector<bool>& keep);
// Among the first count instances, clears the flags of those older than the
// newest one with a base disk.
TavError MarkInstancesAfterBaseDisk(const GroupState& group, const RetentionList& instances, size_t count,
                                    std::vector<bool>& keep);
// Splits instances into kept and stale ones; both lists are empty on failure.
TavError PruneCheck(const GroupState& group, const RetentionList& instances, const RetentionPolicyRef& policy,
                    bool removeMPITsBeforeBaseDisks, RetentionList& keepList, RetentionList& staleList);
TavError PruneCheck(const GroupState& group, const RetentionList& instances, const RetentionPolicyRef& policy,
                    RetentionList& keepList, RetentionList& staleList);

// Finishes the instance a prune marked and did not end (a crash, a failed
// step), from the steps its disk instances recorded; *found tells whether
// there was one.
TavError FinishPartialPrune(const Kernix::Ref<GroupState>& group, bool sync, bool* found = nullptr);
// The housekeeping prune: finishes a partly pruned instance, prunes the
// incomplete ones (the one being received only with pruneCurrent) and the
// disk-move helpers when no move runs.
TavError PruneInstances(const Kernix::Ref<GroupState>& group, bool sync, bool pruneCurrent = false);
TavError PruneInstance(const Kernix::Ref<GroupState>& group, const DbKey& key, const PruneInstanceParams& params,
                       bool* marked = nullptr);
TavError RunInstancePrune(const Kernix::Ref<GroupState>& group, const DbKey& key, const PruneInstanceParams& params);
TavError PruneDiskMoveHelpers(const Kernix::Ref<GroupState>& group, bool sync);

} // namespace InstanceMgmt
} // namespace TavServer

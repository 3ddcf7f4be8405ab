/*
 * Decides which completed instances of a group stay and removes the ones that must go. The
 * decision works on a newest-first list and a parallel vector of keep flags: tiers set flags, the
 * failover image sets more, a base disk may clear some, and the flags then split the list in two.
 * Removal goes through one path that marks the instance row, consolidates its disks, detaches its
 * configuration files and deletes the row last, so the database records how far a prune came.
 * Housekeeping first resumes a marked instance, then removes incomplete ones, then disk-move
 * helpers. Entry points that lead to a prune take the group's recursive prune lock, because they
 * call one another.
 */
#include "server/image/InstanceMgmt.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "platform/kernix/Logger.h"
#include "server/db/DistDb.h"
#include "server/image/InstanceMgmtOptions.h"
#include "server/image/InstancePruneLro.h"
#include "server/lro/DiskPruneLro.h"
#include "server/storage/ConfigFile.h"
#include "server/storage/GroupState.h"
#include "shared/TavLogger.h"
#include "shared/TavMsgFmt.h"
#include "shared/TavUUID.h"
#include "types/TavReplica.h"

namespace TavServer {

// Reads stop at the first failure. When the instance row or its files fail, the group part already
// read stays in out, so a caller must look at the error before using any field.
TavError GetGroupInfoForInstance(const Tav_UUID& groupId, const DbKey& instanceKey, GroupInstanceInfo& out)
{
   out = GroupInstanceInfo();
   TavError err = DistDb::RouteAnd(groupId, [&](DistDb& db) {
      if (TavError e = db.GetGroupInfo(groupId, out.group)) {
         return e.Comment("On getting group info for instance info");
      }
      if (TavError e = db.GetGroupInstance(instanceKey, out.instance)) {
         return e;
      }
      if (TavError e = db.GetInstanceFiles(instanceKey, out.configFiles)) {
         return e;
      }
      // An instance without configuration files is read as it is: a group
      // replicated disk by disk has none, and its load reads every instance.
      TavError e = db.GetDiskInstancesForGroupInstance(instanceKey, out.diskInstances);
      // Sized to match diskInstances before the loop, so each disk row lands at the position of
      // its disk instance. After a failed query the size is zero and the loop does not run.
      out.disks.resize(e ? 0 : out.diskInstances.size());
      for (size_t i = 0; !e && i < out.diskInstances.size(); ++i) {
         e = db.GetDiskInfo(out.diskInstances[i].diskID, out.disks[i]);
      }
      if (e) {
         // The disk part is whole or absent: callers pair disks[i] with
         // diskInstances[i].
         out = GroupInstanceInfo();
      }
      return e;
   });
   // Set outside the lambda so that the id is attached whichever step failed.
   if (err) {
      err.SetGroupID(groupId);
   }
   return err;
}

namespace InstanceMgmt {

namespace {

using Logger = Kernix::Service::Logger;

std::string TimeText(const Timestamp& t) { return Timestamp::ToUncorrectedString(t); }

// Makes no promise about the order of out; callers that need the oldest or an ascending order
// compare the keys themselves.
TavError CompletedInstances(DistDb& db, const Tav_UUID& groupId, std::vector<DbGroupInstance>& out)
{
   DbInstanceFilter filter;
   filter.completed = 1;
   filter.pruned = 0;
   TavError err = db.GetGroupInstances(groupId, filter, out);
   if (err) {
      err.Comment("Looking up instances of group %1", TavMsgFmt(groupId));
   }
   return err;
}

bool IsSet(const Tav_UUID& id) { return id.id[0] != '\0'; }

} // namespace

// Depth 0 with a null parent is simply the start of a chain and does not count; depth 0 with a
// parent does. An empty list gives false.
bool HasBaseDisk(const std::vector<DbDiskInstance>& diskInstances)
{
   return std::any_of(diskInstances.begin(), diskInstances.end(),
                      [](const DbDiskInstance& di) { return di.depth == 0 && !di.parentInstanceKey.isNull; });
}

// Entries are matched by disk id, not by position, since the two records may list their disks
// differently. The row and its disk instance are replaced together to keep the pairing by index,
// and the first match in source wins. Checking both sizes keeps the loops in range if the vectors
// differ in length.
void CopyDiskEntries(const GroupInstanceInfo& source, GroupInstanceInfo& target)
{
   for (size_t t = 0; t < target.disks.size() && t < target.diskInstances.size(); ++t) {
      for (size_t s = 0; s < source.disks.size() && s < source.diskInstances.size(); ++s) {
         if (source.disks[s].diskID == target.disks[t].diskID) {
            target.disks[t] = source.disks[s];
            target.diskInstances[t] = source.diskInstances[s];
            break;
         }
      }
   }
}

TavError GetOldestInstanceKey(const Tav_UUID& groupId, DbKey& key)
{
   return DistDb::RouteAnd(groupId, [&](DistDb& db) {
      std::vector<DbGroupInstance> instances;
      TavError err = CompletedInstances(db, groupId, instances);
      if (err) {
         return err;
      }
      for (size_t i = 0; i < instances.size(); ++i) {
         // The first instance is taken without a comparison, so whatever the caller left in key
         // cannot win as the smallest.
         if (i == 0 || DbKey::Compare(instances[i].groupInstanceKey, key) < 0) {
            key = instances[i].groupInstanceKey;
         }
      }
      return TavError::NONE;
   });
}

TavError LookupInstances(const Tav_UUID& groupId, bool& hasBaseDisk)
{
   return DistDb::RouteAnd(groupId, [&](DistDb& db) {
      std::vector<DbGroupInstance> instances;
      TavError err = CompletedInstances(db, groupId, instances);
      if (err) {
         return err;
      }
      // Ascending key order puts the oldest instance at index 0, which the loop below skips by
      // starting at 1. With one instance or none the loop does not run and the answer is false.
      std::sort(instances.begin(), instances.end(), [](const DbGroupInstance& a, const DbGroupInstance& b) {
         return DbKey::Compare(a.groupInstanceKey, b.groupInstanceKey) < 0;
      });
      for (size_t i = 1; i < instances.size(); ++i) {
         std::vector<DbDiskInstance> disks;
         // A failed read returns before hasBaseDisk is assigned, so the caller's value is
         // meaningful only on success.
         err = db.GetDiskInstancesForGroupInstance(instances[i].groupInstanceKey, disks);
         if (err) {
            return err.SetGroupID(groupId);
         }
         if (HasBaseDisk(disks)) {
            hasBaseDisk = true;
            return TavError::NONE;
         }
      }
      hasBaseDisk = false;
      return TavError::NONE;
   });
}

// A null policy is not independent.
bool IsIndependentPolicy(const RetentionPolicyRef& policy)
{
   return policy && dynamic_cast<const Tav::Replica::IndependentRetentionPolicy*>(policy.get()) != nullptr;
}

// Expects instances newest first and keep with one flag for each of them. Flags are only set here,
// so several tiers add up to the union of what each selects, and index 0 is left to the caller
// unless the policy is independent.
void ApplyRetentionPolicy(const GroupState& group, const RetentionList& instances, const RetentionPolicyRef& policy,
                          std::vector<bool>& keep)
{
   // An independent policy keeps every instance until the client releases
   // it, whether or not it has tiers.
   if (IsIndependentPolicy(policy)) {
      std::fill(keep.begin(), keep.end(), true);
      return;
   }
   if (!policy || !policy->tiers || policy->tiers->size() == 0) {
      return;
   }
   const Tav_UUID& groupId = group.GetGroupId();
   const size_t n = instances.size();
   for (size_t t = 0; t < policy->tiers->size(); ++t) {
      const Tav::Replica::RetentionPolicy::Tier& tier = *(*policy->tiers)[t];
      Log(TavLogger::DeltaLog(), Logger::LEVEL_VERBOSE, "Applying retention policy for group %1, tier (%2, %3)",
          TavMsgFmt(groupId), tier.granularityMinutes, tier.numSlots);
      // Granularity 0 means no time grid: the tier keeps the numSlots instances that follow the
      // newest. With 3 slots and 3 instances, indexes 1 and 2 are kept and the bound on n ends the
      // loop. A negative slot count is raised to 0 and selects nothing.
      if (tier.granularityMinutes == 0) {
         for (size_t i = 1; i <= static_cast<size_t>(std::max(tier.numSlots, 0)) && i < n; ++i) {
            keep[i] = true;
            Log(TavLogger::DeltaLog(), Logger::LEVEL_VERBOSE, "Instance at start time %1 retained for group %2",
                TimeText(instances[i].startTime), TavMsgFmt(groupId));
         }
         continue;
      }
      // Multiplying as unsigned avoids signed overflow, which is undefined. A granularity of
      // 40000000 minutes gives 2400000000 seconds, which turns negative as int32_t, and the check
      // below skips the tier; this check also prevents a modulo by zero.
      const int32_t period = static_cast<int32_t>(static_cast<uint32_t>(tier.granularityMinutes) * 60u);
      if (period <= 0 || n == 0) {
         continue;
      }
      Kernix::Ref<TimestampState> state = group.GetClockState();
      if (!state) {
         state = TavTimeUtil::CreateDefaultTimestampState();
      }
      Timestamp keepTime = instances[0].startTime;
      // Rounds the newest start time down to a period boundary of the adjusted clock. The
      // remainder takes the sign of the dividend in C++, so -10 % 3600 is -10; adding the period
      // gives 3590, and the keep time still moves back, never forward.
      int64_t offset = Timestamp::Adjusted(keepTime, state.get()) % period;
      if (offset < 0) {
         offset += period;
      }
      keepTime.seconds -= offset;
      uint32_t slots = static_cast<uint32_t>(tier.numSlots);
      bool first = true;
      size_t last = 0;
      // Each pass keeps the oldest instance that is not older than the keep time and comes after
      // the last one kept. Take 60 minutes, 3 slots, starts at 10:20, 10:05, 9:40, 9:10 and 8:30,
      // and boundaries on the hour. The keep times 10:00, 9:00 and 8:00 select 10:05, 9:10 and
      // 8:30; 9:40 gets no flag from this tier.
      while (slots != 0) {
         // Zero can stand for "none found" because the search starts at last + 1, which is at
         // least 1.
         size_t candidate = 0;
         for (size_t j = last + 1; j < n; ++j) {
            Log(TavLogger::DeltaLog(), Logger::LEVEL_VERBOSE,
                "Checking retention policy for group %1, instance time %2, keep time = %3", TavMsgFmt(groupId),
                TimeText(instances[j].startTime), TimeText(keepTime));
            // The list is newest first, so everything after this instance is older still and
            // cannot qualify.
            if (instances[j].startTime.Internal() < keepTime.Internal()) {
               break;
            }
            candidate = j;
         }
         if (candidate != 0) {
            keep[candidate] = true;
            Log(TavLogger::DeltaLog(), Logger::LEVEL_VERBOSE, "Instance at start time %1 retained for group %2",
                TimeText(instances[candidate].startTime), TavMsgFmt(groupId));
            last = candidate;
            --slots;
         } else {
            Log(TavLogger::DeltaLog(), Logger::LEVEL_VERBOSE, "No instance to retain around keep time %1 for group %2",
                TimeText(keepTime), TavMsgFmt(groupId));
            // An empty period uses up a slot, so a tier reaches back over a span of time rather
            // than until it has found numSlots instances. Only the first period is exempt, as the
            // newest instance may be alone in it. This also guarantees that the loop ends once the
            // list is exhausted.
            if (!first) {
               --slots;
            }
         }
         first = false;
         keepTime.seconds -= period;
      }
   }
}

// "After" refers to the position in the newest-first list, so the flags cleared belong to older
// instances. Flags at count and beyond are not touched, and keep must hold at least count entries.
TavError MarkInstancesAfterBaseDisk(const GroupState& group, const RetentionList& instances, size_t count,
                                    std::vector<bool>& keep)
{
   const Tav_UUID& groupId = group.GetGroupId();
   return DistDb::RouteAnd(groupId, [&](DistDb& db) {
      DbGroupInfo info;
      TavError err = db.GetGroupInfo(groupId, info);
      if (err) {
         return err.Comment("Getting archival info from db");
      }
      // A group with a source group keeps its flags as they are.
      if (IsSet(info.sourceGroupID)) {
         return TavError::NONE;
      }
      for (size_t i = 0; i < count && i < instances.size(); ++i) {
         std::vector<DbDiskInstance> disks;
         err = db.GetDiskInstancesForGroupInstance(instances[i].groupInstanceKey, disks);
         if (err) {
            return err.SetGroupID(groupId);
         }
         if (HasBaseDisk(disks)) {
            Log(TavLogger::DeltaLog(), Logger::LEVEL_VERBOSE,
                "Marking instances after the one that has a base disk for pruning for group %1", TavMsgFmt(groupId));
            // The instance with the base disk keeps its own flag. With count 5 and the base disk
            // at index 2, the flags at 3 and 4 are cleared. Nothing older needs a look after that,
            // so the search ends here.
            for (size_t j = i + 1; j < count; ++j) {
               keep[j] = false;
            }
            return TavError::NONE;
         }
      }
      return TavError::NONE;
   });
}

// The order of the steps matters: the base-disk step overrides the tiers, so it must run after
// them, while the image's range is protected by the count passed to it. The lists are filled only
// at the end, which leaves them empty on an error.
TavError PruneCheck(const GroupState& group, const RetentionList& instances, const RetentionPolicyRef& policy,
                    bool removeMPITsBeforeBaseDisks, RetentionList& keepList, RetentionList& staleList)
{
   keepList.clear();
   staleList.clear();
   Log(TavLogger::DeltaLog(), Logger::LEVEL_VERBOSE, "Prune check group %1 (has %2 consistent instances)",
       TavMsgFmt(group.GetGroupId()), static_cast<uint64_t>(instances.size()));
   if (instances.size() < 2) {
      keepList = instances;
      return TavError::NONE;
   }
   std::vector<bool> keep(instances.size(), false);
   keep[0] = true;
   ApplyRetentionPolicy(group, instances, policy, keep);
   const DbKey imageKey = group.GetImageKey();
   // The list size stands for "no image instance": the loop that keeps the older ones then does
   // nothing, and the base-disk step may look at the whole list.
   size_t f = instances.size();
   for (size_t i = 0; i < instances.size() && !imageKey.isNull; ++i) {
      if (instances[i].groupInstanceKey == imageKey) {
         f = i;
         break;
      }
   }
   for (size_t j = f; j < instances.size(); ++j) {
      keep[j] = true;
   }
   if (!IsIndependentPolicy(policy) && removeMPITsBeforeBaseDisks) {
      // Passing f confines the clearing to instances newer than the image's. With 5 instances, the
      // image at index 3 and a base disk at 1, only index 2 loses its flag; 3 and 4 remain kept.
      TavError err = MarkInstancesAfterBaseDisk(group, instances, f, keep);
      if (err) {
         return err;
      }
   }
   // A pin is tested apart from the flags, so it holds even where the base-disk step cleared the
   // flag. Both lists stay newest first.
   for (size_t i = 0; i < instances.size(); ++i) {
      (keep[i] || instances[i].isPinned ? keepList : staleList).push_back(instances[i]);
   }
   return TavError::NONE;
}

TavError PruneCheck(const GroupState& group, const RetentionList& instances, const RetentionPolicyRef& policy,
                    RetentionList& keepList, RetentionList& staleList)
{
   return PruneCheck(group, instances, policy, InstanceMgmtOptions::removeMPITsBeforeBaseDisks, keepList, staleList);
}

TavError FinishPartialPrune(const Kernix::Ref<GroupState>& group, bool sync, bool* found)
{
   // The lock is recursive because PruneInstances already holds it when it calls this, and
   // PruneInstance takes it once more below.
   std::lock_guard<std::recursive_mutex> pruning(group->PruneLock());
   const Tav_UUID& groupId = group->GetGroupId();
   if (found) {
      *found = false;
   }
   return DistDb::RouteAnd(groupId, [&](DistDb& db) {
      DbInstanceFilter marked;
      marked.pruned = 1;
      std::vector<DbGroupInstance> partly;
      TavError err = db.GetGroupInstances(groupId, marked, partly);
      if (err) {
         return err;
      }
      // More than one marked row is only logged; a call finishes the first row returned and leaves
      // the others marked.
      if (partly.size() > 1) {
         Log(TavLogger::DeltaLog(), Logger::LEVEL_WARNING, "Group %1 has %2 instances marked pruned",
             TavMsgFmt(groupId), static_cast<uint64_t>(partly.size()));
      }
      if (partly.empty()) {
         return TavError::NONE;
      }
      // Set before the prune runs, so found can be true together with an error.
      if (found) {
         *found = true;
      }
      const DbGroupInstance& inst = partly.front();
      // A marked row without a key names nothing to finish: going on would
      // prune whatever a null key matches.
      if (inst.groupInstanceKey.isNull || !inst.isPruned) {
         return TavError::New()
            .SetGroupID(groupId)
            .Comment("An instance marked pruned has no key")
            .Comment("While completing partial prune");
      }
      Log(TavLogger::DeltaLog(), Logger::LEVEL_INFO, "Completing prune for instance %1 (group %2)",
          inst.groupInstanceKey.ToSql(), TavMsgFmt(groupId));
      err = PruneInstance(group, inst.groupInstanceKey, {sync, false, false});
      if (err) {
         return err.Comment("While completing partial prune");
      }
      return TavError::NONE;
   });
}

// A failure to finish the marked instance ends the pass before another one is marked, which keeps
// unfinished prunes from piling up.
TavError PruneInstances(const Kernix::Ref<GroupState>& group, bool sync, bool pruneCurrent)
{
   std::lock_guard<std::recursive_mutex> pruning(group->PruneLock());
   const Tav_UUID& groupId = group->GetGroupId();
   Log(TavLogger::MiscLog(), Logger::LEVEL_INFO, "Instance mgmt starting %1 prune for group %2",
       sync ? "sync" : "async", TavMsgFmt(groupId));
   return DistDb::RouteAnd(groupId, [&](DistDb& db) {
      TavError err = FinishPartialPrune(group, sync);
      if (err) {
         return err;
      }
      DbInstanceFilter incompleteFilter;
      incompleteFilter.completed = 0;
      std::vector<DbGroupInstance> incomplete;
      // A failed listing is logged and does not stop the pass, which continues with the disk-move
      // helpers if no rows came back.
      db.GetGroupInstances(groupId, incompleteFilter, incomplete).Ignored(TavLogger::DeltaLog(), Logger::LEVEL_INFO);
      if (!incomplete.empty()) {
         DbGroupInfo info;
         err = db.GetGroupInfo(groupId, info);
         if (err) {
            return err;
         }
         Kernix::Ref<GroupInternalInterface> gi = group->GetGroupInterface();
         // A group without an interface counts as not independent.
         const bool independent = gi && gi->IsIndependent();
         for (const DbGroupInstance& inst : incomplete) {
            // The current instance is incomplete because it is still being received, so it is
            // skipped unless the caller asked for it. In that case the group's reference is
            // cleared first, so that the group row does not go on naming an instance about to be
            // removed.
            if (!info.currentInstanceKey.isNull && info.currentInstanceKey == inst.groupInstanceKey) {
               if (!pruneCurrent) {
                  continue;
               }
               db.ClearGroupCurrentInstanceKey(groupId).Ignored(TavLogger::DeltaLog(), Logger::LEVEL_INFO);
            }
            Log(TavLogger::DeltaLog(), Logger::LEVEL_INFO, "Pruning incomplete instance %1 (group %2)",
                inst.groupInstanceKey.ToSql(), TavMsgFmt(groupId));
            err = PruneInstance(group, inst.groupInstanceKey, {sync, independent, false});
            if (err) {
               return err.Comment("While pruning incomplete instance.");
            }
         }
      }
      // Helper instances are left alone while a move operation is set on the group.
      if (!group->GetMoveLro()) {
         err = PruneDiskMoveHelpers(group, sync);
         if (err) {
            return err.Comment("While pruning diskMoveHelper instance.");
         }
      }
      return TavError::NONE;
   });
}

// An error with marked false means that the instance was not marked and no disk or file was
// touched. An error with marked true leaves the row marked, and FinishPartialPrune can find it and
// run the steps again.
TavError PruneInstance(const Kernix::Ref<GroupState>& group, const DbKey& key, const PruneInstanceParams& params,
                       bool* marked)
{
   // Two passes finishing one instance at once would combine its disks
   // twice over.
   std::lock_guard<std::recursive_mutex> pruning(group->PruneLock());
   // A steady clock keeps the logged duration right when the host's time is changed.
   const auto start = std::chrono::steady_clock::now();
   if (marked) {
      *marked = false;
   }
   const Tav_UUID& groupId = group->GetGroupId();
   Log(TavLogger::DeltaLog(), Logger::LEVEL_INFO, "%1 pruning instance (key %2) from group %3",
       params.syncConsolidation ? "Sync" : "Async", key.ToSql(), TavMsgFmt(groupId));
   DistDb db;
   TavError err = DistDb::Route(db, groupId);
   if (!err) {
      err = db.MarkInstancePruned(key);
   }
   if (err) {
      return err;
   }
   if (marked) {
      *marked = true;
   }
   // The files are detached even if the disk step failed. Both errors are collected, and either
   // one prevents the row from being deleted.
   TavErrorSet errors;
   errors.Append(RunInstancePrune(group, key, params));
   errors.Append(ConfigFile::PruneInstanceFiles(*group, key, true));
   if (!errors.Empty()) {
      return errors.SummaryError();
   }
   // Must stay last: the marked row is what a later pass searches for, so deleting it earlier
   // would lose track of unfinished disk or file work.
   err = db.RemoveGroupInstance(key);
   if (err) {
      return err;
   }
   Log(TavLogger::DeltaLog(), Logger::LEVEL_INFO, "Completed instance prune (key %1, group %2) after %3 seconds.",
       key.ToSql(), TavMsgFmt(groupId),
       static_cast<int64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count()));
   return TavError::NONE;
}

TavError RunInstancePrune(const Kernix::Ref<GroupState>& group, const DbKey& key, const PruneInstanceParams& params)
{
   return DistDb::RouteAnd(group->GetGroupId(), [&](DistDb& db) {
      std::vector<DbDiskInstance> disks;
      TavError err = db.GetDiskInstancesForGroupInstance(key, disks);
      if (err) {
         return err.Comment("Prune failed to query disk database (GroupID=%1) (instanceKey=%2)",
                            TavMsgFmt(group->GetGroupId()), key.ToSql());
      }
      // The handler is held in a local reference so that BeginPrune and EndPrune reach the same
      // object even if the group's handler changes during the run.
      Kernix::Ref<GroupSessionHandler> handler = group->GetHandler();
      if (params.syncConsolidation && handler) {
         handler->BeginPrune();
      }
      Kernix::Ref<InstancePruneLro> lro(new InstancePruneLro(group, disks, params));
      lro->Run();
      // The error is stored rather than returned at once, so EndPrune also runs after a failed
      // prune and each BeginPrune is matched.
      err = lro->GetResult().error;
      if (params.syncConsolidation && handler) {
         handler->EndPrune();
      }
      return err;
   });
}

// The error is carried through each step, so the first failure skips the rest and is returned;
// disks handled before it stay pruned.
TavError PruneDiskMoveHelpers(const Kernix::Ref<GroupState>& group, bool sync)
{
   DistDb db;
   TavError err = DistDb::Route(db, group->GetGroupId());
   DbGroupInfo info;
   std::vector<DbDiskInfo> disks;
   if (!err) {
      err = db.GetGroupInfo(group->GetGroupId(), info);
   }
   if (!err) {
      err = db.GetAllDisksForGroup(group->GetGroupId(), disks);
   }
   for (size_t i = 0; !err && i < disks.size(); ++i) {
      err = DiskPrune::PruneDiskMoveHelperInstances(disks[i].diskID, group, sync);
   }
   return err;
}

} // namespace InstanceMgmt
} // namespace TavServer

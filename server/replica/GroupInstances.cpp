// The group's instance list: its loading, the completion of an instance,
// the prunes, the deletion, pin and unpin of one instance on request, and
// the lookup and reporting limit of independent instances.
#include "server/replica/GroupInstances.h"

#include <algorithm>
#include <set>

#include <unistd.h>

#include "platform/kernix/Logger.h"
#include "platform/kernix/Stress.h"
#include "platform/zulat/Soap.h"
#include "server/core/OpIdUtil.h"
#include "server/core/RetryHelper.h"
#include "server/core/StatsEvents.h"
#include "server/db/DistDb.h"
#include "server/image/InstanceMgmt.h"
#include "server/image/PromotionSettle.h"
#include "server/replica/GroupVmObject.h"
#include "server/replica/PromotionHold.h"
#include "server/replica/ReplicationGroupImplOptions.h"
#include "server/storage/ActiveDisk.h"
#include "server/storage/MoCallContext.h"
#include "server/wire/GroupClientHandler.h"
#include "server/wire/GroupClientHandlerOptions.h"
#include "server/wire/GroupErrorReporter.h"
#include "shared/TavLogger.h"

namespace TavServer {

namespace {

using Kernix::Service::Logger;

// Faults of the instance objects' database reads become errors here.
template <class F>
TavError Guarded(F&& f)
{
   try {
      f();
   } catch (const Zulat::MethodFault::Exception& e) {
      return TavError::NewTav(TavErrorCode::DbOperationFailed).Comment("%1", std::string(e.what()));
   } catch (const std::exception& e) {
      return TavError::NewTav(TavErrorCode::DbOperationFailed).Comment("%1", std::string(e.what()));
   }
   return TavError::NONE;
}

bool NewestFirst(const GroupInstances::InstanceRef& a, const GroupInstances::InstanceRef& b)
{
   return DbKey::Compare(a->GetInstanceKey(), b->GetInstanceKey()) > 0;
}

// The completed, unpruned instances, newest first. An instance in named
// (its disks named by a promotion) that is not marked promoted is pinned.
InstanceMgmt::RetentionList ToRetentionList(std::vector<DbGroupInstance> rows, const std::set<int64_t>& named = {})
{
   std::sort(rows.begin(), rows.end(), [](const DbGroupInstance& a, const DbGroupInstance& b) {
      return DbKey::Compare(a.groupInstanceKey, b.groupInstanceKey) > 0;
   });
   InstanceMgmt::RetentionList out;
   for (const DbGroupInstance& r : rows) {
      if (r.completionTime.IsSet() && !r.isPruned) {
         const bool promoting =
            !r.isPromoted && !r.groupInstanceKey.isNull && named.count(r.groupInstanceKey.value) > 0;
         out.push_back({r.groupInstanceKey, r.startTime, r.isPinned || promoting});
      }
   }
   return out;
}

// An instance whose disks a promotion named is pinned until the promotion
// is marked or undone: its promoted disks may hold the only copy of a test
// run's writes, and a prune would leave them named by no row.
TavError PromotingInstances(const Tav_UUID& groupId, std::set<int64_t>& named)
{
   return DistDb::RouteAnd(groupId, [&](DistDb& db) { return PromotionSettle::NamedInstances(db, groupId, named); });
}

// The completed, unpruned instance rows of the group.
TavError CompletedInstanceRows(const Tav_UUID& groupId, std::vector<DbGroupInstance>& rows)
{
   DbInstanceFilter filter;
   filter.completed = 1;
   filter.pruned = 0;
   return DistDb::RouteAnd(groupId, [&](DistDb& db) { return db.GetGroupInstances(groupId, filter, rows); });
}

uint32_t MaxToReportAtLoad(bool independent, const RetentionPolicyRef& policy)
{
   if (!independent) {
      return 0;
   }
   const auto* ind = static_cast<const Tav::Replica::IndependentRetentionPolicy*>(policy.get());
   return ind->maxInstancesToReport.IsSet()
             ? static_cast<uint32_t>(std::max<int64_t>(0, ind->maxInstancesToReport.GetValue()))
             : static_cast<uint32_t>(GroupClientHandlerOptions::maxIndependentInstances);
}

} // namespace

GroupInstances::GroupInstances(GroupCore& core, GroupRpoViolation& rpo, const RetentionPolicyRef& policy,
                               uint32_t unclaimed)
   : _core(core),
     _rpo(rpo),
     _maxInstancesToReport(MaxToReportAtLoad(core.IsIndependent(), policy)),
     _unclaimed(core.IsIndependent() ? unclaimed : 0)
{}

// ---- the list ----

TavError GroupInstances::ReloadInstanceList()
{
   std::lock_guard<std::mutex> reload(_reloadLock);
   std::vector<DbGroupInstance> rows;
   TavError err = CompletedInstanceRows(_core.GetGroupId(), rows);
   if (err) {
      return err;
   }
   std::sort(rows.begin(), rows.end(), [](const DbGroupInstance& a, const DbGroupInstance& b) {
      return a.groupInstanceKey.value > b.groupInstanceKey.value;
   });
   std::vector<InstanceRef> list;
   try {
      for (const DbGroupInstance& r : rows) {
         list.emplace_back(new GroupInstanceDataImpl(r, _core.GetGroupState()));
      }
   } catch (...) {
      return TavError::NewTav(TavErrorCode::DbOperationFailed).Comment("Reading the instances of the group");
   }
   GroupCore::WriteLocked group(_core);
   group.SetInstanceList(std::move(list));
   _rpo.RefreshRpoViolationLocked(group, false);
   return TavError::NONE;
}

TavError GroupInstances::LookupInstances(std::vector<DbGroupInstance>& out)
{
   const Tav_UUID& groupId = _core.GetGroupId();
   return DistDb::RouteAnd(groupId, [&](DistDb& db) { return db.GetGroupInstances(groupId, DbInstanceFilter(), out); });
}

TavError GroupInstances::LookupInstanceObjects(std::vector<InstanceRef>& out)
{
   const Tav_UUID& groupId = _core.GetGroupId();
   out.clear();
   std::vector<DbGroupInstance> rows;
   TavError err = CompletedInstanceRows(groupId, rows);
   if (err) {
      return err.Comment("Looking up instances of group %1", ::ToString(groupId));
   }
   std::map<std::string, InstanceRef> known;
   {
      GroupCore::ReadLocked group(_core);
      known = group.Index();
   }
   err = Guarded([&] {
      for (const DbGroupInstance& r : rows) {
         auto it = known.find(r.instanceLabel);
         out.push_back(it != known.end() ? it->second
                                         : InstanceRef(new GroupInstanceDataImpl(r, _core.GetGroupState())));
      }
   });
   if (err) {
      return err.Comment("Looking up instances of group %1", ::ToString(groupId));
   }
   std::stable_sort(out.begin(), out.end(), NewestFirst);
   return TavError::NONE;
}

void GroupInstances::NotifyInstanceComplete(const DbKey& instance)
{
   Log(TavLogger::DeltaLog(), Logger::LEVEL_VERBOSE, "Group %1 instance complete.", ::ToString(_core.GetGroupId()));
   QueuePreservingOpId([self = _core.Keep(*this), instance] { self->PublishCompletedInstance(instance); });
}

TavError GroupInstances::AddCompletedInstance(const DbKey& key)
{
   const Tav_UUID& groupId = _core.GetGroupId();
   DistDb db;
   if (TavError err = DistDb::Route(db, groupId)) {
      return err;
   }
   DbGroupInstance row;
   if (TavError err = db.GetGroupInstance(key, row)) {
      Log(TavLogger::DeltaLog(), Logger::LEVEL_ERROR, "Can't get completed instance %1 for group %2.", key.ToSql(),
          ::ToString(groupId));
      return err;
   }
   InstanceRef inst;
   if (TavError err = Guarded([&] { inst = new GroupInstanceDataImpl(row, _core.GetGroupState()); })) {
      return err;
   }
   GroupCore::WriteLocked group(_core);
   std::vector<InstanceRef> list = group.Instances();
   auto at = std::find_if(list.begin(), list.end(),
                          [&](const InstanceRef& i) { return DbKey::Compare(i->GetInstanceKey(), key) <= 0; });
   list.insert(at, inst);
   group.SetInstanceList(std::move(list));
   if (_core.IsIndependent()) {
      PublishIndependentInstancesLocked(group);
   }
   _rpo.RefreshRpoViolationLocked(group, false);
   return TavError::NONE;
}

void GroupInstances::PublishCompletedInstance(const DbKey& key)
{
   const Tav_UUID& groupId = _core.GetGroupId();
   const Kernix::Ref<GroupState>& state = _core.GetGroupState();
   GroupErrorReporter& errors = _core.Errors();
   const std::string gid = ::ToString(groupId);
   if (TavError err = AddCompletedInstance(key)) {
      err.Comment("Publishing new instance after instance complete.")
         .Ignored(TavLogger::DeltaLog(), Logger::LEVEL_INFO);
      return;
   }
   // The group state's write lock stays free: the disk prunes hold the
   // disk's requests, and a request may wait for that lock while it holds
   // one.
   GroupOperationGuard guard(state, false);
   state->InstanceLock().Lock();
   Log(TavLogger::DeltaLog(), Logger::LEVEL_VERBOSE, "Group %1 instance complete.", gid);
   WorkflowClassObj workflow(3, gid);
   if (!state->GetHandler() || state->IsDestroying() || state->GetMoveLro()) {
      state->InstanceLock().Unlock();
      return;
   }
   if (_core.IsIndependent()) {
      const uint32_t count = ++_unclaimed;
      const int32_t max = GroupClientHandlerOptions::maxIndependentInstances;
      if (static_cast<int64_t>(count) >= static_cast<int64_t>(max) + 1 &&
          !errors.GetLastError().IsTavCode(TavErrorCode::TooManyIndependentInstances)) {
         TavError err = TavError::NewTav(TavErrorCode::TooManyIndependentInstances);
         err.SetPrimitiveArgument<int32_t>("maxIndependentInstances", max);
         err.SetGroupID(groupId).Comment("Too many independent instances: %1", count);
         errors.SetError(err);
         Log(TavLogger::DeltaLog(), Logger::LEVEL_WARNING,
             "Group %1 has too many independent instances (%2). Setting lastGroupErr.", gid, count);
      }
   }
   _core.UpdateSirexState();
   StatsEvent ev;
   ev.Add("eventID", std::string("instanceComplete"));
   ev.Add("groupID", gid);
   ev.Add("instanceKey", key.value);
   StatsEvents::Post(ev);
   DistDb db;
   if (DistDb::Route(db, groupId)) {
      Log(TavLogger::DeltaLog(), Logger::LEVEL_INFO, "Failed to route to db on group (%1) on InstanceComplete", gid);
   } else if (const Kernix::Ref<GroupStatsInt>& counters = _core.GetStats()) {
      try {
         Kernix::Ref<Tav::Replica::GroupStats> stats = counters->GetStatsCopy();
         const auto& versions = Tav::Replica::officialVersions.all;
         const std::string text = Zulat::SerializeObjectToSoap(
            stats.get(), versions.size() > 1 ? versions[1] : Tav::Replica::officialVersions.version);
         if (TavError err = db.SetGroupSerializedStats(groupId, text)) {
            Log(TavLogger::DeltaLog(), Logger::LEVEL_INFO,
                "Failed to update group stats in database forgroup (groupID = %1), %2", gid, err.Summarize());
         }
      } catch (const std::exception& e) {
         Log(TavLogger::DeltaLog(), Logger::LEVEL_INFO,
             "Failed to serialize GroupStats object for group (groupID = %1), exception - %2", gid, e.what());
      }
   }
   db.Release();
   // The prune pass waits for its combines, which may take long: the
   // snapshots of the group go on meanwhile (a disk prune keeps the one
   // step they must not cross), and the group-operation lock keeps the
   // other group operations out.
   state->InstanceLock().Unlock();
   errors.SetHold(true);
   RefreshInstances(true)
      .Comment("Refreshing instances after instance complete.")
      .Ignored(TavLogger::DeltaLog(), Logger::LEVEL_INFO);
   errors.SetHold(false);
}

TavError GroupInstances::RefreshInstances(bool prune)
{
   // A promotion that could not mark its instance is finished (or undone)
   // here, not only when the group is next loaded.
   PromotionSettle::Settle(_core.GetGroupState(), false)
      .error.Comment("Settling the unfinished promotions of group %1", ::ToString(_core.GetGroupId()))
      .Ignored(TavLogger::MiscLog(), Logger::LEVEL_WARNING);
   TavError err = prune ? PruneGroupInstances(false) : TavError::NONE;
   TavError reload = ReloadInstanceList();
   if (reload && prune) {
      _core.Errors().SetError(reload);
   }
   if (prune) {
      if (Kernix::Ref<GroupVmObject> vm = _core.GetVm()) {
         vm->RefreshDiskSpaceUsage(true);
      }
   }
   return err ? err : reload;
}

RetentionPolicyRef GroupInstances::GetRetentionPolicy()
{
   GroupOpLogContext ctx(_core.GetGroupId());
   GroupCore::ReadLocked group(_core);
   return group.Config().policy;
}

// ---- prunes ----

TavError GroupInstances::PruneCheck(const std::vector<DbGroupInstance>& instances, uint32_t& completed, uint32_t& stale)
{
   std::set<int64_t> named;
   TavError err = PromotingInstances(_core.GetGroupId(), named);
   const InstanceMgmt::RetentionList list = ToRetentionList(instances, named);
   completed = static_cast<uint32_t>(list.size());
   stale = 0;
   InstanceMgmt::RetentionList keep, staleList;
   if (!err) {
      err = InstanceMgmt::PruneCheck(*_core.GetGroupState(), list, GetRetentionPolicy(), keep, staleList);
   }
   if (err) {
      return err.Comment("Couldn't compute stale instances");
   }
   stale = static_cast<uint32_t>(staleList.size());
   return TavError::NONE;
}

TavError GroupInstances::PruneGroupInstances(bool sync)
{
   if (sync) {
      return PrunePass(true);
   }
   {
      std::lock_guard<std::mutex> guard(_asyncPruneLock);
      if (_asyncPruneRunning) {
         _asyncPruneAgain = true;
         Log(TavLogger::MiscLog(), Logger::LEVEL_VERBOSE, "An async prune of group %1 is under way; it runs again",
             ::ToString(_core.GetGroupId()));
         return TavError::NONE;
      }
      _asyncPruneRunning = true;
   }
   while (true) {
      TavError err = PrunePass(false);
      std::lock_guard<std::mutex> guard(_asyncPruneLock);
      if (!_asyncPruneAgain) {
         _asyncPruneRunning = false;
         return err;
      }
      _asyncPruneAgain = false;
   }
}

TavError GroupInstances::PrunePass(bool sync)
{
   const Kernix::Ref<GroupState>& state = _core.GetGroupState();
   // The stale list is computed and pruned in one hold: another pass may
   // not prune what this one chose, nor this one what another finished.
   std::lock_guard<std::recursive_mutex> pruning(state->PruneLock());
   if (state->GetMoveLro()) {
      Log(TavLogger::MiscLog(), Logger::LEVEL_VERBOSE, "No prune since there is a move task in progress.");
      return TavError::NONE;
   }
   Log(TavLogger::MiscLog(), Logger::LEVEL_INFO, "Starting %1 prune for replication group %2", sync ? "sync" : "async",
       ::ToString(_core.GetGroupId()));
   TavError err = InstanceMgmt::PruneInstances(state, sync);
   // A pass that fails while a full sync runs leaves the group error as the
   // sync set it.
   Kernix::Ref<GroupClientHandler> handler = _core.GetHandler();
   if (!err || !handler || handler->GetState() != GroupClientHandler::kFullSync) {
      _core.Errors().SetError(err);
   }
   if (err) {
      return err;
   }
   std::vector<DbGroupInstance> rows;
   err = CompletedInstanceRows(_core.GetGroupId(), rows);
   std::set<int64_t> named;
   if (!err) {
      err = PromotingInstances(_core.GetGroupId(), named);
   }
   InstanceMgmt::RetentionList keep, stale;
   if (!err) {
      err =
         InstanceMgmt::PruneCheck(*state, ToRetentionList(std::move(rows), named), GetRetentionPolicy(), keep, stale);
   }
   if (err) {
      return err.Comment("Couldn't compute stale instances");
   }
   std::vector<DbKey> keys;
   for (const InstanceMgmt::RetentionList::value_type& r : stale) {
      keys.push_back(r.groupInstanceKey);
   }
   return PruneListedInstances(keys, sync, {});
}

TavError GroupInstances::PruneInstances()
{
   TavError err = PruneGroupInstances(true);
   ReloadInstanceList().Ignored(TavLogger::DeltaLog(), Logger::LEVEL_INFO);
   return err ? err.Comment("Instance mgmt prune for group %1", ::ToString(_core.GetGroupId())) : err;
}

TavError GroupInstances::RollBackHalfMadeDiskInstancesAtLoad()
{
   const Tav_UUID& groupId = _core.GetGroupId();
   const std::string gid = ::ToString(groupId);
   // A session the data path opened before the load makes its instances
   // itself; the half-made one may be its own.
   Kernix::Ref<GroupClientHandler> handler = _core.GetHandler();
   if (handler && handler->GetState() != 0) {
      return TavError::NONE;
   }
   const ActiveDisk::Services services = ActiveDisk::GroupServices(_core.GetGroupState());
   return DistDb::RouteAnd(groupId, [&](DistDb& db) {
      std::vector<DbDiskInfo> disks;
      TavError err = db.GetAllDisksForGroup(groupId, disks);
      if (err) {
         return err.Comment("Looking for half-made disk instances of group %1", gid);
      }
      TavErrorSet errors;
      for (const DbDiskInfo& row : disks) {
         if (!row.tempInstanceKey.Valid()) {
            continue;
         }
         // Files that cannot be seen now are not gone: the rollback waits
         // for the disk's next activation.
         if (::access(Path(row.dsPath, row.relPath).FullPath().c_str(), F_OK) != 0) {
            Log(TavLogger::DeltaLog(), Logger::LEVEL_WARNING,
                "Disk %1 of group %2 has a half-made instance and its folder cannot be reached; it is rolled back "
                "later",
                ::ToString(row.diskID), gid);
            continue;
         }
         Log(TavLogger::DeltaLog(), Logger::LEVEL_INFO,
             "Rolling back the half-made instance %1 of disk %2 while loading group %3", row.tempInstanceKey.ToSql(),
             ::ToString(row.diskID), gid);
         TavError one = ActiveDisk::RecoverState(db, row, services);
         if (one) {
            errors.Append(one.SetDiskID(row.diskID).Comment("Rolling back a half-made instance at the load"));
         }
      }
      return errors.SummaryError();
   });
}

TavError GroupInstances::FinishPruneAtLoad()
{
   const Tav_UUID& groupId = _core.GetGroupId();
   const std::string gid = ::ToString(groupId);
   DbInstanceFilter marked;
   marked.pruned = 1;
   std::vector<DbGroupInstance> partly;
   DbGroupInfo row;
   std::vector<DbDiskInfo> disks;
   std::vector<DbDiskInstance> links;
   TavError err = DistDb::RouteAnd(groupId, [&](DistDb& db) {
      TavError e = db.GetGroupInstances(groupId, marked, partly);
      if (!e && !partly.empty()) {
         e = db.GetGroupInfo(groupId, row);
      }
      if (!e && !partly.empty()) {
         e = db.GetAllDisksForGroup(groupId, disks);
      }
      if (!e && !partly.empty()) {
         e = db.GetDiskInstancesForGroupInstance(partly.front().groupInstanceKey, links);
      }
      return e;
   });
   if (err) {
      return err.Comment("Looking for an interrupted prune of group %1", gid);
   }
   if (partly.empty()) {
      return TavError::NONE;
   }
   // A move the process did not live through takes the disks over first;
   // its resume prunes before it moves anything.
   bool moving = row.lastMoveTaskStatus == "ongoing" || !row.moveDsPath.empty() || !row.moveRelPath.empty();
   for (const DbDiskInfo& d : disks) {
      moving = moving || !d.moveDsPath.empty() || !d.moveRelPath.empty();
   }
   if (moving) {
      Log(TavLogger::DeltaLog(), Logger::LEVEL_INFO,
          "Group %1 has an interrupted prune and a move to resume; the move finishes the prune", gid);
      return TavError::NONE;
   }
   // A folder that cannot be seen now (its datastore away) holds files
   // that are not gone: the prune waits for it rather than take it for a
   // finished combine.
   for (const DbDiskInstance& link : links) {
      for (const DbDiskInfo& d : disks) {
         if (d.diskID == link.diskID && ::access(Path(d.dsPath, d.relPath).FullPath().c_str(), F_OK) != 0) {
            Log(TavLogger::DeltaLog(), Logger::LEVEL_WARNING,
                "Group %1 has an interrupted prune on disk %2, whose folder cannot be reached; the prune is "
                "finished later",
                gid, ::ToString(d.diskID));
            return TavError::NONE;
         }
      }
   }
   Log(TavLogger::DeltaLog(), Logger::LEVEL_INFO, "Group %1 has an interrupted prune; finishing it before loading",
       gid);
   err = InstanceMgmt::FinishPartialPrune(_core.GetGroupState(), true);
   TavError reload = ReloadInstanceList();
   if (err) {
      return err.Comment("Finishing the interrupted prune of group %1", gid);
   }
   return reload;
}

TavError GroupInstances::PrunePartialInstances()
{
   Kernix::Ref<GroupClientHandler> handler = _core.GetHandler();
   const bool async = handler && handler->GetState() != 0;
   Log(TavLogger::MiscLog(), Logger::LEVEL_INFO, "PrunePartialInstances %1 partial prune for group %2",
       async ? "async" : "sync", ::ToString(_core.GetGroupId()));
   TavError err = PruneInstances();
   _core.Errors().SetError(err);
   if (err) {
      err.SetGroupID(_core.GetGroupId()).Comment("Before saving group recovery state");
   }
   return err;
}

TavError GroupInstances::PruneListedInstances(const std::vector<DbKey>& newestFirst, bool sync,
                                              const ProgressFn& progress)
{
   std::lock_guard<std::recursive_mutex> pruning(_core.GetGroupState()->PruneLock());
   Kernix::Ref<GroupClientHandler> handler = sync ? _core.GetHandler() : nullptr;
   if (handler) {
      handler->BeginPrune();
   }
   const PruneInstanceParams params{sync, _core.IsIndependent(), false};
   TavErrorSet errors;
   size_t handled = 0;
   for (auto it = newestFirst.rbegin(); it != newestFirst.rend(); ++it) {
      // Set once the instance is marked pruned; a failure before that stops
      // the loop, since the rows may not be written at all.
      bool marked = true;
      TavError one;
      if (Kernix::GetRandomStressOptionHit(ReplicationGroupImplOptions::errorsPruningInstance)) {
         if (handled > 0) {
            one = TavError::New().Comment("STRESS: Failed prune instance for an intermediate instance");
         }
      } else {
         one = InstanceMgmt::PruneInstance(_core.GetGroupState(), *it, params, &marked);
      }
      ++handled;
      if (one) {
         _core.Errors().SetError(one);
         errors.Append(one);
         if (!marked) {
            break;
         }
         continue;
      }
      if (progress) {
         size_t n = 0;
         {
            GroupCore::ReadLocked group(_core);
            n = group.Instances().size();
         }
         progress(n == 0 ? 100 : static_cast<int>(handled * 100 / n));
      }
   }
   if (handler) {
      handler->EndPrune();
   }
   TavError summary = errors.SummaryError();
   if (!summary) {
      _core.Errors().SetError(TavError::NONE);
   }
   return summary;
}

TavError GroupInstances::FlattenInstanceHierarchy()
{
   const Tav_UUID& groupId = _core.GetGroupId();
   Log(TavLogger::MainLog(), Logger::LEVEL_VERBOSE, "Flattening instance hierarchy for group %1 ", ::ToString(groupId));
   if (_core.GetGroupState()->GetMoveLro()) {
      return TavError::NewTav(TavErrorCode::TaskInProgress).SetGroupID(groupId);
   }
   // Flattening prunes every instance: a promoted instance's disks, or those
   // a promotion named, would be left with no row naming them.
   std::string held;
   TavError err = DistDb::RouteAnd(groupId, [&](DistDb& db) { return PromotionHold::HeldInstance(db, groupId, held); });
   if (err) {
      return err.Comment("On looking for a promoted instance of group %1", ::ToString(groupId));
   }
   if (!held.empty()) {
      return TavError::NewTav(TavErrorCode::GroupHasPromotedInstance)
         .SetGroupID(groupId)
         .SetInstanceID(held)
         .Comment("Won't collapse instances for group %1 because its instance %2 is promoted or named by a promotion",
                  ::ToString(groupId), held);
   }
   err = InstanceMgmt::PruneInstances(_core.GetGroupState(), true, true);
   if (err) {
      return err;
   }
   TavErrorSet errors;
   std::vector<DbGroupInstance> rows;
   errors.Append(CompletedInstanceRows(groupId, rows));
   std::vector<DbKey> all;
   for (const InstanceMgmt::RetentionList::value_type& r : ToRetentionList(std::move(rows))) {
      all.push_back(r.groupInstanceKey);
   }
   errors.Append(PruneListedInstances(all, true, {}));
   TavError reload = ReloadInstanceList();
   errors.Append(reload);
   if (!reload) {
      GroupCore::ReadLocked group(_core);
      if (group.Latest()) {
         Log(TavLogger::MainLog(), Logger::LEVEL_VERBOSE, "Instances are still left in group %1 after flattening",
             ::ToString(groupId));
      }
   }
   return errors.SummaryError();
}

void GroupInstances::MarkSyncPrune()
{
   _syncPruneTaskPublishing = true;
   GroupCore::WriteLocked group(_core);
   group.RecordAssign("syncPruneTask");
}

void GroupInstances::ClearSyncPrune() { _syncPruneTaskPublishing = false; }

Kernix::Ref<Zulat::MoRef> GroupInstances::GetSyncPruneTask()
{
   GroupCore::ReadLocked group(_core);
   return _syncPruneTaskSet ? _syncPruneTask : nullptr;
}

// ---- one instance on request ----

void GroupInstances::DeleteInstance(const std::string& instanceId, Kernix::Ref<Zulat::MoRef>& result)
{
   Kernix::Ref<TavLro> lro(new GroupRoleLro<GroupInstances>(
      "DeleteInstanceLro", _core.Keep(*this), [instanceId](GroupInstances& instances, TavLro& op) {
         op.SetProgress(5);
         op.SetResult(LroResult(instances.DoDeleteInstance(instanceId, ProgressOf(op))));
      }));
   _core.StartConsolidationTask(*lro, Tav::Replica::TaskInfo::Operation::deleteInstance, "deleteInstance", result);
}

TavError GroupInstances::DoDeleteInstance(const std::string& instanceId, const ProgressFn& progress)
{
   const Tav_UUID& groupId = _core.GetGroupId();
   const Kernix::Ref<GroupState>& state = _core.GetGroupState();
   GroupOpLogContext ctx(groupId);
   GroupOperationGuard guard(state, false);
   Kernix::System::ScopedLock instanceLock(state->InstanceLock());
   Kernix::System::ScopedWriteLock stateLock(*state);
   {
      GroupCore::ReadLocked group(_core);
      if (group.Index().count(instanceId) == 0) {
         return TavError::NewTav(TavErrorCode::InstanceNotFound).SetGroupID(groupId).SetInstanceID(instanceId);
      }
   }
   WorkflowClassObj workflow(3, ::ToString(groupId));
   if (TavError err = _core.SetDestroyOp("NONE")) {
      return err;
   }
   if (TavError err = _core.CheckNoMoveInProgress()) {
      return err;
   }
   if (state->GetImageKey().Valid()) {
      return TavError::NewTav(TavErrorCode::GroupHasImage).SetInstanceID(instanceId).SetGroupID(groupId);
   }
   std::vector<InstanceRef> list;
   if (TavError err = LookupInstanceObjects(list)) {
      return err;
   }
   auto it = std::find_if(list.begin(), list.end(), [&](const InstanceRef& i) { return i->key == instanceId; });
   if (it == list.end()) {
      return TavError::NewTav(TavErrorCode::InstanceNotFound).SetGroupID(groupId).SetInstanceID(instanceId);
   }
   if (it == list.begin()) {
      return TavError::NewTav(TavErrorCode::InvalidInstance).SetInstanceID(instanceId).SetGroupID(groupId);
   }
   const DbKey key = (*it)->GetInstanceKey();
   list.erase(it);
   {
      GroupCore::WriteLocked group(_core);
      group.SetInstanceList(std::move(list));
      if (_core.IsIndependent()) {
         PublishIndependentInstancesLocked(group);
      }
      _rpo.RefreshRpoViolationLocked(group, false);
   }
   return PruneListedInstances({key}, true, progress);
}

void GroupInstances::PinInstance(const std::string& instanceId) { SetPinned(instanceId, true); }

void GroupInstances::UnpinInstance(const std::string& instanceId) { SetPinned(instanceId, false); }

void GroupInstances::SetPinned(const std::string& instanceId, bool pinned)
{
   const Tav_UUID& groupId = _core.GetGroupId();
   Kernix::System::ScopedWriteLock stateLock(*_core.GetGroupState());
   InstanceRef inst;
   {
      GroupCore::ReadLocked group(_core);
      inst = group.Find(instanceId);
   }
   if (!inst) {
      TavError::NewTav(TavErrorCode::InstanceNotFound).SetGroupID(groupId).SetInstanceID(instanceId).ThrowZulatExc();
   }
   TavError err = DistDb::RouteAnd(groupId, [&](DistDb& db) {
      return pinned ? db.PinInstance(inst->GetInstanceKey()) : db.UnpinInstance(inst->GetInstanceKey());
   });
   if (err) {
      err.SetGroupID(groupId).SetInstanceID(instanceId).ThrowZulatExc();
   }
   GroupCore::WriteLocked group(_core);
   inst->pinned = pinned;
}

// ---- independent instances ----

GroupInstances::InstanceRef GroupInstances::FindIndependentInstance(const std::string& key)
{
   if (!_core.IsIndependent()) {
      return nullptr;
   }
   {
      GroupCore::ReadLocked group(_core);
      if (const InstanceRef found = group.Find(key)) {
         if (found->IsFakeReleased()) {
            return nullptr;
         }
         const bool latest = group.Latest() && group.Latest()->key == found->key;
         bool base = false;
         if (latest && Guarded([&] { base = found->HasBaseDisk(); })) {
            return nullptr;
         }
         return !latest || base ? found : nullptr;
      }
   }
   const Tav_UUID& groupId = _core.GetGroupId();
   Kernix::System::ScopedReadLock stateLock(*_core.GetGroupState());
   DbGroupInstance row;
   TavError err = DistDb::RouteAnd(
      groupId, [&](DistDb& db) { return db.GetGroupInstanceByLabel(key, DbCompletionFilter::Any, row); });
   InstanceRef out;
   if (!err) {
      err = Guarded([&] { out = new GroupInstanceDataImpl(row, _core.GetGroupState()); });
   }
   if (err && !err.IsTavCode(TavErrorCode::DbObjectNotFound)) {
      err.Comment("While trying to determine whether instance with label '%1' has been already released", key)
         .Ignored(TavLogger::MiscLog(), Logger::LEVEL_VERBOSE);
   }
   return err ? nullptr : out;
}

TavError GroupInstances::ApplyMaxInstancesToReport(const RetentionPolicyRef& policy)
{
   const auto* ind = dynamic_cast<const Tav::Replica::IndependentRetentionPolicy*>(policy.get());
   if (!_core.IsIndependent() || ind == nullptr) {
      _maxInstancesToReport = 0;
      return TavError::NONE;
   }
   if (ind->maxInstancesToReport.IsSet()) {
      if (ind->maxInstancesToReport.GetValue() < 1) {
         TavError err = TavError::New();
         err.Comment("maxIndependentInstancesToReport has to be greater than zero");
         return err.SetGroupID(_core.GetGroupId());
      }
      _maxInstancesToReport = static_cast<uint32_t>(ind->maxInstancesToReport.GetValue());
   } else {
      _maxInstancesToReport = static_cast<uint32_t>(GroupClientHandlerOptions::maxIndependentInstances);
   }
   return TavError::NONE;
}

} // namespace TavServer

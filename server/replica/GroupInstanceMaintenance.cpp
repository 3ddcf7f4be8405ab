// The group's instance list: lookup of an independent instance, the
// completion of an instance, the prune of listed instances and the deletion
// of one instance on request.
#include <algorithm>

#include "platform/kernix/Logger.h"
#include "platform/kernix/StringUtil.h"
#include "platform/kernix/Stress.h"
#include "platform/zulat/Soap.h"
#include "server/core/StatsEvents.h"
#include "server/core/RetryHelper.h"
#include "server/db/DistDb.h"
#include "server/image/InstanceMgmt.h"
#include "server/lro/TavLro.h"
#include "server/replica/ReplicationGroupImpl.h"
#include "server/replica/ReplicationGroupImplOptions.h"
#include "server/storage/MoCallContext.h"
#include "server/wire/GroupClientHandlerOptions.h"
#include "shared/TavLogger.h"

namespace TavServer {

namespace {

using Kernix::Service::Logger;

template <class... A>
void LogTo(Kernix::Service::Logger* channel, int level, std::string_view fmt, const A&... args)
{
   Kernix::Service::Log(channel, level, fmt, args...);
}

// Faults of the instance objects' database reads become errors here.
template <class F>
TavError Guarded(F&& f)
{
   // Both handlers produce DbOperationFailed and keep just the exception's text, so a caller
   // cannot branch on the code of the original fault.
   try {
      f();
   } catch (const Zulat::MethodFault::Exception& e) {
      return TavError::NewTav(TavErrorCode::DbOperationFailed).Comment("%1", std::string(e.what()));
   } catch (const std::exception& e) {
      return TavError::NewTav(TavErrorCode::DbOperationFailed).Comment("%1", std::string(e.what()));
   }
   return TavError::NONE;
}

// Strict descending order of instance keys. Code here relies on it: the front of a sorted list is
// the latest instance, and a reverse walk goes from oldest to newest.
bool NewestFirst(const BaseGroupImpl::InstanceRef& a, const BaseGroupImpl::InstanceRef& b)
{
   return DbKey::Compare(a->GetInstanceKey(), b->GetInstanceKey()) > 0;
}

class DeleteInstanceLro : public TavLro {
public:
   // The base class is initialised before the members, so the group id is read while the parameter
   // still holds the group; the move into _group happens after that.
   DeleteInstanceLro(Kernix::Ref<ReplicationGroupImpl> group, std::string instanceId)
      : TavLro(false, LroTarget::Group(group->GetGroupId())),
        _group(std::move(group)),
        _instanceId(std::move(instanceId))
   {}
   std::string GetClassName() const override { return "DeleteInstanceLro"; }

protected:
   void DoWork() override
   {
      SetProgress(5);
      TavError err = _group->DoDeleteInstance(_instanceId, [this](int p) {
         // A negative value would turn into a huge unsigned progress without the clamp.
         SetProgress(static_cast<uint32_t>(std::clamp(p, 0, 100)));
         return true;
      });
      SetResult(LroResult(err));
      // Dropped once the result is set, so a finished operation that is still referenced does not
      // keep the group alive.
      _group = nullptr;
   }

private:
   Kernix::Ref<ReplicationGroupImpl> _group;
   const std::string _instanceId;
};

} // namespace

// Reads the completed, unpruned rows and pairs each with an object, newest first. On an error out
// may be left partly filled, so callers must not use it then.
TavError ReplicationGroupImpl::LookupInstanceObjects(std::vector<InstanceRef>& out)
{
   out.clear();
   std::vector<DbGroupInstance> rows;
   DbInstanceFilter filter;
   filter.completed = 1;
   filter.pruned = 0;
   TavError err = DistDb::RouteAnd(_groupId, [&](DistDb& db) { return db.GetGroupInstances(_groupId, filter, rows); });
   if (err) {
      return err.Comment("Looking up instances of group %1", ::ToString(_groupId));
   }
   std::map<std::string, InstanceRef> known;
   {
      // The index is copied so that the group lock is not held while new instance objects do their
      // database reads.
      Kernix::System::ScopedReadLock lock(*this);
      known = _instanceIndex;
   }
   err = Guarded([&] {
      for (const DbGroupInstance& r : rows) {
         auto it = known.find(r.instanceLabel);
         // A listed instance keeps its existing object, since the reported, prepared and
         // fake-released flags live there and a new object would start with reported unset.
         out.push_back(it != known.end() ? it->second : InstanceRef(new GroupInstanceDataImpl(r, _groupState)));
      }
   });
   if (err) {
      return err.Comment("Looking up instances of group %1", ::ToString(_groupId));
   }
   std::stable_sort(out.begin(), out.end(), NewestFirst);
   return TavError::NONE;
}

// Looks in the index first, then in the database by label. Null means there is nothing to release:
// the group is not independent, the instance is already fake-released, it is the latest without a
// base disk, or no object could be read for it.
BaseGroupImpl::InstanceRef ReplicationGroupImpl::FindIndependentInstance(const std::string& key)
{
   if (!_independent) {
      return nullptr;
   }
   {
      Kernix::System::ScopedReadLock lock(*this);
      auto it = _instanceIndex.find(key);
      if (it != _instanceIndex.end()) {
         const InstanceRef& found = it->second;
         if (found->IsFakeReleased()) {
            return nullptr;
         }
         // The latest instance qualifies only with a base disk, because ReleaseIndependentInstance
         // then marks it instead of pruning it. A failed base disk read counts as not releasable.
         const bool latest = _latestInstance && _latestInstance->key == found->key;
         bool base = false;
         if (latest && Guarded([&] { base = found->HasBaseDisk(); })) {
            return nullptr;
         }
         return !latest || base ? found : nullptr;
      }
   }
   // The group's read lock ended with the block above. DoDeleteInstance takes the state lock first
   // and the group's lock inside it, so holding them here in the opposite order could deadlock.
   Kernix::System::ScopedReadLock stateLock(*_groupState);
   DbGroupInstance row;
   TavError err = DistDb::RouteAnd(
      _groupId, [&](DistDb& db) { return db.GetGroupInstanceByLabel(key, DbCompletionFilter::Any, row); });
   InstanceRef out;
   if (!err) {
      err = Guarded([&] { out = new GroupInstanceDataImpl(row, _groupState); });
   }
   // A missing row is the expected answer for a label already released, so it is not logged.
   if (err && !err.IsTavCode(TavErrorCode::DbObjectNotFound)) {
      err.Comment("While trying to determine whether instance with label '%1' has been already released", key)
         .Ignored(TavLogger::MiscLog(), Logger::LEVEL_VERBOSE);
   }
   return err ? nullptr : out;
}

// Does the database reads first and takes the group's write lock after them, so readers of the
// list do not wait for the database.
TavError ReplicationGroupImpl::AddCompletedInstance(const DbKey& key)
{
   DistDb db;
   if (TavError err = DistDb::Route(db, _groupId)) {
      return err;
   }
   DbGroupInstance row;
   if (TavError err = db.GetGroupInstance(key, row)) {
      LogTo(TavLogger::DeltaLog(), Logger::LEVEL_ERROR, "Can't get completed instance %1 for group %2.", key.ToSql(),
            ::ToString(_groupId));
      return err;
   }
   InstanceRef inst;
   if (TavError err = Guarded([&] { inst = new GroupInstanceDataImpl(row, _groupState); })) {
      return err;
   }
   GroupCore::WriteLocked group(_core);
   std::vector<InstanceRef> list = _instanceList;
   // Finds the first entry that is not newer, which keeps the list newest first even when
   // instances complete out of order: with keys 9, 7, 4 a new 8 goes before 7.
   auto at = std::find_if(list.begin(), list.end(),
                          [&](const InstanceRef& i) { return DbKey::Compare(i->GetInstanceKey(), key) <= 0; });
   list.insert(at, inst);
   SetInstanceListLocked(std::move(list));
   // Must follow the list update, because publishing walks _instanceList to choose what to prepare
   // and report.
   if (_independent) {
      PublishIndependentInstancesLocked();
   }
   _rpo.RefreshRpoViolationLocked(group, false);
   return TavError::NONE;
}

// Lists the instance, then does the follow-up work under the instance lock: error state, event,
// saved statistics and refresh. Failures after the listing are logged and do not take the instance
// off the list again.
void ReplicationGroupImpl::PublishCompletedInstance(const DbKey& key)
{
   const std::string gid = ::ToString(_groupId);
   if (TavError err = AddCompletedInstance(key)) {
      err.Comment("Publishing new instance after instance complete.")
         .Ignored(TavLogger::DeltaLog(), Logger::LEVEL_INFO);
      return;
   }
   // The group state's write lock stays free: the disk prunes hold the
   // disk's requests, and a request may wait for that lock while it holds
   // one.
   GroupOperationGuard guard(_groupState, false);
   // Locked by hand, not by a scoped guard, so a new return added below must unlock it too.
   _groupState->InstanceLock().Lock();
   LogTo(TavLogger::DeltaLog(), Logger::LEVEL_VERBOSE, "Group %1 instance complete.", gid);
   WorkflowClassObj workflow(3, gid);
   if (!_groupState->GetHandler() || _groupState->IsDestroying() || _groupState->GetMoveLro()) {
      _groupState->InstanceLock().Unlock();
      return;
   }
   if (_independent) {
      const uint32_t count = ++_unclaimedIndependentInstances;
      const int32_t max = GroupClientHandlerOptions::maxIndependentInstances;
      // The 64-bit comparison keeps max + 1 from overflowing. With a maximum of 5 the error is
      // raised at the sixth unclaimed instance, and not again while it is still the group's last
      // error.
      if (static_cast<int64_t>(count) >= static_cast<int64_t>(max) + 1 &&
          !GetLastError().IsTavCode(TavErrorCode::TooManyIndependentInstances)) {
         TavError err = TavError::NewTav(TavErrorCode::TooManyIndependentInstances);
         err.SetPrimitiveArgument<int32_t>("maxIndependentInstances", max);
         err.SetGroupID(_groupId).Comment("Too many independent instances: %1", count);
         SetError(err);
         LogTo(TavLogger::DeltaLog(), Logger::LEVEL_WARNING,
               "Group %1 has too many independent instances (%2). Setting lastGroupErr.", gid, count);
      }
   }
   UpdateSirexState();
   StatsEvent ev;
   ev.Add("eventID", std::string("instanceComplete"));
   ev.Add("groupID", gid);
   ev.Add("instanceKey", key.value);
   StatsEvents::Post(ev);
   DistDb db;
   if (DistDb::Route(db, _groupId)) {
      LogTo(TavLogger::DeltaLog(), Logger::LEVEL_INFO, "Failed to route to db on group (%1) on InstanceComplete", gid);
   } else if (_stats) {
      // Saving the statistics is best effort: a serialization exception is logged, so the refresh
      // below still runs and the instance lock is still released.
      try {
         Kernix::Ref<Tav::Replica::GroupStats> stats = _stats->GetStatsCopy();
         const auto& versions = Tav::Replica::officialVersions.all;
         const std::string text = Zulat::SerializeObjectToSoap(
            stats.get(), versions.size() > 1 ? versions[1] : Tav::Replica::officialVersions.version);
         if (TavError err = db.SetGroupSerializedStats(_groupId, text)) {
            LogTo(TavLogger::DeltaLog(), Logger::LEVEL_INFO,
                  "Failed to update group stats in database forgroup (groupID = %1), %2", gid, err.Summarize());
         }
      } catch (const std::exception& e) {
         LogTo(TavLogger::DeltaLog(), Logger::LEVEL_INFO,
               "Failed to serialize GroupStats object for group (groupID = %1), exception - %2", gid, e.what());
      }
   }
   // Gives the handle back before the refresh, which may run for longer and does not use it.
   db.Release();
   SetHold(true);
   RefreshInstances(true)
      .Comment("Refreshing instances after instance complete.")
      .Ignored(TavLogger::DeltaLog(), Logger::LEVEL_INFO);
   SetHold(false);
   _groupState->InstanceLock().Unlock();
}

// Prunes the given keys one by one and returns a summary of the errors. A sync call brackets the
// whole run with BeginPrune and EndPrune on the handler, if there is one.
TavError ReplicationGroupImpl::PruneListedInstances(const std::vector<DbKey>& newestFirst, bool sync,
                                                    const ProgressFn& progress)
{
   Kernix::Ref<GroupClientHandler> handler = sync ? GetHandler() : nullptr;
   if (handler) {
      handler->BeginPrune();
   }
   const PruneInstanceParams params{sync, _independent, false};
   TavErrorSet errors;
   size_t handled = 0;
   // Walks backwards through a newest-first list, so the oldest instance is pruned first and an
   // early stop leaves the newer ones untouched.
   for (auto it = newestFirst.rbegin(); it != newestFirst.rend(); ++it) {
      // Set once the instance is marked pruned; a failure before that stops
      // the loop, since the rows may not be written at all.
      bool marked = true;
      TavError one;
      if (Kernix::GetRandomStressOptionHit(ReplicationGroupImplOptions::errorsPruningInstance)) {
         // The first key is spared, so the simulated failure hits in the middle of a run; marked
         // stays true and the loop goes on to the next key.
         if (handled > 0) {
            one = TavError::New().Comment("STRESS: Failed prune instance for an intermediate instance");
         }
      } else {
         one = InstanceMgmt::PruneInstance(_groupState, *it, params, &marked);
      }
      ++handled;
      if (one) {
         SetError(one);
         errors.Append(one);
         if (!marked) {
            break;
         }
         continue;
      }
      if (progress) {
         size_t n = 0;
         {
            Kernix::System::ScopedReadLock lock(*this);
            n = _instanceList.size();
         }
         // An empty list reports 100 instead of dividing by zero. The callback runs after the read
         // lock is released.
         progress(n == 0 ? 100 : static_cast<int>(handled * 100 / n));
      }
   }
   if (handler) {
      handler->EndPrune();
   }
   TavError summary = errors.SummaryError();
   // A run without errors also clears the group's last error, whatever had set it.
   if (!summary) {
      SetError(TavError::NONE);
   }
   return summary;
}

// Lock order is operation guard, instance lock, state write lock, then the group's own lock for
// short stretches. The first three stay held until the prune has finished.
TavError ReplicationGroupImpl::DoDeleteInstance(const std::string& instanceId, const ProgressFn& progress)
{
   GroupOpLogContext ctx(_groupId);
   GroupOperationGuard guard(_groupState, false);
   Kernix::System::ScopedLock instanceLock(_groupState->InstanceLock());
   Kernix::System::ScopedWriteLock stateLock(*_groupState);
   {
      Kernix::System::ScopedReadLock lock(*this);
      // A cheap check that turns away unknown ids before any state is changed or the database is
      // read; the lookup below checks again against the rows.
      if (_instanceIndex.count(instanceId) == 0) {
         return TavError::NewTav(TavErrorCode::InstanceNotFound).SetGroupID(_groupId).SetInstanceID(instanceId);
      }
   }
   WorkflowClassObj workflow(3, ::ToString(_groupId));
   if (TavError err = SetDestroyOp("NONE")) {
      return err;
   }
   if (TavError err = CheckNoMoveInProgress()) {
      return err;
   }
   if (_groupState->GetImageKey().Valid()) {
      return TavError::NewTav(TavErrorCode::GroupHasImage).SetInstanceID(instanceId).SetGroupID(_groupId);
   }
   std::vector<InstanceRef> list;
   if (TavError err = LookupInstanceObjects(list)) {
      return err;
   }
   auto it = std::find_if(list.begin(), list.end(), [&](const InstanceRef& i) { return i->key == instanceId; });
   if (it == list.end()) {
      return TavError::NewTav(TavErrorCode::InstanceNotFound).SetGroupID(_groupId).SetInstanceID(instanceId);
   }
   // The list is newest first, so this refuses to delete the latest instance.
   if (it == list.begin()) {
      return TavError::NewTav(TavErrorCode::InvalidInstance).SetInstanceID(instanceId).SetGroupID(_groupId);
   }
   // Copied before the erase, which invalidates the iterator and may destroy the object.
   const DbKey key = (*it)->GetInstanceKey();
   list.erase(it);
   {
      // The shortened list is published before the prune, so readers stop seeing the instance
      // before its data goes. It is not put back if the prune fails.
      GroupCore::WriteLocked group(_core);
      SetInstanceListLocked(std::move(list));
      if (_independent) {
         PublishIndependentInstancesLocked();
      }
      _rpo.RefreshRpoViolationLocked(group, false);
   }
   return PruneListedInstances({key}, true, progress);
}

// Hands the work to a task and returns; an unknown id or a failed prune shows up in that
// operation's result, not here.
void ReplicationGroupImpl::DeleteInstance(const std::string& instanceId, Kernix::Ref<Zulat::MoRef>& result)
{
   Kernix::Ref<DeleteInstanceLro> lro(new DeleteInstanceLro(this, instanceId));
   _core.StartConsolidationTask(*lro, Tav::Replica::TaskInfo::Operation::deleteInstance, "deleteInstance", result);
}

} // namespace TavServer

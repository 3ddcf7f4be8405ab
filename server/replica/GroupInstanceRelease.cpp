// Independent instances handed back by the client (release), and the wipe
// of every instance of a group that asked for a full sync.
#include <algorithm>
#include <cmath>
#include <deque>

#include "platform/kernix/Logger.h"
#include "platform/kernix/StringUtil.h"
#include "platform/kernix/Stress.h"
#include "server/core/TavWorkQueue.h"
#include "server/db/DistDb.h"
#include "server/lro/DiskPrune.h"
#include "server/lro/TavLro.h"
#include "server/replica/ReplicaGroupImageImpl.h"
#include "server/replica/ReplicationGroupImpl.h"
#include "server/replica/ReplicationGroupImplOptions.h"
#include "server/storage/ConfigFile.h"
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

// One release operation: one key per work-queue step, each step queueing
// the next; a key that fails ends the run with it and every later key in
// the result.
class ReleaseInstancesLro : public TavAsyncLro {
public:
   // _total keeps the initial count because _keys shrinks with each step and progress is computed
   // from both.
   ReleaseInstancesLro(ReplicationGroupImpl* group, const std::vector<std::string>& keys, DoneCallback done)
      : TavAsyncLro(false, LroTarget::Group(group->GetGroupId()), kNoProgressEventsSec,
                    TavWorkQueue::ConsolidationWorkQueue, std::move(done)),
        _group(group),
        _keys(keys.begin(), keys.end()),
        _total(keys.size()),
        _failed(new Zulat::Array<std::string>())
   {}
   std::string GetClassName() const override { return "ReleaseInstancesLro"; }

protected:
   void DoAsyncWork() override
   {
      if (!_group->IsIndependent()) {
         Complete(LroResult(TavError::NewTav(TavErrorCode::InvalidState).Comment("Group not compatible")));
         return;
      }
      // Ending here on an empty list also guarantees that _total is not zero when
      // ReleaseNextInstance divides by it.
      if (_keys.empty()) {
         Complete(LroResult(TavError::NewTav(TavErrorCode::InvalidArgument).Comment("No instances to release")));
         return;
      }
      // Partial instances are pruned under the guard and both state locks. The block ends before
      // the first release, since ReleaseIndependentInstance takes the same locks itself.
      TavError err;
      {
         const Kernix::Ref<GroupState>& state = _group->GetGroupState();
         GroupOperationGuard guard(state, false);
         Kernix::System::ScopedLock instanceLock(state->InstanceLock());
         Kernix::System::ScopedWriteLock stateLock(*state);
         err = _group->PrunePartialInstances();
      }
      if (err) {
         Complete(LroResult(err.Comment("On pruning partial instances before releasing instances")));
         return;
      }
      ReleaseNextInstance();
   }

private:
   // Handles one key and then queues itself again. The operation completes with the array of
   // unreleased keys, which is empty when no release failed.
   void ReleaseNextInstance()
   {
      if (_keys.empty()) {
         Complete(LroResult(Kernix::Ref<Zulat::Any>(_failed.get()), TavError::NONE));
         return;
      }
      // Counts the keys already taken: with four keys and one left this gives (4 - 1) * 100 / 4 =
      // 75.
      SetProgress(static_cast<uint32_t>((_total - _keys.size()) * 100 / _total));
      const std::string key = _keys.front();
      _keys.pop_front();
      // Read after the pop, so it is true for the final key and tells the group to record the
      // whole property once at the end.
      const bool last = _keys.empty();
      ReplicationGroupImpl::InstanceRef inst = _group->FindIndependentInstance(key);
      // An instance that is not found is not a failure: it is logged, left out of the failed
      // array, and the run goes on.
      if (!inst) {
         LogTo(TavLogger::DeltaLog(), Logger::LEVEL_WARNING,
               "Tried to release instance %1, which was already released, for group %2", key,
               ::ToString(_group->GetGroupId()));
         QueueNext();
         return;
      }
      TavError err;
      if (Kernix::GetRandomStressOptionHit(ReplicationGroupImplOptions::errorsFailToReleaseIndependentInstance)) {
         err =
            TavError::NewTav(TavErrorCode::InvalidState).Comment("STRESS: Failing to release an independent instance");
      } else {
         err = _group->ReleaseIndependentInstance(inst, last);
      }
      if (!err) {
         QueueNext();
         return;
      }
      err.Ignored(TavLogger::MiscLog(), Logger::LEVEL_ERROR);
      // The result carries no error, just the keys that were not released: for a, b, c with b
      // failing, the array is b, c. Later keys are not attempted.
      _failed->values.push_back(key);
      for (const std::string& rest : _keys) {
         _failed->values.push_back(rest);
      }
      _keys.clear();
      Complete(LroResult(Kernix::Ref<Zulat::Any>(_failed.get()), TavError::NONE));
   }

   void QueueNext()
   {
      // The counted reference in the queued closure keeps this operation alive until its next step
      // has run.
      Kernix::Ref<ReleaseInstancesLro> self(this);
      Queue([self] { self->ReleaseNextInstance(); });
   }

   // Not counted: the done-callback holds the group.
   ReplicationGroupImpl* const _group;
   // Keys not yet started; the front is released next.
   std::deque<std::string> _keys;
   const size_t _total;
   // Becomes the operation's result, so it exists from the start and may stay empty.
   Kernix::Ref<Zulat::Array<std::string>> _failed;
};

} // namespace

void ReplicationGroupImpl::ReleaseInstances(Zulat::Array<std::string>* groupInstanceList,
                                            Kernix::Ref<Zulat::MoRef>& result)
{
   // A null list is treated like an empty one, so the caller still gets a task, and the operation
   // ends with InvalidArgument or, for a group that is not independent, InvalidState.
   std::vector<std::string> keys;
   if (groupInstanceList != nullptr) {
      keys = groupInstanceList->values;
   }
   ReleaseGroupInstances(keys, result, nullptr);
}

// Creates the operation, registers it under its task id, and starts it. The outcome reaches the
// caller through the task and the optional done callback.
void ReplicationGroupImpl::ReleaseGroupInstances(const std::vector<std::string>& keys, Kernix::Ref<Zulat::MoRef>& task,
                                                 std::function<void(TavLro&)> done)
{
   GroupOpLogContext ctx(_groupId);
   const std::string taskId = Kernix::StringUtil::GenerateUuid();
   LogTo(TavLogger::MiscLog(), Logger::LEVEL_VERBOSE,
         "Request to release independent instance for group %1 with task %2", ::ToString(_groupId), taskId);
   // Captured by the completion, this reference keeps the group alive for the operation, which
   // itself holds a plain pointer.
   Kernix::Ref<ReplicationGroupImpl> self(this);
   auto completion = [self, done, taskId](TavLro* lro) {
      // The caller's callback runs before the group's write lock is taken, so it may use methods
      // that take that lock.
      if (done && lro != nullptr) {
         done(*lro);
      }
      Kernix::System::ScopedWriteLock lock(*self);
      LogTo(TavLogger::MiscLog(), Logger::LEVEL_VERBOSE, "Releasing instances completed for group %1 with task %2",
            ::ToString(self->_groupId), taskId);
      self->_releaseInstancesOps.erase(taskId);
   };
   Kernix::Ref<ReleaseInstancesLro> lro(new ReleaseInstancesLro(this, keys, completion));
   {
      // Registered before Run, because a fast completion would otherwise erase the id first and
      // the entry added afterwards would stay in the map.
      Kernix::System::ScopedWriteLock lock(*this);
      _releaseInstancesOps[taskId] = lro;
   }
   LroTaskSpec spec;
   // The same id names the task and the map entry that the completion erases.
   spec.taskId = taskId;
   spec.operation = Tav::Replica::TaskInfo::Operation::deleteInstance;
   spec.object = _GetRef();
   spec.method = Zulat::GetMoType<Tav::Replica::ReplicationGroup>()->FindMethod("releaseInstances");
   spec.methodName = "releaseInstances";
   Kernix::Ref<LroTask> t = lro->CreateTask(spec);
   task = t ? t->GetTaskRef() : nullptr;
   lro->Run().Ignored(TavLogger::MiscLog(), Logger::LEVEL_TRIVIA);
}

// Releases one instance in one of two ways. Without a base disk it is pruned and taken off the
// list; with one it is just marked released in the database and stays listed as fake-released. The
// counters and the published property are then updated under the group's write lock.
TavError ReplicationGroupImpl::ReleaseIndependentInstance(const InstanceRef& instance, bool last)
{
   const std::string gid = ::ToString(_groupId);
   const std::string key = instance->key;
   const DbKey dbKey = instance->GetInstanceKey();
   LogTo(TavLogger::MiscLog(), Logger::LEVEL_VERBOSE, "Releasing independent instance %1 for group %2", key, gid);
   auto fail = [&](TavError err) {
      return err.Comment("On releasing independent instance")
         .Comment("Instance: %1", dbKey.ToSql())
         .SetGroupID(_groupId);
   };
   if (!_independent) {
      return fail(TavError::NewTav(TavErrorCode::InvalidState).Comment("Group has no independent instances."));
   }
   bool base = false;
   {
      // Same order as in DoDeleteInstance: operation guard, instance lock, state write lock. They
      // end with this block, before the group's write lock is taken below.
      GroupOperationGuard guard(_groupState, false);
      Kernix::System::ScopedLock instanceLock(_groupState->InstanceLock());
      Kernix::System::ScopedWriteLock stateLock(*_groupState);
      const DbKey imageKey = _groupState->GetImageKey();
      // Refuses the image's own instance and older ones: with an image at key 7, keys 5 and 7 are
      // refused and 9 passes.
      if (imageKey.Valid() && DbKey::Compare(dbKey, imageKey) <= 0) {
         return fail(TavError::NewTav(TavErrorCode::InvalidState)
                        .Comment("Cannot release when there is an active image.")
                        .Comment("Likely the instance is bound to an image."));
      }
      // HasBaseDisk may read the database and reports failure by throwing, so the exception is
      // turned into an error here.
      try {
         base = instance->HasBaseDisk();
      } catch (const std::exception& e) {
         return fail(TavError::NewTav(TavErrorCode::DbOperationFailed).Comment("%1", std::string(e.what())));
      }
      if (!base) {
         // An unset releasable counts as true, so it does not block the release; the prepared flag
         // must be set in either case.
         const bool releasable = instance->releasable.GetValueOr(true);
         if (!releasable || !instance->IsPrepared()) {
            return fail(TavError::NewTav(TavErrorCode::InvalidState)
                           .Comment("Releasing a non-releasable or non-prepared instance.")
                           .Comment("Instance %1 (%2), g: %3, prepared: %4, releasable: %5", key, dbKey.ToSql(), gid,
                                    instance->IsPrepared(),
                                    instance->releasable.IsSet()
                                       ? std::string(instance->releasable.GetValue() ? "true" : "false")
                                       : std::string("unset")));
         }
         {
            // The front of the list is the latest instance, which may not be pruned. A latest
            // instance with a base disk does not come through this branch.
            Kernix::System::ScopedReadLock lock(*this);
            if (!_instanceList.empty() && _instanceList.front()->key == key) {
               TavError err = TavError::New();
               err.Comment("Cannot release latest instance");
               LogTo(TavLogger::MiscLog(), Logger::LEVEL_ERROR, "Attempt to release latest instance: %1",
                     err.Summarize());
               return fail(err);
            }
         }
         // Not a sync prune, so the handler is not told of its begin and end.
         if (TavError err = PruneListedInstances({dbKey}, false, {})) {
            return fail(err.Comment("On prune instance"));
         }
      } else {
         LogTo(TavLogger::MiscLog(), Logger::LEVEL_INFO, "Releasing base instance %1 (%2) for group %3", key,
               dbKey.ToSql(), gid);
         DistDb db;
         if (TavError err = DistDb::Route(db, _groupId)) {
            return fail(err.Comment("On releasing base instance db route"));
         }
         // The row is kept and marked, since the base disk is still needed after the client has
         // given up the instance.
         if (TavError err = db.MarkInstanceReleased(_groupId, dbKey)) {
            return fail(err.Comment("On marking base instance as released in the db"));
         }
      }
   }
   uint32_t unclaimed = 0;
   {
      Kernix::System::ScopedWriteLock lock(*this);
      auto it =
         std::find_if(_instanceList.begin(), _instanceList.end(), [&](const InstanceRef& i) { return i->key == key; });
      // An instance found by its database row need not be listed. It was not counted through the
      // list, so the counters stay as they are.
      if (it == _instanceList.end()) {
         PublishIndependentInstancesLocked();
         LogTo(TavLogger::MiscLog(), Logger::LEVEL_VERBOSE,
               "Successfully released independent instance %1 for group %2", key, gid);
         return TavError::NONE;
      }
      if (!base) {
         _instanceIndex.erase(key);
         _instanceList.erase(it);
      } else {
         (*it)->SetFakeReleased(true);
         (*it)->releasable = false;
      }
      // Lowers a counter but stops at zero, since an unsigned value would wrap to its maximum. The
      // loop retries when another thread changed the value in between.
      auto down = [](std::atomic<uint32_t>& v) {
         uint32_t cur = v.load();
         while (cur > 0 && !v.compare_exchange_weak(cur, cur - 1)) {}
      };
      down(_unclaimedIndependentInstances);
      down(_reportedIndependentInstances);
      RecordRemove("latestIndependentInstances", key);
      if (last) {
         RecordAssign("latestIndependentInstances");
      }
      // Runs after the reported count went down, so the freed slot can go to the next waiting
      // instance.
      PublishIndependentInstancesLocked();
      unclaimed = _unclaimedIndependentInstances.load();
   }
   // The limit error is raised at maximum + 1 and cleared at about 70 percent of that, so it does
   // not flip with each instance. With a maximum of 10 it is raised at 11 and cleared at
   // floor(7.7) = 7 or fewer.
   const uint32_t threshold =
      static_cast<uint32_t>(std::floor((GroupClientHandlerOptions::maxIndependentInstances + 1) * 0.7));
   bool clear = false;
   {
      Kernix::System::ScopedReadLock stateLock(*_groupState);
      // Checks for this particular error, so that a release does not wipe out an unrelated one.
      clear = _groupState->GetHandler() && !_groupState->IsDestroying() && unclaimed <= threshold &&
              GetLastError().IsTavCode(TavErrorCode::TooManyIndependentInstances);
   }
   if (clear) {
      SetError(TavError::NONE);
   }
   LogTo(TavLogger::MiscLog(), Logger::LEVEL_VERBOSE, "Successfully released independent instance %1 for group %2", key,
         gid);
   return TavError::NONE;
}

// Expects the group's write lock to be held. It first has images prepared for waiting instances,
// then reports unreported ones to the client as far as the limit allows.
void ReplicationGroupImpl::PublishIndependentInstancesLocked()
{
   std::vector<InstanceRef> candidates;
   for (const InstanceRef& inst : _instanceList) {
      // The two flags are separate: an instance with neither set is not a candidate.
      if (!inst->IsPrepared() && inst->IsNotPrepared()) {
         candidates.push_back(inst);
      }
   }
   std::vector<std::string> prepared;
   if (!candidates.empty()) {
      const DbKey latest = _latestInstance ? _latestInstance->GetInstanceKey() : DbKey();
      ImageMgmt::PrepareIndependentInstanceImage(_groupId, candidates, _latestInstance ? &latest : nullptr, prepared);
   }
   for (const std::string& label : prepared) {
      // The returned labels are looked up again, and one without an index entry is skipped instead
      // of being dereferenced.
      auto it = _instanceIndex.find(label);
      if (it == _instanceIndex.end()) {
         LogTo(TavLogger::ImageLog(), Logger::LEVEL_WARNING,
               "Ignoring prepared instance label %1 as it is no longer tracked", label);
         continue;
      }
      it->second->SetPrepared(true);
      it->second->releasable = true;
      // The client already knows a reported instance, so its changed releasable value needs a new
      // record. An unreported one brings the value along when it is added below.
      if (it->second->IsReported()) {
         RecordAssign("latestIndependentInstances");
      }
   }
   const uint32_t max = _maxInstancesToReport.load();
   // Goes from oldest to newest, so the oldest waiting instance gets the free slot: with a limit
   // of 3, two reported and two waiting, the older one is added and the newer waits for a release.
   for (auto it = _instanceList.rbegin(); it != _instanceList.rend(); ++it) {
      const InstanceRef& inst = *it;
      // The flag keeps an instance from being added twice, including a reported base instance that
      // was fake-released later and is still listed.
      if (!inst->IsReported()) {
         if (_reportedIndependentInstances.load() < max) {
            RecordAdd("latestIndependentInstances", inst->key);
            ++_reportedIndependentInstances;
            inst->SetReported(true);
         }
      } else {
         LogTo(TavLogger::ImageLog(), Logger::LEVEL_TRIVIA, "Hiding instance %1 (%2) from client. Reported: %3",
               inst->key, inst->GetInstanceKey().ToSql(), inst->IsReported());
      }
   }
}

// Returns at once; the wipe runs on the work queue, where the captured reference keeps the group
// alive. Its error is logged there and does not reach the caller.
void ReplicationGroupImpl::NotifyWipeAllInstances()
{
   LogTo(TavLogger::DeltaLog(), Logger::LEVEL_WARNING, "Group %1 notified to wipe all instances", ::ToString(_groupId));
   Kernix::Ref<ReplicationGroupImpl> self(this);
   TavWorkQueue::Queue(TavWorkQueue::ConsolidationWorkQueue, true, [self] {
      // Held for the whole wipe. The quiesce guard is declared after it and therefore ends first,
      // while the state is still locked.
      Kernix::System::ScopedWriteLock stateLock(*self->_groupState);
      QuiesceGuard quiesce(self->GetHandler(), true);
      if (TavError err = self->WipeAllInstances()) {
         err.Comment("Failed to wipe instances for %1", ::ToString(self->_groupId))
            .Ignored(TavLogger::MiscLog(), Logger::LEVEL_INFO);
      }
   });
}

// Removes disk instances, then files and rows, then the in-memory list. The operation is recorded
// in the database before the first removal and cleared after the last, so a call that stops
// halfway leaves the record and a later call carries on from it.
TavError ReplicationGroupImpl::WipeAllInstances()
{
   const std::string gid = ::ToString(_groupId);
   DistDb db;
   if (TavError err = DistDb::Route(db, _groupId)) {
      return err;
   }
   std::string op;
   // DbObjectNotFound means that no operation is recorded, which is the normal case for a first
   // wipe.
   TavError read = db.GetOpInProgress(_groupId, op);
   if ((read && !read.IsTavCode(TavErrorCode::DbObjectNotFound)) || !_groupState->GetHandler() ||
       _groupState->IsDestroying()) {
      return read;
   }
   const bool resuming = !read && op == DistDb::OpWipeInstances;
   // An existing image still depends on the instances, so nothing is removed. A missing operation
   // record is not an error for the caller and becomes NONE.
   if (_groupState->GetImageKey().Valid()) {
      LogTo(TavLogger::MiscLog(), Logger::LEVEL_WARNING,
            "WipeAllInstances aborting because of existing image (group %1).", gid);
      return read.IsTavCode(TavErrorCode::DbObjectNotFound) ? TavError::NONE : read;
   }
   if (Kernix::Ref<GroupLro> move = _groupState->GetMoveLro()) {
      // The move is held by its general type, and just a TavLro can be cancelled this way.
      if (auto* lro = dynamic_cast<TavLro*>(move.get())) {
         lro->Cancel();
      }
      LogTo(TavLogger::MiscLog(), Logger::LEVEL_WARNING,
            "Aborting an ongoing move to free the way for WipeAllInstances for group %1).", gid);
   }
   // On a resumed wipe the record is already there and must not be added twice.
   if (!resuming) {
      if (TavError err = db.AddOpInProgress(_groupId, DistDb::OpWipeInstances)) {
         return err;
      }
   }
   std::vector<DbDiskInfo> disks;
   if (TavError err = db.GetAllDisksForGroup(_groupId, disks)) {
      return err;
   }
   const PruneInstanceParams params{false, _independent, false};
   for (const DbDiskInfo& disk : disks) {
      if (TavError err = DiskPrune::RemoveInstanceDisks(disk, DbKey(), params, true, false)) {
         return err;
      }
      if (TavError err = db.ResetDiskToBaseInstance(disk.diskID)) {
         return err;
      }
      // Read again because the reset may have changed the base instance key, and the copy from the
      // disk list would still hold the old one.
      DbDiskInfo fresh;
      if (TavError err = db.GetDiskInfo(disk.diskID, fresh)) {
         return err;
      }
      std::vector<DbDiskInstance> instances;
      if (TavError err = db.GetDiskInstancesForDisk(fresh, instances)) {
         return err;
      }
      for (const DbDiskInstance& di : instances) {
         // The base instance's row stays, as the disk now refers to it; the other rows go.
         if (DbKey::Compare(di.diskInstanceKey, fresh.baseInstanceKey) != 0) {
            if (TavError err = db.RemoveDiskInstance(di.diskInstanceKey)) {
               return err;
            }
         }
      }
   }
   std::vector<DbGroupInstance> rows;
   if (TavError err = db.GetGroupInstances(_groupId, DbInstanceFilter(), rows)) {
      return err;
   }
   for (const DbGroupInstance& row : rows) {
      // Files go before the row: if their removal fails, the row is still there and a later wipe
      // finds the instance again.
      if (TavError err = ConfigFile::PruneInstanceFiles(*_groupState, row.groupInstanceKey, true)) {
         return err;
      }
      if (TavError err = db.RemoveGroupInstance(row.groupInstanceKey)) {
         return err;
      }
   }
   if (TavError err = db.ClearGroupCurrentInstanceKey(_groupId)) {
      return err;
   }
   if (TavError err = db.ClearOpInProgress(_groupId, DistDb::OpWipeInstances)) {
      return err;
   }
   {
      // Memory is cleared last, so an earlier error return leaves the published list unchanged.
      // The assignments then record the emptied properties as changed.
      GroupCore::WriteLocked group(_core);
      group.ClearInstances();
      group.RecordAssign("latestInstances");
      group.RecordAssign("latestInstance");
      if (_independent) {
         group.RecordAssign("latestIndependentInstances");
      }
      _rpo.RefreshRpoViolationLocked(group, false);
   }
   LogTo(TavLogger::MiscLog(), Logger::LEVEL_WARNING, "WipeAllInstances completed (group %1)", gid);
   return TavError::NONE;
}

} // namespace TavServer

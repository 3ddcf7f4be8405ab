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
#include "server/replica/GroupInstances.h"
#include "server/replica/ReplicaGroupImageImpl.h"
#include "server/replica/ReplicationGroupImplOptions.h"
#include "server/storage/ConfigFile.h"
#include "server/storage/MoCallContext.h"
#include "server/wire/GroupClientHandler.h"
#include "server/wire/GroupClientHandlerOptions.h"
#include "server/wire/GroupErrorReporter.h"
#include "shared/TavLogger.h"

namespace TavServer {

namespace {

using Kernix::Service::Logger;

// One release operation: one key per work-queue step, each step queueing
// the next; a key that fails ends the run with it and every later key in
// the result.
class ReleaseInstancesLro : public TavAsyncLro {
public:
   // Copies the keys into a queue that shrinks as the run goes on, and keeps their number apart
   // for the progress figure. The failure list starts empty, and an empty list is what a fully
   // successful run returns.
   ReleaseInstancesLro(GroupCore& core, GroupInstances& instances, const std::vector<std::string>& keys,
                       DoneCallback done)
      : TavAsyncLro(false, LroTarget::Group(core.GetGroupId()), kNoProgressEventsSec,
                    TavWorkQueue::ConsolidationWorkQueue, std::move(done)),
        _core(core),
        _instances(instances),
        _keys(keys.begin(), keys.end()),
        _total(keys.size()),
        _failed(new Zulat::Array<std::string>())
   {}
   std::string GetClassName() const override { return "ReleaseInstancesLro"; }

protected:
   // Checks the request, prunes partial instances once for the whole run, then handles the first
   // key within this same step. An error up to that point completes the operation with that error,
   // and no key has been tried. From the first key on, a failure is reported as a list of keys
   // instead.
   void DoAsyncWork() override
   {
      if (!_core.IsIndependent()) {
         Complete(LroResult(TavError::NewTav(TavErrorCode::InvalidState).Comment("Group not compatible")));
         return;
      }
      if (_keys.empty()) {
         Complete(LroResult(TavError::NewTav(TavErrorCode::InvalidArgument).Comment("No instances to release")));
         return;
      }
      TavError err;
      {
         // Taken in the group's lock order; PrunePartialInstances needs the write lock. The scope
         // must end before ReleaseNextInstance, because ReleaseIndependentInstance takes the same
         // three locks itself.
         const Kernix::Ref<GroupState>& state = _core.GetGroupState();
         GroupOperationGuard guard(state, false);
         Kernix::System::ScopedLock instanceLock(state->InstanceLock());
         Kernix::System::ScopedWriteLock stateLock(*state);
         err = _instances.PrunePartialInstances();
      }
      if (err) {
         Complete(LroResult(err.Comment("On pruning partial instances before releasing instances")));
         return;
      }
      ReleaseNextInstance();
   }

private:
   // Handles the key at the front and then either queues itself again or completes the operation.
   // It also queues itself after the last key, so a successful run ends in one extra step that
   // finds the queue empty.
   void ReleaseNextInstance()
   {
      if (_keys.empty()) {
         Complete(LroResult(Kernix::Ref<Zulat::Any>(_failed.get()), TavError::NONE));
         return;
      }
      // Counts the keys finished before this one: with 4 keys the steps show 0, 25, 50 and 75. The
      // division needs a nonzero _total, which holds because DoAsyncWork refuses an empty list.
      SetProgress(static_cast<uint32_t>((_total - _keys.size()) * 100 / _total));
      const std::string key = _keys.front();
      _keys.pop_front();
      // Read after the pop, so it is true for the key that empties the queue.
      const bool last = _keys.empty();
      GroupInstances::InstanceRef inst = _instances.FindIndependentInstance(key);
      // A key without a releasable instance is skipped, not failed: it stays out of _failed and
      // the run goes on. Asking again for an instance that is already gone therefore does not stop
      // the keys behind it.
      if (!inst) {
         Log(TavLogger::DeltaLog(), Logger::LEVEL_WARNING,
             "Tried to release instance %1, which was already released, for group %2", key,
             ::ToString(_core.GetGroupId()));
         QueueNext();
         return;
      }
      TavError err;
      if (Kernix::GetRandomStressOptionHit(ReplicationGroupImplOptions::errorsFailToReleaseIndependentInstance)) {
         err =
            TavError::NewTav(TavErrorCode::InvalidState).Comment("STRESS: Failing to release an independent instance");
      } else {
         err = _instances.ReleaseIndependentInstance(inst, last);
      }
      if (!err) {
         QueueNext();
         return;
      }
      // The result carries keys but no cause, so the reason for the failure is written to the log
      // here.
      err.Ignored(TavLogger::MiscLog(), Logger::LEVEL_ERROR);
      // The failed key and the untried ones go back to the client in their order: for a, b, c, d
      // with b failing, a is released and the result is b, c, d. The operation itself still
      // completes without an error.
      _failed->values.push_back(key);
      for (const std::string& rest : _keys) {
         _failed->values.push_back(rest);
      }
      _keys.clear();
      Complete(LroResult(Kernix::Ref<Zulat::Any>(_failed.get()), TavError::NONE));
   }

   void QueueNext()
   {
      // The counted reference keeps the operation alive until the queued step has run. No lock is
      // held between two keys, so other work on the group can get in between.
      Kernix::Ref<ReleaseInstancesLro> self(this);
      Queue([self] { self->ReleaseNextInstance(); });
   }

   // Not counted: the done-callback holds the group.
   GroupCore& _core;
   // Also a plain reference: the completion built in ReleaseGroupInstances captures Keep(*this)
   // for it.
   GroupInstances& _instances;
   std::deque<std::string> _keys;
   // Fixed at the start, since _keys shrinks while the progress still needs the full number.
   const size_t _total;
   Kernix::Ref<Zulat::Array<std::string>> _failed;
};

} // namespace

// A null list is treated as an empty one. The operation refuses that with InvalidArgument, so the
// caller learns of it through the task rather than from this call.
void GroupInstances::ReleaseInstances(Zulat::Array<std::string>* groupInstanceList, Kernix::Ref<Zulat::MoRef>& result)
{
   std::vector<std::string> keys;
   if (groupInstanceList != nullptr) {
      keys = groupInstanceList->values;
   }
   ReleaseGroupInstances(keys, result, nullptr);
}

// Builds the operation, registers it under a new task id, creates its task under the same id and
// starts it. The outcome reaches the caller through the task and through done, not through a
// return value.
void GroupInstances::ReleaseGroupInstances(const std::vector<std::string>& keys, Kernix::Ref<Zulat::MoRef>& task,
                                           std::function<void(TavLro&)> done)
{
   GroupOpLogContext ctx(_core.GetGroupId());
   const std::string taskId = Kernix::StringUtil::GenerateUuid();
   Log(TavLogger::MiscLog(), Logger::LEVEL_VERBOSE, "Request to release independent instance for group %1 with task %2",
       ::ToString(_core.GetGroupId()), taskId);
   // Holds the group for as long as the operation keeps its callback. It calls done before taking
   // the object's lock, so the caller's code does not run under that lock, and then drops the
   // entry in _releaseOps.
   auto completion = [self = _core.Keep(*this), done, taskId](TavLro* lro) {
      if (done && lro != nullptr) {
         done(*lro);
      }
      GroupCore::WriteLocked group(self->_core);
      Log(TavLogger::MiscLog(), Logger::LEVEL_VERBOSE, "Releasing instances completed for group %1 with task %2",
          ::ToString(self->_core.GetGroupId()), taskId);
      self->_releaseOps.erase(taskId);
   };
   Kernix::Ref<ReleaseInstancesLro> lro(new ReleaseInstancesLro(_core, *this, keys, completion));
   {
      // Registered before the operation starts: a completion that came first would find nothing to
      // erase, and the entry added afterwards would stay.
      GroupCore::WriteLocked group(_core);
      _releaseOps[taskId] = lro;
   }
   Kernix::Ref<LroTask> t =
      lro->CreateTask(_core.TaskSpec(Tav::Replica::TaskInfo::Operation::deleteInstance, "releaseInstances", taskId));
   // Without a task the caller gets a null reference, but the operation still runs.
   task = t ? t->GetTaskRef() : nullptr;
   lro->Run().Ignored(TavLogger::MiscLog(), Logger::LEVEL_TRIVIA);
}

// An instance without a base disk is pruned and leaves the list; one with a base disk is only
// marked released, in the database and on the listed object. The group locks cover the prune or
// the mark and are dropped before the list and the counts change under the object's lock. An error
// return leaves the list and the counts untouched.
TavError GroupInstances::ReleaseIndependentInstance(const InstanceRef& instance, bool last)
{
   const Tav_UUID& groupId = _core.GetGroupId();
   const Kernix::Ref<GroupState>& state = _core.GetGroupState();
   const std::string gid = ::ToString(groupId);
   const std::string key = instance->key;
   const DbKey dbKey = instance->GetInstanceKey();
   Log(TavLogger::MiscLog(), Logger::LEVEL_VERBOSE, "Releasing independent instance %1 for group %2", key, gid);
   auto fail = [&](TavError err) {
      return err.Comment("On releasing independent instance")
         .Comment("Instance: %1", dbKey.ToSql())
         .SetGroupID(groupId);
   };
   if (!_core.IsIndependent()) {
      return fail(TavError::NewTav(TavErrorCode::InvalidState).Comment("Group has no independent instances."));
   }
   bool base = false;
   {
      GroupOperationGuard guard(state, false);
      Kernix::System::ScopedLock instanceLock(state->InstanceLock());
      Kernix::System::ScopedWriteLock stateLock(*state);
      const DbKey imageKey = state->GetImageKey();
      // Refuses the image's own instance and those sorting before it: with the image at the fifth
      // key, the third and fifth are refused and the sixth passes. Without a valid image key the
      // check does not apply.
      if (imageKey.Valid() && DbKey::Compare(dbKey, imageKey) <= 0) {
         return fail(TavError::NewTav(TavErrorCode::InvalidState)
                        .Comment("Cannot release when there is an active image.")
                        .Comment("Likely the instance is bound to an image."));
      }
      // This method reports failures by return value, so an exception from the base-disk check is
      // turned into one here.
      try {
         base = instance->HasBaseDisk();
      } catch (const std::exception& e) {
         return fail(TavError::NewTav(TavErrorCode::DbOperationFailed).Comment("%1", std::string(e.what())));
      }
      if (!base) {
         // An unset flag counts as releasable; the instance must still be prepared. Base instances
         // skip both checks.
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
            // The list is newest first, so its front is the latest instance. The caller's lookup
            // ran before these locks were taken and the list may have changed since, so the check
            // is made here again. The object's lock ends with this scope, as it must not be held
            // across the prune.
            GroupCore::ReadLocked group(_core);
            if (!group.Instances().empty() && group.Instances().front()->key == key) {
               TavError err = TavError::New();
               err.Comment("Cannot release latest instance");
               Log(TavLogger::MiscLog(), Logger::LEVEL_ERROR, "Attempt to release latest instance: %1",
                   err.Summarize());
               return fail(err);
            }
         }
         // Needs the group-operation guard and the instance lock, both held here.
         if (TavError err = PruneListedInstances({dbKey}, false, {})) {
            return fail(err.Comment("On prune instance"));
         }
      } else {
         Log(TavLogger::MiscLog(), Logger::LEVEL_INFO, "Releasing base instance %1 (%2) for group %3", key,
             dbKey.ToSql(), gid);
         // A base instance keeps its disks and its row; the mark in the row is what records the
         // release.
         DistDb db;
         if (TavError err = DistDb::Route(db, groupId)) {
            return fail(err.Comment("On releasing base instance db route"));
         }
         if (TavError err = db.MarkInstanceReleased(groupId, dbKey)) {
            return fail(err.Comment("On marking base instance as released in the db"));
         }
      }
   }
   uint32_t unclaimed = 0;
   {
      GroupCore::WriteLocked group(_core);
      const std::vector<InstanceRef>& list = group.Instances();
      // Looked up again by key, since the object's lock was not held during the prune and the
      // lookup may have taken the instance from its database row. An unlisted instance changes no
      // count and records no removal, but waiting instances are still published.
      auto it = std::find_if(list.begin(), list.end(), [&](const InstanceRef& i) { return i->key == key; });
      if (it == list.end()) {
         PublishIndependentInstancesLocked(group);
         Log(TavLogger::MiscLog(), Logger::LEVEL_VERBOSE, "Successfully released independent instance %1 for group %2",
             key, gid);
         return TavError::NONE;
      }
      if (!base) {
         // The iterator must not be used after this; the steps below work with the key.
         group.EraseInstance(key);
      } else {
         (*it)->SetFakeReleased(true);
         (*it)->releasable = false;
      }
      // Subtracts one but stops at 0, where a plain decrement would wrap to 4294967295. A failed
      // exchange reloads cur, so the test against 0 is repeated with the current value.
      auto down = [](std::atomic<uint32_t>& v) {
         uint32_t cur = v.load();
         while (cur > 0 && !v.compare_exchange_weak(cur, cur - 1)) {}
      };
      down(_unclaimed);
      // Must come before the publication below, which fills the place freed here: with a maximum
      // of 2 and 2 reported, the count drops to 1 and one waiting instance can be reported.
      down(_reported);
      group.RecordRemove("latestIndependentInstances[]", key);
      if (last) {
         group.RecordAssign("latestIndependentInstances");
      }
      PublishIndependentInstancesLocked(group);
      unclaimed = _unclaimed.load();
   }
   // Sets the clearing point below the limit, so that the error does not go away with the first
   // release. With a maximum of 4, 5 * 0.7 is 3.5, and the error is cleared at 3 unclaimed
   // instances or fewer.
   const uint32_t threshold =
      static_cast<uint32_t>(std::floor((GroupClientHandlerOptions::maxIndependentInstances + 1) * 0.7));
   bool clear = false;
   {
      Kernix::System::ScopedReadLock stateLock(*state);
      // Restricted to the error about too many instances; another error on the group is not this
      // method's to clear.
      clear = state->GetHandler() && !state->IsDestroying() && unclaimed <= threshold &&
              _core.Errors().GetLastError().IsTavCode(TavErrorCode::TooManyIndependentInstances);
   }
   if (clear) {
      _core.Errors().SetError(TavError::NONE);
   }
   Log(TavLogger::MiscLog(), Logger::LEVEL_VERBOSE, "Successfully released independent instance %1 for group %2", key,
       gid);
   return TavError::NONE;
}

// Works in two passes under the caller's object lock: first it has unprepared instances prepared
// and marks those that were, then it reports unreported ones while the maximum allows.
void GroupInstances::PublishIndependentInstancesLocked(GroupCore::WriteLocked& group)
{
   const std::vector<InstanceRef>& list = group.Instances();
   const InstanceRef& latestInstance = group.Latest();
   std::vector<InstanceRef> candidates;
   for (const InstanceRef& inst : list) {
      // Both questions are asked on purpose: an instance that answers no to both is not a
      // candidate.
      if (!inst->IsPrepared() && inst->IsNotPrepared()) {
         candidates.push_back(inst);
      }
   }
   std::vector<std::string> prepared;
   if (!candidates.empty()) {
      const DbKey latest = latestInstance ? latestInstance->GetInstanceKey() : DbKey();
      // Fills prepared with the labels that succeeded. A candidate missing from it keeps its state
      // and is tried again at the next publication.
      ImageMgmt::PrepareIndependentInstanceImage(_core.GetGroupId(), candidates, latestInstance ? &latest : nullptr,
                                                 prepared);
   }
   for (const std::string& label : prepared) {
      const InstanceRef found = group.Find(label);
      if (!found) {
         Log(TavLogger::ImageLog(), Logger::LEVEL_WARNING,
             "Ignoring prepared instance label %1 as it is no longer tracked", label);
         continue;
      }
      found->SetPrepared(true);
      found->releasable = true;
      // The client already knows a reported instance, so its change is recorded on the element. An
      // unreported one is announced by the add below.
      if (found->IsReported()) {
         group.RecordAssign("latestIndependentInstances[" + found->key + "]");
      }
   }
   const uint32_t max = _maxInstancesToReport.load();
   // Walks from the oldest to the newest, so the oldest waiting instance is reported first. With a
   // maximum of 3, 2 reported and two waiting, the older one is added and the newer one waits
   // until a release frees a place.
   for (auto it = list.rbegin(); it != list.rend(); ++it) {
      const InstanceRef& inst = *it;
      if (!inst->IsReported()) {
         if (_reported.load() < max) {
            group.RecordAdd("latestIndependentInstances[]", inst->key);
            ++_reported;
            inst->SetReported(true);
         }
      } else {
         Log(TavLogger::ImageLog(), Logger::LEVEL_TRIVIA, "Hiding instance %1 (%2) from client. Reported: %3",
             inst->key, inst->GetInstanceKey().ToSql(), inst->IsReported());
      }
   }
}

// The queued item holds the group through Keep and sets up what WipeAllInstances requires: the
// write lock first, then the quiesced session. They end in the reverse order, so the quiesce is
// over before the lock is released.
void GroupInstances::NotifyWipeAllInstances()
{
   Log(TavLogger::DeltaLog(), Logger::LEVEL_WARNING, "Group %1 notified to wipe all instances",
       ::ToString(_core.GetGroupId()));
   TavWorkQueue::Queue(TavWorkQueue::ConsolidationWorkQueue, true, [self = _core.Keep(*this)] {
      Kernix::System::ScopedWriteLock stateLock(*self->_core.GetGroupState());
      GroupCore::QuiesceGuard quiesce(self->_core.GetHandler(), true);
      if (TavError err = self->WipeAllInstances()) {
         err.Comment("Failed to wipe instances for %1", ::ToString(self->_core.GetGroupId()))
            .Ignored(TavLogger::MiscLog(), Logger::LEVEL_INFO);
      }
   });
}

// Works from the disks to the group's rows to the list in memory. The operation row is written
// before the first deletion and cleared after the last database change, so an error return in
// between leaves it for a load to resume the wipe.
TavError GroupInstances::WipeAllInstances()
{
   const Tav_UUID& groupId = _core.GetGroupId();
   const Kernix::Ref<GroupState>& state = _core.GetGroupState();
   const std::string gid = ::ToString(groupId);
   DistDb db;
   if (TavError err = DistDb::Route(db, groupId)) {
      return err;
   }
   std::string op;
   // DbObjectNotFound is the usual answer here: no operation is in progress.
   TavError read = db.GetOpInProgress(groupId, op);
   if ((read && !read.IsTavCode(TavErrorCode::DbObjectNotFound)) || !state->GetHandler() || state->IsDestroying()) {
      return read;
   }
   const bool resuming = !read && op == DistDb::OpWipeInstances;
   if (state->GetImageKey().Valid()) {
      Log(TavLogger::MiscLog(), Logger::LEVEL_WARNING,
          "WipeAllInstances aborting because of existing image (group %1).", gid);
      // The missing operation row is no failure, so it is turned into success.
      return read.IsTavCode(TavErrorCode::DbObjectNotFound) ? TavError::NONE : read;
   }
   if (Kernix::Ref<GroupLro> move = state->GetMoveLro()) {
      if (auto* lro = dynamic_cast<TavLro*>(move.get())) {
         lro->Cancel();
      }
      Log(TavLogger::MiscLog(), Logger::LEVEL_WARNING,
          "Aborting an ongoing move to free the way for WipeAllInstances for group %1).", gid);
   }
   // A resumed wipe finds its row already there and does not add it again.
   if (!resuming) {
      if (TavError err = db.AddOpInProgress(groupId, DistDb::OpWipeInstances)) {
         return err;
      }
   }
   std::vector<DbDiskInfo> disks;
   if (TavError err = db.GetAllDisksForGroup(groupId, disks)) {
      return err;
   }
   const PruneInstanceParams params{false, _core.IsIndependent(), false};
   for (const DbDiskInfo& disk : disks) {
      if (TavError err = DiskPrune::RemoveInstanceDisks(disk, DbKey(), params, true, false)) {
         return err;
      }
      if (TavError err = db.ResetDiskToBaseInstance(disk.diskID)) {
         return err;
      }
      // Read again because the reset has just changed the disk's row; the base key compared below
      // must be the current one.
      DbDiskInfo fresh;
      if (TavError err = db.GetDiskInfo(disk.diskID, fresh)) {
         return err;
      }
      std::vector<DbDiskInstance> instances;
      if (TavError err = db.GetDiskInstancesForDisk(fresh, instances)) {
         return err;
      }
      for (const DbDiskInstance& di : instances) {
         // Spares the row of the base: with base 1 and rows 1, 2 and 3, rows 2 and 3 are removed.
         if (DbKey::Compare(di.diskInstanceKey, fresh.baseInstanceKey) != 0) {
            if (TavError err = db.RemoveDiskInstance(di.diskInstanceKey)) {
               return err;
            }
         }
      }
   }
   std::vector<DbGroupInstance> rows;
   if (TavError err = db.GetGroupInstances(groupId, DbInstanceFilter(), rows)) {
      return err;
   }
   for (const DbGroupInstance& row : rows) {
      // Files go before their row. If removing them fails, the row is still there, and a resumed
      // wipe finds the instance again.
      if (TavError err = ConfigFile::PruneInstanceFiles(*state, row.groupInstanceKey, true)) {
         return err;
      }
      if (TavError err = db.RemoveGroupInstance(row.groupInstanceKey)) {
         return err;
      }
   }
   // The key would otherwise name an instance whose row was just removed.
   if (TavError err = db.ClearGroupCurrentInstanceKey(groupId)) {
      return err;
   }
   if (TavError err = db.ClearOpInProgress(groupId, DistDb::OpWipeInstances)) {
      return err;
   }
   {
      // The published list changes only once the database work has succeeded; after an earlier
      // error it stays as it was.
      GroupCore::WriteLocked group(_core);
      group.ClearInstances();
      group.RecordAssign("latestInstances");
      group.RecordAssign("latestInstance");
      if (_core.IsIndependent()) {
         group.RecordAssign("latestIndependentInstances");
         group.RecordAssign("latestIndependentInstances[]");
      }
      // The latest instance is gone, so the RPO check has to be made again under the same lock.
      _rpo.RefreshRpoViolationLocked(group, false);
   }
   Log(TavLogger::MiscLog(), Logger::LEVEL_WARNING, "WipeAllInstances completed (group %1)", gid);
   return TavError::NONE;
}

} // namespace TavServer

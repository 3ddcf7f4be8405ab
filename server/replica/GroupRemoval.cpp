// A group leaving the server: Remove deletes it with its instances, its
// recovery file and its database; Unconfigure keeps the recovery file, the
// disk files and the instances' configuration files; Release takes it out
// of service and leaves the rest to its next owner.
#include "server/replica/GroupRemoval.h"

#include <chrono>
#include <optional>
#include <thread>

#include "platform/kernix/Logger.h"
#include "platform/kernix/StringUtil.h"
#include "platform/kernix/Stress.h"
#include "server/core/StatsEvents.h"
#include "server/db/BackupModeOptions.h"
#include "server/db/BackupStateHolder.h"
#include "server/db/DistDb.h"
#include "server/image/GroupRecovery.h"
#include "server/lro/LroRegistry.h"
#include "server/lro/PersistentCleanup.h"
#include "server/lro/TavLro.h"
#include "server/replica/GroupVmObject.h"
#include "server/replica/ReplicaGroupSpec.h"
#include "server/replica/ReplicaServices.h"
#include "server/replica/ReplicationGroupImplOptions.h"
#include "server/storage/ConfigFile.h"
#include "server/storage/MoCallContext.h"
#include "server/wire/GroupClientHandler.h"
#include "shared/TavLogger.h"

namespace TavServer {

namespace {

using Kernix::Service::Logger;
using Operation = Tav::Replica::TaskInfo::Operation;

// The operation behind Remove (remove) and Unconfigure. Instances a client
// has not claimed refuse it (Remove only when it keeps the instances). The
// group's other operations are waited for before the group's locks are
// taken: one of them may be blocked on those locks, and none of them can be
// cancelled.
Kernix::Ref<TavLro> MakeRemoveLro(GroupRoleRef<GroupRemoval> removal, bool remove, bool keepInstances)
{
   // Copied out before removal is moved into the operation, so both lambdas work from their own
   // copy.
   const Tav_UUID groupId = removal.GetGroupId();
   const std::string destroyOp = remove ? DistDb::OpRemove : DistDb::OpUnconfigure;
   return new GroupRoleLro<GroupRemoval>(
      remove ? "RemoveLro" : "UnconfigureLro", std::move(removal),
      [groupId, remove, keepInstances, destroyOp](GroupRemoval& r, TavLro& op) {
         const char* verb = remove ? "remove" : "unconfigure";
         std::string found;
         // Runs before the group is taken, so a refusal here has nothing to undo. Unconfigure gets
         // the check whatever keepInstances says; a Remove with keepInstances false skips it.
         if ((!remove || keepInstances) && r.HasUnclaimedInstances(found)) {
            TavError err = TavError::NewTav(TavErrorCode::HasIndependentInstances);
            err.Comment("Cannot %1, group has unclaimed instances.", verb).Comment("%1", found).SetGroupID(groupId);
            Log(TavLogger::MiscLog(), Logger::LEVEL_ERROR, "Cannot %1 group %2: %3", verb, ::ToString(groupId),
                err.Summarize());
            op.SetResult(LroResult(err));
            return;
         }
         // Taken before the wait below. If two destroy operations both went on to wait for the
         // group's operations, each would wait for the other.
         if (TavError err = r.BeginDestroyOp(destroyOp)) {
            Log(TavLogger::MiscLog(), Logger::LEVEL_ERROR, "Cannot %1 group %2: %3", verb, ::ToString(groupId),
                err.Summarize());
            // Returns without EndDestroyOp: the mark belongs to the operation that runs, and
            // clearing it would let a third one in.
            op.SetResult(LroResult(err.SetGroupID(groupId)));
            return;
         }
         // op is passed so that the wait leaves it out; it could not wait for its own end.
         GetLroRegistry().WaitForGroupLros(groupId, &op);
         op.SetProgress(5);
         TavError err = r.RemoveInternal(remove, &op);
         // Lets the group go after a failure too, and before the result is set, so that a caller
         // who sees the result and asks again is not refused because of this task.
         r.EndDestroyOp();
         op.SetResult(LroResult(err));
      },
      [destroyOp](GroupRemoval& r) { return r.RunningDestroyOpRefuses(destroyOp); });
}

// A release as a task. It takes the group, waits for its other operations, runs ReleaseInt and
// hands the result first to the task, then to the callback.
class GroupReleaseLro : public TavLro {
public:
   // The base is initialised before the members, so the group id is read while removal still
   // refers to the group.
   explicit GroupReleaseLro(GroupRoleRef<GroupRemoval> removal)
      : TavLro(false, LroTarget::Group(removal.GetGroupId())),
        _removal(std::move(removal))
   {}
   std::string GetClassName() const override { return "GroupReleaseLro"; }
   // Runs once with the release's result, after the task has it.
   void SetDone(std::function<void(TavError)> done) { _done = std::move(done); }

protected:
   void DoWork() override
   {
      SetProgress(5);
      TavError err = _removal->BeginDestroyOp("Release");
      // EndDestroyOp is called just in this branch, since a refused release does not hold the
      // mark.
      if (!err) {
         GetLroRegistry().WaitForGroupLros(_removal.GetGroupId(), this);
         SetProgress(10);
         err = _removal->ReleaseInt(true);
         _removal->EndDestroyOp();
      } else {
         Log(TavLogger::MiscLog(), Logger::LEVEL_ERROR, "Destruct operation running for group %1 on release.",
             ::ToString(_removal.GetGroupId()));
         err.SetCode(TavErrorCode::TaskInProgress).SetGroupID(_removal.GetGroupId());
      }
      SetResult(LroResult(err));
      // The hold on the group is dropped before the callback runs.
      _removal.Reset();
      // Moved into a local and then cleared by hand: a moved-from std::function need not be empty,
      // and the destructor would call a leftover one a second time.
      if (auto done = std::move(_done)) {
         _done = nullptr;
         done(err);
      }
   }
   // Refused while another destroy operation runs: the release's own
   // refusal (103); else (the server stops) the default.
   TavError RefusedError() override
   {
      // _removal is empty once DoWork or an earlier refusal has reset it; the default refusal is
      // then the answer.
      TavError err = _removal ? _removal->RunningDestroyOpRefuses("Release") : TavError::NONE;
      if (err) {
         err.SetCode(TavErrorCode::TaskInProgress).SetGroupID(_removal.GetGroupId());
      }
      _removal.Reset();
      return err ? err : TavLro::RefusedError();
   }
   // A release refused before it ran (the server stops) still tells its
   // waiter.
   ~GroupReleaseLro() override
   {
      // Still set only when DoWork did not reach its callback step.
      if (_done) {
         _done(TavError::NewTav(TavErrorCode::TaskCanceled));
      }
   }

private:
   GroupRoleRef<GroupRemoval> _removal;
   std::function<void(TavError)> _done;
};

// Creates the task, queues the operation and returns the task's reference. The operation is queued
// even when CreateTask gives no task; the caller then gets null.
Kernix::Ref<Zulat::MoRef> StartThrottled(TavLro& lro, const GroupCore& group, LroKind kind, Operation op,
                                         const char* method)
{
   const LroTaskSpec spec = group.TaskSpec(op, method);
   Kernix::Ref<LroTask> task = lro.CreateTask(spec);
   Log(TavLogger::MiscLog(), Logger::LEVEL_INFO, "Received request to %1 group %2 with task %3", method,
       ::ToString(group.GetGroupId()), spec.taskId);
   GetLroRegistry().StartThrottled(kind, &lro);
   return task ? task->GetTaskRef() : nullptr;
}

// Called on the way out by both a removal and a release. With 12 groups and 3 removed so far, the
// counters become 11 and 4.
void CountGroupRemoved()
{
   if (Kernix::Ref<StatsCounters> server = StatsEvents::ServerCounters()) {
      server->UpdateCounter(kStatsGroupsRemoved, 1);
      server->UpdateCounter(kStatsGroups, -1);
   }
}

} // namespace

// Keeps references to all four, so they must outlive this object.
GroupRemoval::GroupRemoval(GroupCore& core, GroupInstances& instances, GroupConfiguration& configuration,
                           GroupImages& images)
   : _core(core),
     _instances(instances),
     _configuration(configuration),
     _images(images)
{}

void GroupRemoval::Remove(const Kernix::Optional<bool>& keepInstances, Kernix::Ref<Zulat::MoRef>& result)
{
   GroupOpLogContext ctx(_core.GetGroupId());
   // An unset keepInstances counts as false, so a plain Remove also takes unclaimed instances.
   Kernix::Ref<TavLro> lro = MakeRemoveLro(_core.Keep(*this), true, keepInstances.GetValueOr(false));
   result = StartThrottled(*lro, _core, LroKind::remove, Operation::groupRemove, "remove");
}

void GroupRemoval::Unconfigure(Kernix::Ref<Zulat::MoRef>& result)
{
   GroupOpLogContext ctx(_core.GetGroupId());
   // The last argument makes no difference here: without remove the check for unclaimed instances
   // runs anyway.
   Kernix::Ref<TavLro> lro = MakeRemoveLro(_core.Keep(*this), false, false);
   result = StartThrottled(*lro, _core, LroKind::unconfigure, Operation::groupUnconfigure, "unconfigure");
}

void GroupRemoval::Release(Kernix::Ref<Zulat::MoRef>& result)
{
   GroupOpLogContext ctx(_core.GetGroupId());
   ReleaseGroup(result, nullptr);
}

// ---- removal and unconfiguration ----

bool GroupRemoval::HasUnclaimedInstances(std::string& found)
{
   // The return value is read off this string, so text left from an earlier call would count as an
   // instance.
   found.clear();
   if (!_core.IsIndependent()) {
      return false;
   }
   GroupCore::ReadLocked group(_core);
   const std::vector<GroupCore::InstanceRef>& list = group.Instances();
   // Starts at 1 to leave out the newest, which is first. With A, B, C listed and A and C
   // releasable, found becomes "[C]"; a list of none or one gives an empty found.
   for (size_t i = 1; i < list.size(); ++i) {
      const GroupCore::InstanceRef& inst = list[i];
      if (inst->releasable.GetValueOr(false)) {
         std::string text;
         // An instance that cannot be described is listed by its key, so that it still blocks the
         // operation.
         try {
            text = inst->ToString();
         } catch (const std::exception&) {
            text = inst->key;
         }
         if (!found.empty())
            found += ',';
         found += '[';
         found += text;
         found += ']';
      }
   }
   // The brackets are added even around an empty text, so a matching instance makes this true.
   return !found.empty();
}

// Takes the three locks in the order guard, instance lock, write lock, and lets them go in reverse
// on return. The work is apart in RemoveInternalLocked because ResumeRemove is entered with them
// held.
TavError GroupRemoval::RemoveInternal(bool remove, TavLro* op)
{
   const Kernix::Ref<GroupState>& state = _core.GetGroupState();
   GroupOperationGuard guard(state, false);
   Kernix::System::ScopedLock instanceLock(state->InstanceLock());
   Kernix::System::ScopedWriteLock stateLock(*state);
   return RemoveInternalLocked(remove, op);
}

// Goes through three stages: checks that can refuse, the record in the database, then the
// deletion. An error before the record leaves the removal unrecorded; one after it leaves a record
// that a repeated call recognises and goes on from.
TavError GroupRemoval::RemoveInternalLocked(bool remove, TavLro* /*op: waited for before the locks*/)
{
   const Tav_UUID groupId = _core.GetGroupId();
   const Kernix::Ref<GroupState>& state = _core.GetGroupState();
   const std::string gid = ::ToString(groupId);
   const std::string op = remove ? DistDb::OpRemove : DistDb::OpUnconfigure;
   std::vector<std::string> datastores;
   if (TavError err = _core.SetDestroyOp(op)) {
      return err;
   }
   Kernix::Ref<GroupClientHandler> handler = _core.GetHandler();
   // No session handler is taken to mean that the group has already gone, so asking again
   // succeeds.
   if (!handler) {
      Log(TavLogger::MiscLog(), Logger::LEVEL_VERBOSE, "Detected idempotent remove on group %1.", gid);
      return TavError::NONE;
   }
   if (TavError err = _core.CheckNoMoveInProgress()) {
      return err;
   }
   // Refuses on a valid image key alone, while the check in RemoveGroupInt also wants that
   // instance in the list.
   if (state->GetImageKey().Valid()) {
      return TavError::NewTav(TavErrorCode::GroupHasImage).Comment("Group %1 has an image and cannot be removed.", gid);
   }
   if (DistDb::IsMarkedRemoving(groupId)) {
      // A removal of this group failed after it marked the mapping: all but
      // the database and the mapping were gone, and no new handle reaches
      // the database (it may be unlinked already: nothing reads it here).
      // What it left is finished here, as a load would.
      {
         // The braces end the guard at once, because FinishMarkedRemoval calls ClearSession, which
         // takes the request lock the guard holds.
         GroupCore::QuiesceGuard quiesced(handler, true);
      }
      if (TavError err = FinishMarkedRemoval()) {
         return err;
      }
      // The list held since the earlier attempt is used, as the database is not read on this path.
      FinishUnregistration(_heldDatastores);
      return TavError::NONE;
   }
   // Read once: a removal asked again may find the machine's disk objects
   // already gone with their rows.
   if (!_heldDatastores.empty()) {
      datastores = _heldDatastores;
   } else if (Kernix::Ref<GroupVmObject> vm = _core.GetVm()) {
      // Has to come before RemoveGroupInt, which cleans up the machine and its rows. A failed read
      // leaves _heldDatastores empty, so the next attempt reads again.
      if (TavError err = vm->GetConfiguredDatastores(datastores)) {
         return err;
      }
      _heldDatastores = datastores;
   }
   // Optional so that it can be ended midway, before RemoveGroupInt; an early return ends it as
   // well.
   std::optional<GroupCore::QuiesceGuard> quiesce;
   quiesce.emplace(handler, true);
   // Unconfigure leaves files behind for later use, so the unfinished instance is aborted and
   // partial ones pruned first. The recovery state comes last so that it is taken after both
   // changes.
   if (!remove) {
      if (TavError err = AbortCurrentInstance()) {
         return err;
      }
      if (TavError err = _instances.PrunePartialInstances()) {
         return err.Comment("Error pruning partial instances.");
      }
      if (TavError err = _configuration.RecordRecoveryState()) {
         return err.Comment("Recording group recovery state.");
      }
   }
   DistDb db;
   if (TavError err = DistDb::Route(db, groupId)) {
      return err;
   }
   Log(TavLogger::MiscLog(), Logger::LEVEL_TRIVIA, "Starting Op %1", op);
   if (TavError err = db.AddOpInProgress(groupId, op)) {
      // A row is already there. If it names the same operation, this is a repeated removal and it
      // goes on; a stored "Unconfigure" met by a "Remove" returns the error.
      if (err.IsTavCode(TavErrorCode::GroupAlreadyExists)) {
         std::string stored;
         // GetOpInProgress converts to true when it fails, so an unreadable row also ends in the
         // error of the write, not that of the read.
         if (db.GetOpInProgress(groupId, stored) || stored != op) {
            return err;
         }
      } else {
         // A refused write may still have landed: what the row says is the
         // removal's outcome. Once recorded, the next load would carry the
         // removal on, so it goes on now; a record that cannot be read back
         // keeps the group refusing instances as being removed until the
         // removal is asked again.
         bool stored = false;
         if (TavError readErr = ReadBackRecord(op, stored)) {
            _core.TrySetDestroyOp(op);
            readErr.Ignored(TavLogger::MiscLog(), Logger::LEVEL_WARNING);
            return err.Comment("The record of the %1 of group %2 may have been written; the group takes no "
                               "instance until the %1 is asked again",
                               remove ? "removal" : "unconfiguration", gid);
         }
         // The database was read and does not hold this operation, so the refusal stands and the
         // group's removal has not begun.
         if (!stored) {
            return err;
         }
         err.Comment("Its record was written nonetheless; going on")
            .Ignored(TavLogger::MiscLog(), Logger::LEVEL_WARNING);
      }
   }
   // Only now, with the removal recorded, does the recovery file stop
   // following the database: a refused removal leaves it maintained.
   if (BackupLocalFileOptions::backupMode == "backup_mode_on") {
      Kernix::Ref<BackupStateHolder> holder = BackupStateHolder::Get(groupId, false);
      // Declared after holder, so the lock is let go before the reference it was taken through.
      BackupStateLock hold(holder.get());
      holder->DisableBackup();
   }
   // Marks the group in memory once the row is known to exist. A failure from here on leaves both
   // in place.
   _core.TrySetDestroyOp(op);
   // Clearing the session takes the request lock itself, which the quiesce
   // holds; the session is already deactivated and the group state's lock
   // keeps new requests out.
   quiesce.reset();
   // commitToImage stays false, so RemoveGroupInt looks at the image key again and leaves image
   // rows alone.
   RemoveOptions options;
   options.destroy = remove;
   options.independentInstances = _core.IsIndependent();
   // On failure _heldDatastores keeps its list, which the next attempt uses in place of asking the
   // machine again.
   if (TavError err = RemoveGroupInt(options)) {
      return err;
   }
   FinishUnregistration(datastores);
   // The group is already unregistered, so a failure here is logged and does not turn the removal
   // into an error.
   db.ReleaseAndUnlink().Ignored(TavLogger::MiscLog(), Logger::LEVEL_TRIVIA);
   return TavError::NONE;
}

TavError GroupRemoval::ReadBackRecord(const std::string& op, bool& stored)
{
   stored = false;
   const Tav_UUID& groupId = _core.GetGroupId();
   std::string read;
   // Routes to the database afresh instead of using the handle whose write was refused.
   TavError err = DistDb::RouteAnd(groupId, [&](DistDb& db) { return db.GetOpInProgress(groupId, read); });
   // Tested before the general error: a missing row is an answer, namely that nothing was stored,
   // and not a failed read.
   if (err.IsTavCode(TavErrorCode::DbObjectNotFound)) {
      return TavError::NONE;
   }
   if (err) {
      return err.Comment("Reading back the record of group %1", ::ToString(groupId));
   }
   // A row naming another operation counts as not stored.
   stored = read == op;
   return TavError::NONE;
}

// Shared end of both removal paths. Unregister comes last, so the removal callback runs while the
// group is still registered.
void GroupRemoval::FinishUnregistration(const std::vector<std::string>& datastores)
{
   for (const std::string& ds : datastores) {
      ReplicaServices::RemoveConfiguredDatastore(ds);
   }
   _core.NotifyRemoved();
   // Widens the gap between the callback and the unregistration for stress runs. The callers hold
   // the group state's locks, so the sleep holds them too.
   if (Kernix::GetRandomStressOptionHit(ReplicationGroupImplOptions::delayGroupUnregistration)) {
      Log(TavLogger::MiscLog(), Logger::LEVEL_WARNING, "STRESS: Sleeping 10 secs before unregistering the group.");
      std::this_thread::sleep_for(std::chrono::seconds(10));
   }
   _core.Unregister();
}

TavError GroupRemoval::FinishMarkedRemoval()
{
   const Tav_UUID& groupId = _core.GetGroupId();
   if (Kernix::Ref<GroupClientHandler> handler = _core.GetHandler()) {
      handler->ClearSession();
   }
   bool finished = false;
   // On an error the in-memory state is not torn down, so the handler remains and the same removal
   // can be asked again.
   if (TavError err = DistDb::FinishMarkedRemoval(groupId, finished)) {
      return err.Comment("Removing group %1", ::ToString(groupId));
   }
   ForgetRemovedGroup();
   return TavError::NONE;
}

void GroupRemoval::ForgetRemovedGroup()
{
   // Its stored cleanups went with its database: no index may list it.
   PersistentCleanup::ForgetGroup(_core.GetGroupId());
   CountGroupRemoved();
   // One write lock spans the three steps, so a reader does not meet an empty list on an object
   // that is not yet torn down.
   GroupCore::WriteLocked group(_core);
   group.SetInstanceList({});
   _images.ForgetActiveImageLocked(group);
   _core.TeardownLocked(group);
}

// Deletes from the outside in: session, machine, instances, recovery file, database, and then the
// in-memory state. Each failure that is returned stops before the database goes, so what is left
// can still be found through it.
TavError GroupRemoval::RemoveGroupInt(RemoveOptions options)
{
   const Tav_UUID& groupId = _core.GetGroupId();
   const Kernix::Ref<GroupState>& state = _core.GetGroupState();
   const std::string gid = ::ToString(groupId);
   // Used for the log line alone. destroy false gives "unconfigure" whatever commitToImage says;
   // destroy true gives "abandon", or "commit-to-image" when that is set too.
   const char* reason = !options.destroy ? "unconfigure" : !options.commitToImage ? "abandon" : "commit-to-image";
   Log(TavLogger::FailoverLog(), Logger::LEVEL_INFO, "Removing group %1 (for %2)", gid, reason);
   DistDb db;
   if (TavError err = DistDb::Route(db, groupId)) {
      return err;
   }
   const DbKey imageKey = state->GetImageKey();
   // A commit to image skips this, since the group having an image is then expected. Otherwise a
   // valid key refuses the removal if its instance is still listed.
   if (!options.commitToImage && imageKey.Valid()) {
      GroupCore::ReadLocked group(_core);
      for (const GroupCore::InstanceRef& inst : group.Instances()) {
         if (DbKey::Compare(inst->GetInstanceKey(), imageKey) == 0) {
            return TavError::NewTav(TavErrorCode::GroupHasImage)
               .Comment("Group has an image and cannot be removed.")
               .SetGroupID(groupId);
         }
      }
   }
   if (Kernix::Ref<GroupClientHandler> handler = _core.GetHandler()) {
      handler->ClearSession();
   }
   if (Kernix::Ref<GroupVmObject> vm = _core.GetVm()) {
      if (TavError err = vm->CleanupVm(db, options.destroy, options.independentInstances)) {
         return err.Comment("while removing _vm (disk instances and db entries)");
      }
   }
   // The rows of the database drive the loop, not the list in memory, so a repeated removal sees
   // just what is still left.
   std::vector<DbGroupInstance> rows;
   if (TavError err = db.GetGroupInstances(groupId, DbInstanceFilter(), rows)) {
      return err.Comment("Looking up instances for %1", gid);
   }
   TavErrorSet errors;
   for (const DbGroupInstance& row : rows) {
      Log(TavLogger::FailoverLog(), Logger::LEVEL_INFO, "removing group %1 instance %2 from db", gid,
          row.groupInstanceKey.ToSql());
      // Files go first and the row only once they are gone, as the row is what leads a later
      // attempt to the files. If the second of three instances fails here, rows one and three are
      // deleted, row two stays, and the retry handles that one.
      TavError err = ConfigFile::PruneInstanceFiles(*state, row.groupInstanceKey, options.destroy);
      if (!err) {
         err = db.RemoveGroupInstance(row.groupInstanceKey);
      }
      if (err) {
         errors.Append(err.Comment("Removing the consistent instance %1", row.groupInstanceKey.ToSql()));
      }
   }
   // Failures are gathered so that one instance does not hold up the others, but a single one is
   // enough to keep the recovery file and the database.
   if (TavError err = errors.SummaryError()) {
      return err;
   }
   if (options.destroy) {
      if (options.commitToImage) {
         if (TavError err = db.RemoveGroupImages(groupId)) {
            return err.Comment("Deleting image entry in db for group %1", gid);
         }
      }
      // The callback stores a file cleanup for the path it is given. An error is just logged, so a
      // recovery file that resists does not stop the removal.
      GroupRecovery::RemoveRecoveryFile(db, groupId, [groupId](const Path& path) {
         PersistentCleanup::AddFileCleanup(groupId, path, "", false, true);
         return TavError::NONE;
      }).Ignored(TavLogger::MiscLog(), Logger::LEVEL_INFO);
   }
   // This function's own handle is let go before the database behind it is removed.
   db.Release();
   if (TavError err = RemoveGroupFromDatabase(groupId)) {
      return err.Comment("Removing group %1", gid);
   }
   ForgetRemovedGroup();
   return TavError::NONE;
}

TavError GroupRemoval::ResumeRemove(const std::string& op, bool& retried)
{
   // A recorded operation other than "Remove" is carried on as an unconfigure. The null stands for
   // no calling task, as nothing is waited for here.
   TavError err = RemoveInternalLocked(op == DistDb::OpRemove, nullptr);
   retried = !err;
   return err;
}

// ---- the destroy operation whose task runs ----

TavError GroupRemoval::BeginDestroyOp(const std::string& op)
{
   // Test and set share one write lock, so of two operations starting together just one gets the
   // group. The same operation is refused as well: a running "Remove" turns away a second
   // "Remove".
   GroupCore::WriteLocked group(_core);
   if (!_runningDestroyOp.empty()) {
      return GroupCore::DestroyOpInProgress(_runningDestroyOp, op);
   }
   _runningDestroyOp = op;
   return TavError::NONE;
}

void GroupRemoval::EndDestroyOp()
{
   // Clears the mark without asking whose it is, so it may be called only after a BeginDestroyOp
   // that succeeded.
   GroupCore::WriteLocked group(_core);
   _runningDestroyOp.clear();
}

TavError GroupRemoval::RunningDestroyOpRefuses(const std::string& op)
{
   // Only a look: the answer can be out of date once the lock goes, which is why the operation
   // still has to pass BeginDestroyOp.
   GroupCore::ReadLocked group(_core);
   return _runningDestroyOp.empty() ? TavError::NONE : GroupCore::DestroyOpInProgress(_runningDestroyOp, op);
}

// ---- release ----

void GroupRemoval::ReleaseGroup(Kernix::Ref<Zulat::MoRef>& task, std::function<void(TavError)> done)
{
   Kernix::Ref<GroupReleaseLro> lro(new GroupReleaseLro(_core.Keep(*this)));
   // Set before the operation is queued, because it may run as soon as the queue has it. An empty
   // function is simply not called.
   lro->SetDone(std::move(done));
   task = StartThrottled(*lro, _core, LroKind::release, Operation::groupRelease, "release");
}

// Can refuse until the instance is aborted; after that it runs to its end and returns success.
// Nothing is deleted from the group's files here.
TavError GroupRemoval::ReleaseInt(bool abortInstance)
{
   const Tav_UUID& groupId = _core.GetGroupId();
   const std::string gid = ::ToString(groupId);
   Kernix::System::ScopedWriteLock stateLock(*_core.GetGroupState());
   if (TavError err = _core.SetDestroyOp("Release")) {
      Log(TavLogger::MiscLog(), Logger::LEVEL_ERROR, "Destruct operation running for group %1 on release.", gid);
      return err.SetCode(TavErrorCode::TaskInProgress).SetGroupID(groupId);
   }
   Kernix::Ref<GroupClientHandler> handler = _core.GetHandler();
   if (!handler) {
      Log(TavLogger::MiscLog(), Logger::LEVEL_VERBOSE, "Detected idempotent release on group %1.", gid);
      return TavError::NONE;
   }
   if (TavError err = _core.CheckNoMoveInProgress()) {
      Log(TavLogger::MiscLog(), Logger::LEVEL_ERROR, "Cannot release group %1, move in progress.", gid);
      return err.SetCode(TavErrorCode::TaskInProgress).SetGroupID(groupId);
   }
   if (abortInstance) {
      TavError err = AbortCurrentInstance();
      // A group row that is not found means there is nothing to abort, so the release goes on.
      // Other errors end it while the group still has its owner.
      if (err && !err.IsTavCode(TavErrorCode::DbObjectNotFound)) {
         Log(TavLogger::MiscLog(), Logger::LEVEL_ERROR, "Cannot abort instance for group %1 on release.", gid);
         return err.SetCode(TavErrorCode::DbOperationFailed).SetGroupID(groupId);
      }
      if (err) {
         err.Ignored(TavLogger::MiscLog(), Logger::LEVEL_INFO);
      }
   }
   _core.TrySetDestroyOp("Release");
   // A failure to give up the ownership is logged and the release goes on.
   DistDb::ReleaseOwner(groupId, abortInstance).Ignored(TavLogger::MiscLog(), Logger::LEVEL_INFO);
   {
      // Held just for this block, to quiesce the session before it is cleared.
      GroupCore::QuiesceGuard guard(handler, true);
   }
   // Takes the request lock itself, so after the guard let it go.
   handler->ClearSession();
   CountGroupRemoved();
   _core.NotifyRemoved();
   {
      GroupCore::WriteLocked group(_core);
      _core.TeardownLocked(group);
   }
   // Last, after the callback and the teardown, as in a removal.
   _core.Unregister();
   return TavError::NONE;
}

// ---- the instance being received ----

TavError GroupRemoval::AbortCurrentInstance()
{
   const Tav_UUID& groupId = _core.GetGroupId();
   return DistDb::RouteAnd(groupId, [&](DistDb& db) {
      DbGroupInfo row;
      if (TavError err = db.GetGroupInfo(groupId, row)) {
         return err;
      }
      // Without a valid key there is no instance to abort; this succeeds and leaves the counter
      // alone.
      if (!row.currentInstanceKey.Valid()) {
         return TavError::NONE;
      }
      TavError err = db.AbortCurrentInstance(groupId);
      if (!err) {
         // Counted after the database has accepted the abort, so a failed try that is repeated
         // counts once.
         _core.GetStats()->UpdateCounter(kStatsInstancesAborted, 1);
      }
      return err;
   });
}

TavError GroupRemoval::QuiesceAndAbortCurrentInstance()
{
   {
      // The guard ends with the braces, so the abort runs after the quiesce and not under it.
      GroupCore::QuiesceGuard guard(_core.GetHandler(), true);
   }
   return AbortCurrentInstance();
}

} // namespace TavServer

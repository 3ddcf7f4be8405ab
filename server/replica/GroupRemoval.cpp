// A group leaving the server: Remove deletes it with its instances, its
// recovery file and its database; Unconfigure keeps the recovery file, the
// disk files and the instances' configuration files; a destroy operation
// that the database still records is carried on when the group is loaded.
#include <chrono>
#include <optional>
#include <thread>

#include "platform/kernix/Logger.h"
#include "platform/kernix/Stress.h"
#include "server/db/BackupModeOptions.h"
#include "server/db/BackupStateHolder.h"
#include "server/db/DistDb.h"
#include "server/image/GroupRecovery.h"
#include "server/lro/LroRegistry.h"
#include "server/lro/PersistentCleanup.h"
#include "server/lro/TavLro.h"
#include "server/replica/ReplicaGroupSpec.h"
#include "server/replica/ReplicaServices.h"
#include "server/replica/ReplicationGroupImpl.h"
#include "server/replica/ReplicationGroupImplOptions.h"
#include "server/storage/ConfigFile.h"
#include "server/storage/MoCallContext.h"
#include "shared/TavLogger.h"

namespace TavServer {

namespace {

using Kernix::Service::Logger;

template <class... A>
void LogTo(Kernix::Service::Logger* channel, int level, std::string_view fmt, const A&... args)
{
   Kernix::Service::Log(channel, level, fmt, args...);
}

TavError Unclaimed(const char* what, const Tav_UUID& groupId, const std::string& found)
{
   TavError err = TavError::NewTav(TavErrorCode::HasIndependentInstances);
   err.Comment("%1", what).Comment("%1", found).SetGroupID(groupId);
   return err;
}

class RemoveLro : public TavLro {
public:
   RemoveLro(Kernix::Ref<ReplicationGroupImpl> group, bool keepInstances)
      : TavLro(false, LroTarget::Group(group->GetGroupId())),
        _group(std::move(group)),
        _keepInstances(keepInstances)
   {}
   std::string GetClassName() const override { return "RemoveLro"; }

protected:
   void DoWork() override
   {
      std::string found;
      if (_keepInstances && _group->HasUnclaimedInstances(found)) {
         TavError err = Unclaimed("Cannot remove, group has unclaimed instances.", _group->GetGroupId(), found);
         LogTo(TavLogger::MiscLog(), Logger::LEVEL_ERROR, "Cannot remove group %1: %2",
               ::ToString(_group->GetGroupId()), err.Summarize());
         SetResult(LroResult(err));
         _group = nullptr;
         return;
      }
      GetLroRegistry().WaitForGroupLros(_group->GetGroupId(), this);
      SetProgress(5);
      TavError err = _group->RemoveInternal(true, this);
      SetResult(LroResult(err));
      _group = nullptr;
   }

private:
   Kernix::Ref<ReplicationGroupImpl> _group;
   const bool _keepInstances;
};

class UnconfigureLro : public TavLro {
public:
   explicit UnconfigureLro(Kernix::Ref<ReplicationGroupImpl> group)
      : TavLro(false, LroTarget::Group(group->GetGroupId())),
        _group(std::move(group))
   {}
   std::string GetClassName() const override { return "UnconfigureLro"; }

protected:
   void DoWork() override
   {
      std::string found;
      if (_group->HasUnclaimedInstances(found)) {
         TavError err = Unclaimed("Cannot unconfigure, group has unclaimed instances.", _group->GetGroupId(), found);
         LogTo(TavLogger::MiscLog(), Logger::LEVEL_ERROR, "Cannot unconfigure group %1: %2",
               ::ToString(_group->GetGroupId()), err.Summarize());
         SetResult(LroResult(err));
         _group = nullptr;
         return;
      }
      // The group's other operations are waited for before the group's
      // locks are taken: one of them may be blocked on those locks, and none
      // of them can be cancelled.
      GetLroRegistry().WaitForGroupLros(_group->GetGroupId(), this);
      SetProgress(5);
      TavError err = _group->RemoveInternal(false, this);
      SetResult(LroResult(err));
      _group = nullptr;
   }

private:
   Kernix::Ref<ReplicationGroupImpl> _group;
};

Kernix::Ref<Zulat::MoRef> StartThrottled(TavLro& lro, const GroupCore& group, LroKind kind,
                                         Tav::Replica::TaskInfo::Operation op, const char* method)
{
   const LroTaskSpec spec = group.TaskSpec(op, method);
   Kernix::Ref<LroTask> task = lro.CreateTask(spec);
   LogTo(TavLogger::MiscLog(), Logger::LEVEL_INFO, "Received request to %1 group %2 with task %3", method,
         ::ToString(group.GetGroupId()), spec.taskId);
   GetLroRegistry().StartThrottled(kind, &lro);
   return task ? task->GetTaskRef() : nullptr;
}

} // namespace

void ReplicationGroupImpl::Remove(const Kernix::Optional<bool>& keepInstances, Kernix::Ref<Zulat::MoRef>& result)
{
   GroupOpLogContext ctx(_groupId);
   Kernix::Ref<RemoveLro> lro(new RemoveLro(this, keepInstances.GetValueOr(false)));
   result = StartThrottled(*lro, _core, LroKind::remove, Tav::Replica::TaskInfo::Operation::groupRemove, "remove");
}

void ReplicationGroupImpl::Unconfigure(Kernix::Ref<Zulat::MoRef>& result)
{
   GroupOpLogContext ctx(_groupId);
   Kernix::Ref<UnconfigureLro> lro(new UnconfigureLro(this));
   result = StartThrottled(*lro, _core, LroKind::unconfigure, Tav::Replica::TaskInfo::Operation::groupUnconfigure,
                           "unconfigure");
}

bool ReplicationGroupImpl::HasUnclaimedInstances(std::string& found)
{
   found.clear();
   if (!_independent) {
      return false;
   }
   Kernix::System::ScopedReadLock lock(*this);
   for (size_t i = 1; i < _instanceList.size(); ++i) {
      const InstanceRef& inst = _instanceList[i];
      if (inst->releasable.GetValueOr(false)) {
         std::string text;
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
   return !found.empty();
}

TavError ReplicationGroupImpl::RemoveInternal(bool remove, TavLro* op)
{
   GroupOperationGuard guard(_groupState, false);
   Kernix::System::ScopedLock instanceLock(_groupState->InstanceLock());
   Kernix::System::ScopedWriteLock stateLock(*_groupState);
   return RemoveInternalLocked(remove, op);
}

TavError ReplicationGroupImpl::RemoveInternalLocked(bool remove, TavLro* /*op: waited for before the locks*/)
{
   const Tav_UUID groupId = _groupId;
   const std::string gid = ::ToString(groupId);
   const std::string op = remove ? DistDb::OpRemove : DistDb::OpUnconfigure;
   std::vector<std::string> datastores;
   if (TavError err = SetDestroyOp(op)) {
      return err;
   }
   Kernix::Ref<GroupClientHandler> handler = GetHandler();
   if (!handler) {
      LogTo(TavLogger::MiscLog(), Logger::LEVEL_VERBOSE, "Detected idempotent remove on group %1.", gid);
      return TavError::NONE;
   }
   if (TavError err = CheckNoMoveInProgress()) {
      return err;
   }
   if (_groupState->GetImageKey().Valid()) {
      return TavError::NewTav(TavErrorCode::GroupHasImage).Comment("Group %1 has an image and cannot be removed.", gid);
   }
   Kernix::Ref<GroupVmObject> vm;
   {
      Kernix::System::ScopedReadLock lock(*this);
      vm = _vm;
   }
   if (vm) {
      if (TavError err = vm->GetConfiguredDatastores(datastores)) {
         return err;
      }
   }
   std::optional<QuiesceGuard> quiesce;
   quiesce.emplace(handler, true);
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
   LogTo(TavLogger::MiscLog(), Logger::LEVEL_TRIVIA, "Starting Op %1", op);
   if (TavError err = db.AddOpInProgress(groupId, op)) {
      std::string stored;
      if (!err.IsTavCode(TavErrorCode::GroupAlreadyExists) || db.GetOpInProgress(groupId, stored) || stored != op) {
         return err;
      }
   }
   // Only now, with the removal recorded, does the recovery file stop
   // following the database: a refused removal leaves it maintained.
   if (BackupLocalFileOptions::backupMode == "backup_mode_on") {
      Kernix::Ref<BackupStateHolder> holder = BackupStateHolder::Get(groupId, false);
      BackupStateLock hold(holder.get());
      holder->DisableBackup();
   }
   TrySetDestroyOp(op);
   // Clearing the session takes the request lock itself, which the quiesce
   // holds; the session is already deactivated and the group state's lock
   // keeps new requests out.
   quiesce.reset();
   RemoveOptions options;
   options.destroy = remove;
   options.independentInstances = _independent;
   if (TavError err = RemoveGroupInt(options)) {
      return err;
   }
   for (const std::string& ds : datastores) {
      ReplicaServices::RemoveConfiguredDatastore(ds);
   }
   if (_onRemoved) {
      _onRemoved(_groupState, Kernix::Ref<ReplicationGroupImpl>(this));
   }
   if (Kernix::GetRandomStressOptionHit(ReplicationGroupImplOptions::delayGroupUnregistration)) {
      LogTo(TavLogger::MiscLog(), Logger::LEVEL_WARNING, "STRESS: Sleeping 10 secs before unregistering the group.");
      std::this_thread::sleep_for(std::chrono::seconds(10));
   }
   UnregisterServerObject(this);
   db.ReleaseAndUnlink().Ignored(TavLogger::MiscLog(), Logger::LEVEL_TRIVIA);
   return TavError::NONE;
}

TavError ReplicationGroupImpl::RemoveGroupInt(RemoveOptions options)
{
   const std::string gid = ::ToString(_groupId);
   const char* reason = !options.destroy ? "unconfigure" : !options.commitToImage ? "abandon" : "commit-to-image";
   LogTo(TavLogger::FailoverLog(), Logger::LEVEL_INFO, "Removing group %1 (for %2)", gid, reason);
   DistDb db;
   if (TavError err = DistDb::Route(db, _groupId)) {
      return err;
   }
   const DbKey imageKey = _groupState->GetImageKey();
   if (!options.commitToImage && imageKey.Valid()) {
      Kernix::System::ScopedReadLock lock(*this);
      for (const InstanceRef& inst : _instanceList) {
         if (DbKey::Compare(inst->GetInstanceKey(), imageKey) == 0) {
            return TavError::NewTav(TavErrorCode::GroupHasImage)
               .Comment("Group has an image and cannot be removed.")
               .SetGroupID(_groupId);
         }
      }
   }
   if (Kernix::Ref<GroupClientHandler> handler = GetHandler()) {
      handler->ClearSession();
   }
   Kernix::Ref<GroupVmObject> vm;
   {
      Kernix::System::ScopedReadLock lock(*this);
      vm = _vm;
   }
   if (vm) {
      if (TavError err = vm->CleanupVm(db, options.destroy, options.independentInstances)) {
         return err.Comment("while removing _vm (disk instances and db entries)");
      }
   }
   std::vector<DbGroupInstance> rows;
   if (TavError err = db.GetGroupInstances(_groupId, DbInstanceFilter(), rows)) {
      return err.Comment("Looking up instances for %1", gid);
   }
   TavErrorSet errors;
   for (const DbGroupInstance& row : rows) {
      LogTo(TavLogger::FailoverLog(), Logger::LEVEL_INFO, "removing group %1 instance %2 from db", gid,
            row.groupInstanceKey.ToSql());
      TavError err = ConfigFile::PruneInstanceFiles(*_groupState, row.groupInstanceKey, options.destroy);
      if (!err) {
         err = db.RemoveGroupInstance(row.groupInstanceKey);
      }
      if (err) {
         errors.Append(err.Comment("Removing the consistent instance %1", row.groupInstanceKey.ToSql()));
      }
   }
   if (TavError err = errors.SummaryError()) {
      return err;
   }
   if (options.destroy) {
      if (options.commitToImage) {
         if (TavError err = db.RemoveGroupImages(_groupId)) {
            return err.Comment("Deleting image entry in db for group %1", gid);
         }
      }
      const Tav_UUID groupId = _groupId;
      GroupRecovery::RemoveRecoveryFile(db, _groupId, [groupId](const Path& path) {
         PersistentCleanup::AddFileCleanup(groupId, path, "", false, true);
         return TavError::NONE;
      }).Ignored(TavLogger::MiscLog(), Logger::LEVEL_INFO);
   }
   db.Release();
   if (TavError err = RemoveGroupFromDatabase(_groupId)) {
      return err.Comment("Removing group %1", gid);
   }
   if (Kernix::Ref<StatsCounters> server = StatsEvents::ServerCounters()) {
      server->UpdateCounter(kStatsGroupsRemoved, 1);
      server->UpdateCounter(kStatsGroups, -1);
   }
   GroupCore::WriteLocked group(_core);
   group.SetInstanceList({});
   _images.ForgetActiveImageLocked(group);
   TeardownLocked(group);
   return TavError::NONE;
}

TavError ReplicationGroupImpl::ResumeRemove(const std::string& op, bool& retried)
{
   TavError err = RemoveInternalLocked(op == DistDb::OpRemove, nullptr);
   retried = !err;
   return err;
}

TavError ReplicationGroupImpl::ResumeDestroyOp(bool& destroyed)
{
   destroyed = false;
   DistDb db;
   if (TavError err = DistDb::Route(db, _groupId)) {
      return err;
   }
   std::string op;
   if (TavError err = db.GetOpInProgress(_groupId, op)) {
      return err.IsTavCode(TavErrorCode::DbObjectNotFound) ? TavError::NONE : err;
   }
   db.Release();
   if (op == DistDb::OpWipeInstances) {
      _instances.WipeAllInstances().Ignored(TavLogger::RecoverLog(), Logger::LEVEL_INFO);
   }
   std::string mapped;
   if (op == DistDb::OpPreparingCTI || op == DistDb::OpPreparedCTI || op == DistDb::OpFinalizingCTI ||
       op == DistDb::OpCommitToImage) {
      mapped = DistDb::OpCommitToImage;
   } else if (op == DistDb::OpRemove || op == DistDb::OpUnconfigure) {
      mapped = op;
   } else {
      return TavError::NONE;
   }
   TrySetDestroyOp(mapped);
   LogTo(TavLogger::RecoverLog(), Logger::LEVEL_INFO, "Set group %1 opInProgress %2", ::ToString(_groupId), op);
   if (op == DistDb::OpRemove || op == DistDb::OpUnconfigure) {
      return ResumeRemove(op, destroyed);
   }
   if (op == DistDb::OpFinalizingCTI) {
      return RollFinalizeCTIInProgressForward(destroyed);
   }
   // A commit to image that had not reached its finalize is not carried on:
   // the group stays loaded, refusing other destroy operations.
   return TavError::NONE;
}

} // namespace TavServer

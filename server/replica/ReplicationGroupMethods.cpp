// The group's API methods, its configuration update, release and pause.
#include <limits>

#include "platform/kernix/Logger.h"
#include "platform/kernix/StringUtil.h"
#include "platform/kernix/WorkQueue.h"
#include "platform/zulat/Fault.h"
#include "server/core/OpIdUtil.h"
#include "server/core/TavSrv.h"
#include "server/db/DistDb.h"
#include "server/lro/LroRegistry.h"
#include "server/replica/ReplicaGroupSpec.h"
#include "server/replica/ReplicaTaskImpl.h"
#include "server/replica/ReplicationGroupImpl.h"
#include "server/storage/MoCallContext.h"
#include "server/wire/GroupClientHandlerOptions.h"
#include "shared/TavLogger.h"

namespace TavServer {

namespace {

using Kernix::Service::Logger;
using Operation = Tav::Replica::TaskInfo::Operation;

template <class... A>
void Log(int level, std::string_view fmt, const A&... args)
{
   Kernix::Service::Log(TavLogger::MiscLog(), level, fmt, args...);
}

[[noreturn]] void Throw(TavError err)
{
   err.ThrowZulatExc();
   std::abort(); // only a success returns, and none is thrown
}

// The longest pause the timer's microsecond clock holds.
constexpr int64_t kMaxPauseSeconds = std::numeric_limits<int64_t>::max() / 1000000;

Kernix::Ref<LroTask> MakeTask(TavLro& lro, ReplicationGroupImpl& group, const std::string& taskId, Operation op,
                              const Zulat::ManagedMethod* method, const char* methodName)
{
   LroTaskSpec spec;
   spec.taskId = taskId;
   spec.operation = op;
   spec.object = group._GetRef();
   spec.method = method;
   spec.methodName = methodName;
   return lro.CreateTask(spec);
}

const Zulat::ManagedMethod* GroupMethod(const char* name)
{
   return Zulat::GetMoType<Tav::Replica::ReplicationGroup>()->FindMethod(name);
}

Kernix::Ref<Zulat::MoRef> RefOf(const Kernix::Ref<LroTask>& task)
{
   return task ? task->GetTaskRef() : Kernix::Ref<Zulat::MoRef>();
}

class GroupReleaseLro : public TavLro {
public:
   explicit GroupReleaseLro(Kernix::Ref<ReplicationGroupImpl> group)
      : TavLro(false, LroTarget::Group(group->GetGroupId())),
        _group(std::move(group))
   {}
   std::string GetClassName() const override { return "GroupReleaseLro"; }
   // Runs once with the release's result, after the task has it.
   void SetDone(std::function<void(TavError)> done) { _done = std::move(done); }

protected:
   void DoWork() override
   {
      SetProgress(5);
      GetLroRegistry().WaitForGroupLros(_group->GetGroupId(), this);
      SetProgress(10);
      TavError err = _group->ReleaseInt(true);
      SetResult(LroResult(err));
      _group = nullptr;
      if (auto done = std::move(_done)) {
         _done = nullptr;
         done(err);
      }
   }
   // A release refused before it ran (the server stops) still tells its
   // waiter.
   ~GroupReleaseLro() override
   {
      if (_done) {
         _done(TavError::NewTav(TavErrorCode::TaskCanceled));
      }
   }

private:
   Kernix::Ref<ReplicationGroupImpl> _group;
   std::function<void(TavError)> _done;
};

class PauseReplicationLro : public TavLro {
public:
   PauseReplicationLro(Kernix::Ref<ReplicationGroupImpl> group, int64_t duration)
      : TavLro(false, LroTarget::Group(group->GetGroupId())),
        _group(std::move(group)),
        _duration(duration)
   {}
   std::string GetClassName() const override { return "PauseReplicationLro"; }

protected:
   void DoWork() override
   {
      _group->DoPauseReplication(_duration);
      SetResult(LroResult(TavError::NONE));
      _group = nullptr;
   }

private:
   Kernix::Ref<ReplicationGroupImpl> _group;
   const int64_t _duration;
};

class UpdateRepConfigLro : public TavLro {
public:
   UpdateRepConfigLro(Kernix::Ref<ReplicationGroupImpl> group, const Tav::Replica::ReplicationConfig& config)
      : TavLro(false, LroTarget::Group(group->GetGroupId())),
        _group(std::move(group)),
        _config(new Tav::Replica::ReplicationConfig(config))
   {}
   std::string GetClassName() const override { return "UpdateRepConfigLro"; }
   void SetPolicyChanged(bool v) { _policyChanged = v; }

protected:
   void DoWork() override
   {
      auto progress = [this](int p) {
         SetProgress(static_cast<uint32_t>(std::clamp(p, 0, 100)));
         return true;
      };
      ReplicationGroupImpl::ProgressReporter reporter(progress);
      reporter.Start(5);
      TavError err;
      if (_policyChanged) {
         GroupOperationReadGuard guard(_group->GetGroupState());
         err = Work();
      } else {
         err = Work();
      }
      SetResult(LroResult(err));
      reporter.Stop();
      progress(100);
      _group = nullptr;
   }

private:
   TavError Work()
   {
      Kernix::System::ScopedWriteLock stateLock(*_group->GetGroupState());
      if (TavError err = _group->Instances().PrunePartialInstances()) {
         return err.Comment("Pruning partial instances during config update");
      }
      {
         Kernix::System::ScopedWriteLock lock(*_group);
         if (TavError err = _group->UpdateRepConfigLocked(*_config, _policyChanged)) {
            return err.Comment("Updating replication config");
         }
      }
      if (TavError err = _group->RecordRecoveryState()) {
         return err.Comment("Saving recovery file during config update");
      }
      return TavError::NONE;
   }

   Kernix::Ref<ReplicationGroupImpl> _group;
   Kernix::Ref<Tav::Replica::ReplicationConfig> _config;
   bool _policyChanged = false;
};

Tav::Replica::Fault::GroupDestructionPending::Reason ReasonOf(const std::string& op)
{
   using Reason = Tav::Replica::Fault::GroupDestructionPending::Reason;
   if (op == "Remove") {
      return Reason::RemovePending;
   }
   if (op == "Unconfigure") {
      return Reason::UnconfigurePending;
   }
   if (op == "Release") {
      return Reason::ReleasePending;
   }
   return Reason::CommitToImagePending;
}

} // namespace

// ---- configuration ----

void ReplicationGroupImpl::UpdateRepConfig(Tav::Replica::ReplicationConfig*)
{
   TavError err = TavError::New();
   err.Comment("Use UpdateRepConfigV2");
   Throw(err);
}

void ReplicationGroupImpl::UpdateRepConfigV2(Tav::Replica::ReplicationConfig* newConfig,
                                             Kernix::Ref<Zulat::MoRef>& result)
{
   if (newConfig == nullptr) {
      Throw(TavError::NewTav(TavErrorCode::InvalidArgument).Comment("No replication configuration given"));
   }
   RetentionPolicyRef newPolicy = RetentionPolicyFromMaxSnapshots(newConfig->policy, newConfig->maxSnapshots);
   RetentionPolicyRef oldPolicy;
   {
      Kernix::System::ScopedReadLock lock(*this);
      oldPolicy = _config->policy;
   }
   const bool oldInd = IsIndependentRetentionPolicy(oldPolicy.get());
   const bool newInd = IsIndependentRetentionPolicy(newPolicy.get());
   if (!oldInd && newInd) {
      Throw(TavError::NewTav(TavErrorCode::InvalidRetentionPolicy)
               .Comment("Reconfiguring to IndependentRetentionPolicy from another policy is not supported."));
   }
   if (oldInd && !newInd) {
      Throw(TavError::NewTav(TavErrorCode::InvalidRetentionPolicy)
               .Comment("Reconfiguring from IndependentRetentionPolicy to another policy is not supported."));
   }
   if (oldInd && newInd) {
      if (newConfig->autoPin.IsSet() || newConfig->maxIncrementalSnapshots.IsSet() || newConfig->maxSnapshots.IsSet()) {
         Throw(TavError::NewTav(TavErrorCode::InvalidArgument)
                  .Comment("IndependentRetentionPolicy and autoPin, maxSnapshots and maxIncrementalSnapshots are "
                           "mutually exclusive."));
      }
      const auto* o = static_cast<const Tav::Replica::IndependentRetentionPolicy*>(oldPolicy.get());
      const auto* n = static_cast<const Tav::Replica::IndependentRetentionPolicy*>(newPolicy.get());
      if (o->providerUuid != n->providerUuid) {
         Throw(TavError::NewTav(TavErrorCode::InvalidRetentionPolicy).Comment("Cannot change provider uuid."));
      }
   }
   if (static_cast<uint32_t>(newConfig->rpo) > 1440) {
      Throw(TavError::NewTav(TavErrorCode::InvalidRpo).Comment("%1 is not a valid RPO", newConfig->rpo));
   }
   if (newPolicy) {
      if (TavError err = ValidateRetentionPolicy(newPolicy)) {
         Throw(err);
      }
   }
   // Checked before the task exists, so that a refused update leaves no task
   // queued that never runs.
   {
      Kernix::System::ScopedWriteLock lock(*this);
      if (TavError err = _instances.ApplyMaxInstancesToReport(newPolicy)) {
         Throw(err.Comment("On UpdateRepConfigV2"));
      }
   }
   Kernix::Ref<UpdateRepConfigLro> lro(new UpdateRepConfigLro(this, *newConfig));
   const std::string taskId = Kernix::StringUtil::GenerateUuid();
   Kernix::Ref<LroTask> task =
      MakeTask(*lro, *this, taskId, Operation::groupUpdateRepConfig,
               Zulat::GetMoType<Tav::Replica::BaseGroup>()->FindMethod("updateRepConfig"), "updateRepConfig");
   {
      Kernix::System::ScopedWriteLock lock(*this);
      bool changed = true;
      if (!newPolicy) {
         changed = static_cast<bool>(_config->policy);
      } else if (_config->policy) {
         changed = !newPolicy->_IsEqual(_config->policy.get(), false);
      }
      lro->SetPolicyChanged(changed);
   }
   lro->RunInBackground();
   result = RefOf(task);
}

TavError ReplicationGroupImpl::UpdateRepConfigLocked(const Tav::Replica::ReplicationConfig& newConfig,
                                                     bool policyChanged)
{
   const std::string gid = ::ToString(_groupId);
   RetentionPolicyRef newPolicy = RetentionPolicyFromMaxSnapshots(newConfig.policy, newConfig.maxSnapshots);
   DistDb db;
   if (TavError err = DistDb::Route(db, _groupId)) {
      Log(Logger::LEVEL_ERROR, "Unable to lookup group db for group '%1'", gid);
      return err;
   }
   if (newConfig.rpo != _config->rpo) {
      if (TavError err = db.SetGroupRpo(_groupId, newConfig.rpo)) {
         return err.Comment("Updating RPO to %1 for group %2", newConfig.rpo, gid);
      }
      _config->rpo = newConfig.rpo;
      RecordAssign("repConfig.rpo");
   }
   if (policyChanged) {
      if (TavError err = db.SetGroupRetentionPolicy(_groupId, newPolicy)) {
         return err.Comment("Updating retention policy for group %1", gid);
      }
      _config->policy = newPolicy;
      RecordAssign("repConfig.policy");
      Kernix::Ref<ReplicationGroupImpl> self(this);
      QueuePreservingOpId(
         [self] { self->RefreshInstances(false).Ignored(TavLogger::MiscLog(), Logger::LEVEL_VERBOSE); });
   }
   if (newConfig.clientEncryptionRequired.IsSet() &&
       newConfig.clientEncryptionRequired.GetValue() != ConfigRequiresEncryptionLocked()) {
      const bool secure = newConfig.clientEncryptionRequired.GetValue();
      if (TavError err = db.SetGroupClientEncryptionReq(_groupId, secure)) {
         return err.Comment("Updating client encryption requirement for group %1", gid);
      }
      MovePortRef(secure);
      _config->clientEncryptionRequired = secure;
      RecordAssign("repConfig.clientEncryptionRequired");
   }
   if (newConfig.trustedSite.IsSet()) {
      if (TavError err = db.SetGroupTrustedSite(_groupId, newConfig.trustedSite.GetValue())) {
         return err.Comment("Updating trusted site ID for group %1 to %2", gid, newConfig.trustedSite.GetValue());
      }
      _config->trustedSite = newConfig.trustedSite.GetValue();
      RecordAssign("repConfig.trustedSite");
   }
   if (newConfig.autoPin.IsSet()) {
      if (TavError err = db.SetGroupAutoPin(_groupId, newConfig.autoPin.GetValue())) {
         return err.Comment("Updating auto pin flag for group %1 to %2", gid, newConfig.autoPin.GetValue());
      }
      _config->autoPin = newConfig.autoPin.GetValue();
      RecordAssign("repConfig.autoPin");
   }
   if (newConfig.maxIncrementalSnapshots.IsSet()) {
      if (TavError err = db.SetGroupMaxIncrementalSnapshots(_groupId, newConfig.maxIncrementalSnapshots.GetValue())) {
         return err.Comment("Updating max incremental snapshot setting for group %1  to %2", gid,
                            newConfig.maxIncrementalSnapshots.GetValue());
      }
      _config->maxIncrementalSnapshots = newConfig.maxIncrementalSnapshots.GetValue();
      RecordAssign("repConfig.maxIncrementalSnapshots");
   }
   return TavError::NONE;
}

// ---- destroy operations and release ----

TavError ReplicationGroupImpl::SetDestroyOp(const std::string& op) const
{
   if (_destroyOp == "NONE" || _destroyOp == op) {
      return TavError::NONE;
   }
   TavError err = TavError::NewTav(TavErrorCode::GroupBeingDestroyed);
   err.Comment("Destroy op '%1' already in progress, cannot set to '%2'", _destroyOp, op);
   err.CopyOnWrite();
   err.SetPrimitiveArgument<Tav::Replica::Fault::GroupDestructionPending::Reason>("reason", ReasonOf(_destroyOp));
   return err;
}

void ReplicationGroupImpl::TrySetDestroyOp(const std::string& op, bool* recorded)
{
   const bool doIt = _destroyOp == "NONE";
   if (doIt) {
      _groupState->SetDestroying(true);
      _destroyOp = op;
   }
   if (recorded != nullptr) {
      *recorded = doIt;
   }
}

std::string ReplicationGroupImpl::GetDestroyOp() const
{
   Kernix::System::ScopedReadLock lock(*_groupState);
   return _destroyOp;
}

TavError ReplicationGroupImpl::CheckNoMoveInProgress() const
{
   Kernix::Ref<GroupLro> move = _groupState->GetMoveLro();
   if (!move) {
      return TavError::NONE;
   }
   TavError err = TavError::NewTav(TavErrorCode::TaskInProgress);
   err.SetTask(move->GetTask());
   return err;
}

TavError ReplicationGroupImpl::AbortCurrentInstance()
{
   return DistDb::RouteAnd(_groupId, [&](DistDb& db) {
      DbGroupInfo row;
      if (TavError err = db.GetGroupInfo(_groupId, row)) {
         return err;
      }
      if (!row.currentInstanceKey.Valid()) {
         return TavError::NONE;
      }
      TavError err = db.AbortCurrentInstance(_groupId);
      if (!err) {
         _stats->UpdateCounter(kStatsInstancesAborted, 1);
      }
      return err;
   });
}

TavError ReplicationGroupImpl::QuiesceAndAbortCurrentInstance()
{
   {
      QuiesceGuard guard(GetHandler(), true);
   }
   return AbortCurrentInstance();
}

void ReplicationGroupImpl::ReleaseGroup(Kernix::Ref<Zulat::MoRef>& task, std::function<void(TavError)> done)
{
   Kernix::Ref<GroupReleaseLro> lro(new GroupReleaseLro(this));
   const std::string taskId = Kernix::StringUtil::GenerateUuid();
   Log(Logger::LEVEL_INFO, "Received request to release group %1 with task %2", ::ToString(_groupId), taskId);
   Kernix::Ref<LroTask> t = MakeTask(*lro, *this, taskId, Operation::groupRelease, GroupMethod("release"), "release");
   task = RefOf(t);
   lro->SetDone(std::move(done));
   GetLroRegistry().StartThrottled(LroKind::release, lro.get());
}

TavError ReplicationGroupImpl::ReleaseInt(bool abortInstance)
{
   const std::string gid = ::ToString(_groupId);
   Kernix::System::ScopedWriteLock stateLock(*_groupState);
   if (TavError err = SetDestroyOp("Release")) {
      Log(Logger::LEVEL_ERROR, "Destruct operation running for group %1 on release.", gid);
      return err.SetCode(TavErrorCode::TaskInProgress).SetGroupID(_groupId);
   }
   Kernix::Ref<GroupClientHandler> handler = GetHandler();
   if (!handler) {
      Log(Logger::LEVEL_VERBOSE, "Detected idempotent release on group %1.", gid);
      return TavError::NONE;
   }
   if (TavError err = CheckNoMoveInProgress()) {
      Log(Logger::LEVEL_ERROR, "Cannot release group %1, move in progress.", gid);
      return err.SetCode(TavErrorCode::TaskInProgress).SetGroupID(_groupId);
   }
   if (abortInstance) {
      TavError err = AbortCurrentInstance();
      if (err && !err.IsTavCode(TavErrorCode::DbObjectNotFound)) {
         Log(Logger::LEVEL_ERROR, "Cannot abort instance for group %1 on release.", gid);
         return err.SetCode(TavErrorCode::DbOperationFailed).SetGroupID(_groupId);
      }
      if (err) {
         err.Ignored(TavLogger::MiscLog(), Logger::LEVEL_INFO);
      }
   }
   TrySetDestroyOp("Release");
   DistDb::ReleaseOwner(_groupId, abortInstance).Ignored(TavLogger::MiscLog(), Logger::LEVEL_INFO);
   {
      QuiesceGuard guard(handler, true);
   }
   // Takes the request lock itself, so after the guard let it go.
   handler->ClearSession();
   if (Kernix::Ref<StatsCounters> server = StatsEvents::ServerCounters()) {
      server->UpdateCounter(kStatsGroupsRemoved, 1);
      server->UpdateCounter(kStatsGroups, -1);
   }
   if (_onRemoved) {
      _onRemoved(_groupState, Kernix::Ref<ReplicationGroupImpl>(this));
   }
   {
      GroupCore::WriteLocked group(_core);
      TeardownLocked(group);
   }
   UnregisterServerObject(this);
   return TavError::NONE;
}

void ReplicationGroupImpl::TeardownLocked(GroupCore::WriteLocked& group)
{
   if (_vm) {
      _vm->UnregisterAll();
      _vm = nullptr;
   }
   if (_pauseTimer) {
      _pauseTimer->Cancel();
      _pauseTimer = nullptr;
   }
   _rpo.StopLocked(group);
   _groupState->Release();
   TavSrv::StopClientForGroup(::ToString(_groupId));
}

// ---- pause ----

void ReplicationGroupImpl::PauseReplication(long duration, Kernix::Ref<Zulat::MoRef>& result)
{
   // A duration the timer's microsecond clock cannot hold would wrap into a
   // pause that ends at once (or never): refused like a negative one.
   if (duration < 0 || static_cast<int64_t>(duration) > kMaxPauseSeconds) {
      Kernix::Ref<Zulat::Fault::InvalidArgument> fault(new Zulat::Fault::InvalidArgument());
      fault->invalidProperty = "duration";
      throw Zulat::Fault::InvalidArgument::Exception(fault.get());
   }
   Kernix::Ref<PauseReplicationLro> lro(new PauseReplicationLro(this, duration));
   const std::string taskId = Kernix::StringUtil::GenerateUuid();
   Log(Logger::LEVEL_INFO, "Starting pause replication for group %1 with task %2 and duration %3 seconds",
       ::ToString(_groupId), taskId, static_cast<int64_t>(duration));
   Kernix::Ref<LroTask> task =
      MakeTask(*lro, *this, taskId, Operation::replication, GroupMethod("pauseReplication"), "pauseReplication");
   lro->Run();
   result = RefOf(task);
}

void ReplicationGroupImpl::DoPauseReplication(int64_t durationSec)
{
   durationSec = std::clamp<int64_t>(durationSec, 0, kMaxPauseSeconds);
   auto gate = std::make_shared<Kernix::System::WaitableObject>();
   auto opened = std::make_shared<bool>(false);
   bool wasPaused = false;
   {
      Kernix::System::ScopedWriteLock lock(*this);
      const int64_t g = ++_pauseGeneration;
      if (_pauseTimer) {
         _pauseTimer->Cancel();
         _pauseTimer = nullptr;
         wasPaused = true;
      }
      Kernix::Ref<ReplicationGroupImpl> self(this);
      ScheduleTimerPreservingOpId(
         [self, g, gate, opened] {
            {
               Kernix::System::ScopedLock l(*gate);
               while (!*opened) {
                  gate->Wait();
               }
            }
            self->PauseEnd(g);
         },
         static_cast<uint64_t>(durationSec) * 1000000u, _pauseTimer);
   }
   if (!wasPaused) {
      TavSrv::PauseClientNetwork(::ToString(_groupId));
   }
   Kernix::System::ScopedLock l(*gate);
   *opened = true;
   gate->Signal();
}

void ReplicationGroupImpl::PauseEnd(int64_t generation)
{
   {
      Kernix::System::ScopedWriteLock lock(*this);
      if (_pauseGeneration > generation) {
         return;
      }
      _pauseTimer = nullptr;
   }
   TavSrv::ResumeClientNetwork(::ToString(_groupId));
}

bool ReplicationGroupImpl::IsReplicationPaused()
{
   Kernix::System::ScopedReadLock lock(*this);
   return static_cast<bool>(_pauseTimer);
}

// ---- the methods that answer in the call ----

Kernix::Optional<int> ReplicationGroupImpl::GetCurrentRpoViolation() { return _rpo.GetCurrentRpoViolation(); }

void ReplicationGroupImpl::GetLastGroupError(Kernix::Ref<Zulat::MethodFault>& result)
{
   GroupOpLogContext ctx(_groupId);
   TavError err = GetLastError();
   result = err ? err.GetZulatFault() : nullptr;
}

void ReplicationGroupImpl::GetLatestIndependentInstances(
   Kernix::Ref<Zulat::DataArray<Tav::Replica::GroupInstanceDataEx>>& result)
{
   if (!_independent) {
      result = new Zulat::DataArray<Tav::Replica::GroupInstanceDataEx>();
      return;
   }
   Tav::Replica::InstanceQuerySpecEx spec;
   spec.offset = 0;
   spec.limit = static_cast<int32_t>(std::min<uint32_t>(
      _instances.GetMaxInstancesToReport(), static_cast<uint32_t>(GroupClientHandlerOptions::maxIndependentInstances)));
   if (spec.limit <= 0) {
      result = new Zulat::DataArray<Tav::Replica::GroupInstanceDataEx>();
      return;
   }
   result = QueryInstanceDataEx(spec, false, true)->instances;
}

void ReplicationGroupImpl::GetVms(Kernix::Ref<Zulat::DataArray<Zulat::MoRef>>& result)
{
   GroupOpLogContext ctx(_groupId);
   Kernix::System::ScopedReadLock lock(*this);
   if (_vm) {
      result = new Zulat::DataArray<Zulat::MoRef>();
      result->items.push_back(_vm->GetVmRef());
   }
}

void ReplicationGroupImpl::GetSyncPruneTask(Kernix::Ref<Zulat::MoRef>& result)
{
   result = _instances.GetSyncPruneTask();
}

void ReplicationGroupImpl::GetMoveTasks(Kernix::Ref<Zulat::DataArray<Zulat::MoRef>>& result)
{
   GroupOpLogContext ctx(_groupId);
   Kernix::Ref<GroupVmObject> vm;
   {
      Kernix::System::ScopedReadLock lock(*this);
      vm = _vm;
   }
   if (Kernix::Ref<Zulat::MoRef> task = vm ? vm->GetMoveTask() : nullptr) {
      result = new Zulat::DataArray<Zulat::MoRef>();
      result->items.push_back(task);
   }
}

long ReplicationGroupImpl::GetNextInstanceSequenceNumber()
{
   MoCallContext ctx;
   int64_t last = 0;
   TavError err = DistDb::RouteAnd(_groupId, [&](DistDb& db) { return db.GetInstanceSequence(last); });
   if (err) {
      Throw(err.SetGroupID(_groupId));
   }
   return static_cast<long>(last + 1);
}

void ReplicationGroupImpl::GetDistDbVersion(Kernix::Ref<Tav::Replica::DistDbVersion>& result)
{
   result = new Tav::Replica::DistDbVersion();
   result->schemaMajorVersion = static_cast<long>(_distDbVersion);
}

void ReplicationGroupImpl::PinInstance(const std::string& instanceId) { _instances.PinInstance(instanceId); }

void ReplicationGroupImpl::UnpinInstance(const std::string& instanceId) { _instances.UnpinInstance(instanceId); }

void ReplicationGroupImpl::DeleteInstance(const std::string& instanceId, Kernix::Ref<Zulat::MoRef>& result)
{
   _instances.DeleteInstance(instanceId, result);
}

void ReplicationGroupImpl::ReleaseInstances(Zulat::Array<std::string>* groupInstanceList,
                                            Kernix::Ref<Zulat::MoRef>& result)
{
   _instances.ReleaseInstances(groupInstanceList, result);
}

void ReplicationGroupImpl::Release(Kernix::Ref<Zulat::MoRef>& result)
{
   GroupOpLogContext ctx(_groupId);
   ReleaseGroup(result, nullptr);
}

// ---- methods of later parts of the group ----

void ReplicationGroupImpl::PauseRpoViolationReporting() { _rpo.PauseRpoViolationReporting(); }

void ReplicationGroupImpl::ResumeRpoViolationReporting() { _rpo.ResumeRpoViolationReporting(); }

} // namespace TavServer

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

template <class... A>
void Log(int level, std::string_view fmt, const A&... args)
{
   Kernix::Service::Log(TavLogger::MiscLog(), level, fmt, args...);
}

// Needs a real error: ThrowZulatExc is what leaves this function, and a success value handed in
// takes the process down through abort. Callers write no return after it.
[[noreturn]] void Throw(TavError err)
{
   err.ThrowZulatExc();
   std::abort(); // only a success returns, and none is thrown
}

// Maps the recorded operation to the reason a client sees in the fault. Whatever is not one of the
// three names tested ends as CommitToImagePending, so a new destroy operation needs its own branch
// here to be reported under its own reason.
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

void ReplicationGroupImpl::UpdateRepConfig(Tav::Replica::ReplicationConfig* newConfig)
{
   _configuration.UpdateRepConfig(newConfig);
}

void ReplicationGroupImpl::UpdateRepConfigV2(Tav::Replica::ReplicationConfig* newConfig,
                                             Kernix::Ref<Zulat::MoRef>& result)
{
   _configuration.UpdateRepConfigV2(newConfig, result);
}

// ---- destroy operations and release ----

TavError ReplicationGroupImpl::SetDestroyOp(const std::string& op) const
{
   // A check that stores nothing; TrySetDestroyOp does the recording. Asking again for the
   // operation in progress passes: with _destroyOp at "Remove", "Remove" yields NONE, while
   // "Release" yields GroupBeingDestroyed with reason RemovePending.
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
   // The first operation wins, and later calls change neither the flag nor the name. A repeat of
   // the recorded operation therefore sets *recorded to false, although SetDestroyOp accepts it,
   // so the one caller that gets true can tell that it started the destruction.
   const bool doIt = _destroyOp == "NONE";
   if (doIt) {
      // The flag on the shared group state goes with _destroyOp;
      // ReplicationManagerImpl::ReleaseAllGroups asks that state and leaves out groups already
      // being destroyed.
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
   // No move is the good case. Otherwise the error carries the move's task, so that the caller can
   // point to what it has to wait for.
   if (!move) {
      return TavError::NONE;
   }
   TavError err = TavError::NewTav(TavErrorCode::TaskInProgress);
   err.SetTask(move->GetTask());
   return err;
}

void ReplicationGroupImpl::TeardownLocked(GroupCore::WriteLocked& group)
{
   // Dropping the reference makes a second teardown skip the unregistering, and from then on
   // GetVms and GetMoveTasks find no VM.
   if (_vm) {
      _vm->UnregisterAll();
      _vm = nullptr;
   }
   _configuration.StopPauseLocked(group);
   _rpo.StopLocked(group);
   _groupState->Release();
   TavSrv::StopClientForGroup(::ToString(_groupId));
}

// ---- pause ----

void ReplicationGroupImpl::PauseReplication(long duration, Kernix::Ref<Zulat::MoRef>& result)
{
   _configuration.PauseReplication(duration, result);
}

// ---- the methods that answer in the call ----

Kernix::Optional<int> ReplicationGroupImpl::GetCurrentRpoViolation() { return _rpo.GetCurrentRpoViolation(); }

void ReplicationGroupImpl::GetLastGroupError(Kernix::Ref<Zulat::MethodFault>& result)
{
   GroupOpLogContext ctx(_groupId);
   TavError err = GetLastError();
   // A group without an error answers with a null fault, not with an empty one.
   result = err ? err.GetZulatFault() : nullptr;
}

void ReplicationGroupImpl::GetLatestIndependentInstances(
   Kernix::Ref<Zulat::DataArray<Tav::Replica::GroupInstanceDataEx>>& result)
{
   // A group that keeps no independent instances answers with an empty array, so the caller need
   // not test for null.
   if (!_independent) {
      result = new Zulat::DataArray<Tav::Replica::GroupInstanceDataEx>();
      return;
   }
   Tav::Replica::InstanceQuerySpecEx spec;
   spec.offset = 0;
   // The smaller of the two limits counts: a reporting limit of 50 and a cap of 20 ask for 20
   // instances. A result of 0 is answered below with an empty array, without a query.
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
   // The array is created only when there is a VM; without one the result stays as the caller
   // passed it, unlike the empty array of GetLatestIndependentInstances.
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
      // The reference is copied under the read lock and used after it is released. The copy keeps
      // the object alive even if TeardownLocked clears _vm in between, and the group is not locked
      // while the VM object looks up its task.
      vm = _vm;
   }
   // Both a missing VM and a VM without a move task leave the result untouched.
   if (Kernix::Ref<Zulat::MoRef> task = vm ? vm->GetMoveTask() : nullptr) {
      result = new Zulat::DataArray<Zulat::MoRef>();
      result->items.push_back(task);
   }
}

long ReplicationGroupImpl::GetNextInstanceSequenceNumber()
{
   MoCallContext ctx;
   // Starts at 0, so a lookup that succeeds without setting it gives 1 as the next number; a last
   // sequence of 7 gives 8.
   int64_t last = 0;
   TavError err = DistDb::RouteAnd(_groupId, [&](DistDb& db) { return db.GetInstanceSequence(last); });
   // A failed lookup must not reach the return below, which would offer 1 as if the group had no
   // instances yet.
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


// ---- methods of later parts of the group ----

void ReplicationGroupImpl::PauseRpoViolationReporting() { _rpo.PauseRpoViolationReporting(); }

void ReplicationGroupImpl::ResumeRpoViolationReporting() { _rpo.ResumeRpoViolationReporting(); }

} // namespace TavServer

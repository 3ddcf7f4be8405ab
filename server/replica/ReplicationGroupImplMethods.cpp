// The group's API methods: the readers of the group's own state answer
// here, every other method is answered by the role that owns it.
#include <algorithm>

#include "platform/kernix/Logger.h"
#include "server/db/DistDb.h"
#include "server/replica/ReplicationGroupImpl.h"
#include "server/storage/MoCallContext.h"
#include "server/wire/GroupClientHandlerOptions.h"

namespace TavServer {

void ReplicationGroupImpl::RefuseChangeWhileFenced() const
{
   if (TavError fault = _groupState->CheckFence()) {
      fault.ThrowZulatExc();
   }
}

// ---- the readers of the group's own state ----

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
      err.SetGroupID(_groupId).ThrowZulatExc();
   }
   return static_cast<long>(last + 1);
}

void ReplicationGroupImpl::GetDistDbVersion(Kernix::Ref<Tav::Replica::DistDbVersion>& result)
{
   result = new Tav::Replica::DistDbVersion();
   result->schemaMajorVersion = static_cast<long>(_distDbVersion);
}

// ---- GroupRpoViolation ----

Kernix::Optional<int> ReplicationGroupImpl::GetCurrentRpoViolation() { return _rpo.GetCurrentRpoViolation(); }

void ReplicationGroupImpl::PauseRpoViolationReporting() { _rpo.PauseRpoViolationReporting(); }

void ReplicationGroupImpl::ResumeRpoViolationReporting() { _rpo.ResumeRpoViolationReporting(); }

// ---- GroupInstances ----

void ReplicationGroupImpl::GetSyncPruneTask(Kernix::Ref<Zulat::MoRef>& result)
{
   result = _instances.GetSyncPruneTask();
}

void ReplicationGroupImpl::DeleteInstance(const std::string& instanceId, Kernix::Ref<Zulat::MoRef>& result)
{
   RefuseChangeWhileFenced();
   _instances.DeleteInstance(instanceId, result);
}

void ReplicationGroupImpl::PinInstance(const std::string& instanceId)
{
   RefuseChangeWhileFenced();
   _instances.PinInstance(instanceId);
}

void ReplicationGroupImpl::UnpinInstance(const std::string& instanceId)
{
   RefuseChangeWhileFenced();
   _instances.UnpinInstance(instanceId);
}

void ReplicationGroupImpl::ReleaseInstances(Zulat::Array<std::string>* groupInstanceList,
                                            Kernix::Ref<Zulat::MoRef>& result)
{
   RefuseChangeWhileFenced();
   _instances.ReleaseInstances(groupInstanceList, result);
}

// ---- GroupConfiguration ----

void ReplicationGroupImpl::UpdateRepConfig(Tav::Replica::ReplicationConfig* newConfig)
{
   RefuseChangeWhileFenced();
   _configuration.UpdateRepConfig(newConfig);
}

void ReplicationGroupImpl::UpdateRepConfigV2(Tav::Replica::ReplicationConfig* newConfig,
                                             Kernix::Ref<Zulat::MoRef>& result)
{
   RefuseChangeWhileFenced();
   _configuration.UpdateRepConfigV2(newConfig, result);
}

void ReplicationGroupImpl::PauseReplication(long duration, Kernix::Ref<Zulat::MoRef>& result)
{
   RefuseChangeWhileFenced();
   _configuration.PauseReplication(duration, result);
}

// ---- GroupImages ----

void ReplicationGroupImpl::CreateTestBubbleImage(const Kernix::Optional<std::string>& instanceId,
                                                 bool snapshotPITImages,
                                                 Zulat::DataArray<Tav::Replica::IdentSpec>* locations, bool disableNics,
                                                 bool keepOnlyReplicatedDisks,
                                                 const Kernix::Optional<bool>& fullCloneDisks,
                                                 Kernix::Ref<Zulat::MoRef>& result)
{
   RefuseChangeWhileFenced();
   _images.CreateTestBubbleImage(instanceId, snapshotPITImages, locations, disableNics, keepOnlyReplicatedDisks,
                                 fullCloneDisks, result);
}

void ReplicationGroupImpl::CreateFailoverImage(const Kernix::Optional<std::string>& instanceId, bool snapshotPITImages,
                                               Zulat::DataArray<Tav::Replica::IdentSpec>* locations, bool disableNics,
                                               bool keepOnlyReplicatedDisks,
                                               Tav::Replica::DormantRepSpec* dormantRepSpec,
                                               Kernix::Ref<Zulat::MoRef>& result)
{
   RefuseChangeWhileFenced();
   _images.CreateFailoverImage(instanceId, snapshotPITImages, locations, disableNics, keepOnlyReplicatedDisks,
                               dormantRepSpec, result);
}

void ReplicationGroupImpl::RevertImage(Zulat::MoRef* image, const Kernix::Optional<bool>& disksOnly,
                                       Kernix::Ref<Zulat::MoRef>& result)
{
   RefuseChangeWhileFenced();
   _images.RevertImage(image, disksOnly, result);
}

void ReplicationGroupImpl::GetActiveImage(Kernix::Ref<Zulat::MoRef>& result) { _images.GetActiveImage(result); }

void ReplicationGroupImpl::GetActiveImageInfo(Kernix::Ref<Tav::Replica::GroupImageInfo>& result)
{
   _images.GetActiveImageInfo(result);
}

void ReplicationGroupImpl::ExportInstance(const Kernix::Optional<std::string>& instanceId, bool snapshotPITImages,
                                          Zulat::DataArray<Tav::Replica::IdentSpec>* locations, bool disableNics,
                                          bool keepOnlyReplicatedDisks, Kernix::Ref<Zulat::MoRef>& result)
{
   RefuseChangeWhileFenced();
   _images.ExportInstance(instanceId, snapshotPITImages, locations, disableNics, keepOnlyReplicatedDisks, result);
}

void ReplicationGroupImpl::PromoteImage(Zulat::MoRef* image, Kernix::Ref<Zulat::MoRef>& result)
{
   RefuseChangeWhileFenced();
   _images.PromoteImage(image, result);
}

void ReplicationGroupImpl::CancelPromote(Kernix::Ref<Zulat::MoRef>& result)
{
   RefuseChangeWhileFenced();
   _images.CancelPromote(result);
}

// ---- GroupRemoval ----

void ReplicationGroupImpl::Remove(const Kernix::Optional<bool>& keepInstances, Kernix::Ref<Zulat::MoRef>& result)
{
   _removal.Remove(keepInstances, result);
}

void ReplicationGroupImpl::Unconfigure(Kernix::Ref<Zulat::MoRef>& result)
{
   RefuseChangeWhileFenced();
   _removal.Unconfigure(result);
}

void ReplicationGroupImpl::Release(Kernix::Ref<Zulat::MoRef>& result)
{
   RefuseChangeWhileFenced();
   _removal.Release(result);
}

// ---- GroupImageCommit ----

void ReplicationGroupImpl::CommitToImage(Zulat::MoRef* image, const Kernix::Optional<bool>& consolidateDisks,
                                         Kernix::Ref<Zulat::MoRef>& result)
{
   RefuseChangeWhileFenced();
   _imageCommit.CommitToImage(image, consolidateDisks, result);
}

void ReplicationGroupImpl::PrepareCommitToImage(Zulat::MoRef* image, const Kernix::Optional<bool>& consolidateDisks,
                                                Kernix::Ref<Zulat::MoRef>& result)
{
   RefuseChangeWhileFenced();
   _imageCommit.PrepareCommitToImage(image, consolidateDisks, result);
}

void ReplicationGroupImpl::FinalizeCommitToImage(Zulat::MoRef* image, Kernix::Ref<Zulat::MoRef>& result)
{
   RefuseChangeWhileFenced();
   _imageCommit.FinalizeCommitToImage(image, result);
}

// ---- GroupArchive ----

void ReplicationGroupImpl::ArchiveInstance(const std::string& instanceId, Kernix::Ref<Zulat::MoRef>& result)
{
   RefuseChangeWhileFenced();
   _archive.ArchiveInstance(instanceId, result);
}

void ReplicationGroupImpl::ConfigureArchival(Tav::Replica::ArchivalGroupSpec* archivalGroupSpec)
{
   RefuseChangeWhileFenced();
   _archive.ConfigureArchival(archivalGroupSpec);
}

void ReplicationGroupImpl::UnconfigureArchival()
{
   RefuseChangeWhileFenced();
   _archive.UnconfigureArchival();
}

} // namespace TavServer

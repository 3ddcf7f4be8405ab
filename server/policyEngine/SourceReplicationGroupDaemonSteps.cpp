// The daemon-facing steps of SourceReplicationGroup: the protected entity
// and the snapshot, sync, retire and cancel descriptions of a group, the daemon
// calls with the group's guards and state changes around them, and the
// reading of the transport provider's results of a finished sync.
#include <charconv>
#include <chrono>
#include <mutex>

#include "platform/kernix/Exception.h"
#include "platform/kernix/StringUtil.h"
#include "server/host/HostImpl.h"
#include "server/host/WydConnection.h"
#include "server/policyEngine/SourceReplicationGroup.h"
#include "shared/TavLogger.h"

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

namespace Tav::PolicyEngine {

namespace {

using Kernix::Service::Logger;
using ReadLock = std::shared_lock<std::shared_mutex>;
using WriteLock = std::unique_lock<std::shared_mutex>;
using Service = Uq::ProtectionService;

template <class... Args>
void LogAt(int level, const char* format, const Args&... args)
{
   Logger* log = TavLogger::PolicyEngineLog();
   if (log->ShouldLog(level))
      Kernix::Service::Log(log, level, format, args...);
}

int32_t MonotonicSeconds()
{
   return static_cast<int32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// The replica's sequence number: the processor's time-stamp counter.
uint64_t ReadSequence()
{
#if defined(__x86_64__) || defined(__i386__)
   return __rdtsc();
#else
   return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
#endif
}

bool EndsWith(const std::string& text, const std::string& suffix)
{
   return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Unsigned decimal; a malformed value is logged and counts 0.
uint64_t ParseCount(const std::string& key, const std::string& value)
{
   uint64_t out = 0;
   const char* end = value.data() + value.size();
   auto [ptr, ec] = std::from_chars(value.data(), end, out);
   if (value.empty() || ec != std::errc() || ptr != end) {
      LogAt(Logger::LEVEL_ERROR, "Malformed entry; key: '%1', value '%2'", key, value);
      return 0;
   }
   return out;
}

} // namespace

TavError SourceReplicationGroup::CallDaemon(const std::function<void(Service*)>& call)
{
   Kernix::Ref<TavServer::WydConnection> connection =
      _localHost && !_testDaemon ? _localHost->GetWydConnection() : nullptr;
   try {
      if (_testDaemon) {
         call(nullptr);
         return TavError::NONE;
      }
      Kernix::Ref<Service> service;
      if (connection) {
         Kernix::System::ScopedReadLock lock(*connection->GetConnectionLock());
         service = connection->GetProtectionService();
      }
      if (!service) {
         Kernix::Ref<Tav::Replica::Fault::WydConnectionFault> fault(new Tav::Replica::Fault::WydConnectionFault());
         return TavServer::WydErrorFromFault(fault.get());
      }
      call(service.get());
      return TavError::NONE;
   } catch (const Zulat::MethodFault::Exception& e) {
      return TavServer::WydErrorFromFault(e.GetFault());
   } catch (const Kernix::Exception& e) {
      return TavError::New(e);
   }
}

Kernix::Ref<Uq::VirtualMachineProtectedEntity> SourceReplicationGroup::BuildProtectedEntityLocked() const
{
   Kernix::Ref<Uq::VirtualMachineProtectedEntity> entity(new Uq::VirtualMachineProtectedEntity());
   // The daemon keys the machine's snapshots and persistent data by this id.
   entity->id = _vmInstanceUuid;
   entity->vm = _vm->vm;
   for (const auto& setting : _policy->GetDiskSettings())
      entity->includedDiskKeys.push_back(setting.deviceKey);
   entity->instanceUuid = _vmInstanceUuid;
   entity->includedDisksOnly = true;
   return entity;
}

Service::SyncOp::Spec SourceReplicationGroup::BuildSyncSpecLocked(const std::optional<std::string>& snapshotId,
                                                                  const Kernix::Optional<std::string>& label) const
{
   const bool delta = snapshotId && !snapshotId->empty();
   Service::SyncOp::Spec spec;
   spec.entity = BuildProtectedEntityLocked();
   if (delta)
      spec.snapshotId = *snapshotId;
   spec.type = delta ? Service::SyncType::delta : Service::SyncType::full;
   spec.id = Kernix::StringUtil::GenerateUuid();
   spec.opId = _groupId + "-" + Kernix::StringUtil::GenerateOpId();
   spec.transportProvider = "TavTransport";
   auto add = [&](std::string key, std::string value) { spec.options.push_back({std::move(key), std::move(value)}); };
   add("tav.group.id", _groupId);
   add("tav.group.statsKey", _vmInstanceUuid);
   add("tav.target.ip", _policy->targetAddress);
   add("tav.target.port", std::to_string(_policy->targetPort));
   add("tav.target.secure", _policy->secure ? "1" : "0");
   if (delta) {
      add("tav.instance.seq", std::to_string(ReadSequence()));
      add("tav.instance.label",
          label.IsSet() ? label.GetValue() : std::string("replica-") + Kernix::StringUtil::GenerateUuid());
   }
   add("tav.compression", std::to_string(_policy->compression < 0 ? 0 : static_cast<int>(_policy->compression)));
   for (const auto& [key, disk] : _configured) {
      if (!delta && !disk.needsFullSync)
         continue;
      add(disk.diskId + "-tav.capacity", std::to_string(disk.capacity));
      add(disk.diskId + "-tav.currentGeneration", std::to_string(disk.currentGeneration));
      add(disk.diskId + "-tav.previousGeneration", std::to_string(disk.previousGeneration));
      add(disk.diskId + "-tav.sourceDiskPath", disk.sourceDiskPath);
   }
   if (TavLogger::PolicyEngineLog()->ShouldLog(Logger::LEVEL_VERBOSE)) {
      std::string dump;
      for (const auto& kv : spec.options)
         dump += "\n   " + kv.key + " = \"" + kv.value + "\"";
      LogAt(Logger::LEVEL_VERBOSE, "Sync transport provider options for group '%1': %2", _groupId, dump);
   }
   for (const auto& [key, disk] : _configured)
      spec.binding.disks.push_back({disk.key, disk.diskId});
   spec.policyString = _policy->policyString;
   return spec;
}

// ---- replica steps ----

SourceReplicationGroup::DeltaSyncSpecs SourceReplicationGroup::BuildDeltaSyncSpecs()
{
   ReadLock lock(_lock);
   DeltaSyncSpecs specs;
   specs.retire.entity = BuildProtectedEntityLocked();
   specs.retire.snapshotId = "placeholder";
   specs.retire.policyString = _policy->policyString;
   specs.sync = BuildSyncSpecLocked(std::string("placeholder"), _instanceLabel);
   specs.snapshot.entity = BuildProtectedEntityLocked();
   if (!_activeSnapshotId.empty())
      specs.snapshot.activeSnapshotId = _activeSnapshotId;
   specs.snapshot.type = Service::SnapshotType::crashConsistent;
   specs.snapshot.policyString = _policy->policyString;
   return specs;
}

// A start the daemon answered without the task to follow: nothing shows
// the snapshot or the sync ever ran, so it must not pass for one that did
// (a full sync without a task would count as done with no disk sent).
static TavError NoTaskInAnswer(const char* call)
{
   return TavError::New().Comment("The data-protection daemon answered %1 without a task", call);
}

TavError SourceReplicationGroup::RefusalLocked()
{
   if (_state > GROUP_STATE_ERROR)
      LogAt(Logger::LEVEL_ERROR, "Unexpected group state: '%1'", _state);
   TavError err = TavError::NewTav(TavErrorCode::ReplicationError);
   // The fault's reason member is the enumeration's text.
   err.SetPrimitiveArgument("reason", Tav::Replica::Fault::ReplicationVmFault::REASONFORFAULT_INVALIDSTATE);
   err.SetState(ManagementStateText(_state, _paused));
   err.SetInstanceID(_vmInstanceUuid);
   err.SetVmID(_vm->vm ? _vm->vm->GetId() : std::string());
   return err;
}

TavError SourceReplicationGroup::TakeSnapshot(const Kernix::Optional<std::string>& label, int32_t& startTime,
                                              const Service::SnapshotOp::Spec& spec, Service::SnapshotOp& out)
{
   LogAt(Logger::LEVEL_INFO, "Starting snapshot for group '%1'", _groupId);
   WriteLock lock(_lock);
   TavError err;
   if (!_connected) {
      err = TavError::NewTav(TavErrorCode::HostConnectError);
      err.SetFlag(TavErrorFlag::Retriable);
      err.Comment("Group %1 is not connected while taking snapshot (retriable)", _groupId);
   } else if (_destroyed) {
      err = TavError::NewTav(TavErrorCode::GroupBeingDestroyed);
      err.Comment("Group %1 is being destroyed while taking snapshot", _groupId);
   } else if ((_state == GROUP_STATE_INACTIVE || _state == GROUP_STATE_ERROR) && !_paused) {
      _lastDurationMs = 0;
      _bytes = 0;
      _currentStart = MonotonicSeconds();
      startTime = _currentStart;
      SetStateLocked(GROUP_STATE_CONSISTENT_MDV);
      _instanceLabel = label;
      lock.unlock();
      err =
         CallDaemon([&](Service* service) { out = service ? service->Snapshot(spec) : _testDaemon->snapshot(spec); });
      if (!err && !out.task)
         err = NoTaskInAnswer("Snapshot");
      if (err)
         err.Comment("On start taking snapshot for group %1", _groupId);
   } else {
      err = RefusalLocked();
   }
   if (err)
      err.SetGroupID(_groupId);
   return err;
}

void SourceReplicationGroup::OnSnapshotTaken(const Service::SnapshotOp& result)
{
   WriteLock lock(_lock);
   _activeSnapshotId = result.snapshotId;
   LogAt(Logger::LEVEL_INFO, "Snapshot step of delta sync for group '%1' completed successfully, snapshot id: '%2'",
         _groupId, _activeSnapshotId);
}

void SourceReplicationGroup::SetActiveSnapshot(const std::string& id)
{
   WriteLock lock(_lock);
   LogAt(Logger::LEVEL_INFO, "Changing activate snapshot for group '%1' from '%2' to '%3'", _groupId, _activeSnapshotId,
         id);
   _activeSnapshotId = id;
}

TavError SourceReplicationGroup::StartSync(const Service::SyncOp::Spec& spec, Service::SyncOp& out)
{
   TavError err = CallDaemon([&](Service* service) { out = service ? service->Sync(spec) : _testDaemon->sync(spec); });
   if (!err && !out.task)
      err = NoTaskInAnswer("Sync");
   if (err)
      err.Comment("On start sync for group %1", _groupId);
   return err;
}

TavError SourceReplicationGroup::ProcessDeltaSyncResult(const Service::SyncOp::TaskResult* result)
{
   WriteLock lock(_lock);
   TavError err = ProcessSyncResultLocked(result);
   if (err)
      return err.Comment("On processing delta sync task result");
   LogAt(Logger::LEVEL_INFO, "Sync step of delta sync for group '%1' completed successfully", _groupId);
   return err;
}

TavError SourceReplicationGroup::StartRetireSnapshot(const Service::RetireSnapshotOp::Spec& spec,
                                                     Service::RetireSnapshotOp& out)
{
   {
      ReadLock lock(_lock);
      if (_destroyed)
         return TavError::New().Comment("Group %1 is being destroyed while retiring a snapshot", _groupId);
   }
   TavError err =
      CallDaemon([&](Service* service) { out = service ? service->RetireSnapshot(spec) : _testDaemon->retire(spec); });
   if (err)
      err.Comment("On start retire for group %1", _groupId);
   return err;
}

void SourceReplicationGroup::OnSnapshotRetired()
{
   WriteLock lock(_lock);
   _activeSnapshotId.clear();
   LogAt(Logger::LEVEL_INFO, "Retire step of delta sync fo group '%1' completed successfully", _groupId);
}

TavError SourceReplicationGroup::CancelActiveSnapshot(Service::CancelSnapshotOp& out)
{
   Service::CancelSnapshotOp::Spec spec;
   {
      WriteLock lock(_lock);
      SetStateLocked(GROUP_STATE_ABORTING_MDV);
      spec.entity = BuildProtectedEntityLocked();
      spec.snapshotId = _activeSnapshotId;
      spec.policyString = _policy->policyString;
      LogAt(Logger::LEVEL_INFO, "Cancelling active snapshot '%1' for group '%2'", _activeSnapshotId, _groupId);
   }
   TavError err =
      CallDaemon([&](Service* service) { out = service ? service->CancelSnapshot(spec) : _testDaemon->cancel(spec); });
   if (err)
      err.Comment("On cancel snapshot for group %1", _groupId);
   return err;
}

void SourceReplicationGroup::OnSnapshotCancelled()
{
   WriteLock lock(_lock);
   _activeSnapshotId.clear();
   SetStateLocked(GROUP_STATE_INACTIVE);
}

// ---- full-sync steps ----

TavError SourceReplicationGroup::StartFullSync(bool fromServer, Service::SyncOp& out)
{
   LogAt(Logger::LEVEL_VERBOSE, "Starting full sync for group '%1'", _groupId);
   WriteLock lock(_lock);
   TavError err;
   if (!_connected) {
      err = TavError::New();
      err.SetFlag(TavErrorFlag::Retriable);
      err.Comment("Group %1 is not connected while attempting full sync (retriable)", _groupId);
   } else if (_destroyed) {
      err = TavError::NewTav(TavErrorCode::GroupBeingDestroyed);
      err.Comment("Group %1 is being destroyed while attempting full sync", _groupId);
   } else if ((_state != GROUP_STATE_NONE && _state != GROUP_STATE_INACTIVE && _state != GROUP_STATE_ERROR) ||
              _paused) {
      err = RefusalLocked();
   } else {
      _activeSnapshotId.clear();
      bool any = false;
      for (auto& [key, disk] : _configured) {
         if (fromServer)
            disk.needsFullSync = true;
         any = any || disk.needsFullSync;
      }
      if (!any) {
         SetStateLocked(GROUP_STATE_SYNC);
         return TavError::NONE;
      }
      _bytes = 0;
      SetStateLocked(GROUP_STATE_SYNC);
      const Service::SyncOp::Spec spec = BuildSyncSpecLocked(std::nullopt, Kernix::Optional<std::string>());
      lock.unlock();
      err = CallDaemon([&](Service* service) { out = service ? service->Sync(spec) : _testDaemon->sync(spec); });
      if (!err && !out.task)
         err = NoTaskInAnswer("Sync");
      const int origin = fromServer ? 1 : 2;
      const char* type = err ? "tav.primary.FailedToStartSyncEvent" : "tav.primary.SyncStartedEvent";
      {
         WriteLock again(_lock);
         if (TavError posted = PostEvent(type, origin)) {
            posted.Comment("While posting '%1' event for VM uuid %2", type, _vmInstanceUuid);
            posted.Ignored(TavLogger::PolicyEngineLog(), Logger::LEVEL_INFO);
         }
         if (err)
            SetStateLocked(GROUP_STATE_NONE);
      }
   }
   if (err) {
      err.Comment("On starting full sync for group '%1'", _groupId);
      err.SetGroupID(_groupId);
   }
   return err;
}

TavError SourceReplicationGroup::ProcessFullSyncResult(const Service::SyncOp::TaskResult* result)
{
   WriteLock lock(_lock);
   TavError err = ProcessSyncResultLocked(result);
   if (err)
      return err.Comment("On processing full sync task result");
   for (auto& [key, disk] : _configured)
      disk.needsFullSync = false;
   return err;
}

// ---- transport results ----

TavError SourceReplicationGroup::ProcessSyncResultLocked(const Service::SyncOp::TaskResult* result)
{
   if (!result)
      return TavError::NONE;
   static const std::string kBytes = "-tav.bytesTransferred";
   static const std::string kCurrent = "-tav.result.currentGeneration";
   static const std::string kPrevious = "-tav.result.previousGeneration";
   for (const Uq::KeyValue& kv : result->GetTransportProviderResults()) {
      if (kv.key == "tav.error.detailed") {
         TavError err = TavError::Deserialize(kv.value);
         if (err) {
            LogAt(Logger::LEVEL_ERROR, "%1 sync for group '%2' failed with error: %3",
                  _state == GROUP_STATE_SYNC ? "Full" : "Delta", _groupId, err.Summarize());
            return err.Comment("Sync failed for group %1", _groupId);
         }
      } else if (EndsWith(kv.key, kBytes) || kv.key == "tav.configBytesTransferred") {
         _bytes += ParseCount(kv.key, kv.value);
      } else if (EndsWith(kv.key, kCurrent) || EndsWith(kv.key, kPrevious)) {
         const bool current = EndsWith(kv.key, kCurrent);
         const std::string diskId = kv.key.substr(0, kv.key.size() - (current ? kCurrent : kPrevious).size());
         const uint64_t value = ParseCount(kv.key, kv.value);
         if (SourceDiskRecord* disk = _configured.FindDiskId(diskId)) {
            (current ? disk->currentGeneration : disk->previousGeneration) = value;
         } else {
            LogAt(Logger::LEVEL_VERBOSE, "Disk unconfigured while %1 sync was in progress, diskId '%2'",
                  _activeSnapshotId.empty() ? "full" : "delta", diskId);
         }
      }
   }
   return TavError::NONE;
}

} // namespace Tav::PolicyEngine

/*
 * Drives one source replication group: connects it to its target, runs one activation, replica,
 * full sync or reconnect at a time, and retries a lost connection. These operations come from the
 * SourceGroupOperations table and occupy _currentOp until their done-callback clears it and picks
 * the next step: idling with heartbeats, a full sync or another activation. Methods ending in
 * Locked expect _lock held for writing. The done-callbacks take _lock themselves, so they must not
 * run on a thread that already holds it. The scheduler reads the group through GetScheduleState
 * and GetLastReplicaStats, and RefreshState wakes it.
 */
#include "server/policyEngine/SourceReplicationGroup.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "platform/kernix/Exception.h"
#include "platform/kernix/StringUtil.h"
#include "platform/zulat/Fault.h"
#include "server/core/HostStateChange.h"
#include "server/core/TavServerManagedObjectImpl.h"
#include "server/core/TavWorkQueue.h"
#include "server/host/HostImpl.h"
#include "server/lro/LroTask.h"
#include "server/lro/TavLro.h"
#include "server/mgmt/StorageManagerImpl.h"
#include "server/policyEngine/GroupOutageLog.h"
#include "server/policyEngine/ReplicationScheduler.h"
#include "server/policyEngine/SourceGroupOperations.h"
#include "server/policyEngine/SourceReplicationGroupOptions.h"
#include "server/host/TransportServiceClient.h"
#include "server/transport/TavTransportAdapter.h"
#include "shared/Semaphore.h"
#include "shared/QuietTry.h"
#include "shared/TavErrorStackFilter.h"
#include "shared/TavLogger.h"

namespace Tav::PolicyEngine {

namespace {

using Kernix::Service::Logger;
using Operation = Tav::Replica::TaskInfo::Operation;
using ReadLock = std::shared_lock<std::shared_mutex>;
using WriteLock = std::unique_lock<std::shared_mutex>;

template <class... Args>
void LogAt(int level, const char* format, const Args&... args)
{
   // The level is tested before the arguments are formatted, so a verbose line costs little while
   // that level is off. Arguments are still evaluated by the caller.
   Logger* log = TavLogger::PolicyEngineLog();
   if (log->ShouldLog(level))
      Kernix::Service::Log(log, level, format, args...);
}

int64_t MonotonicMicros()
{
   // The steady clock does not jump when the wall clock is set, so differences between two
   // readings are true durations. The readings mean nothing as a date.
   return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The RPOs a target keeps for a group, in minutes; 0 asks for no schedule.
constexpr int64_t kMaxRpoMinutes = 1440;

// Replica abort reasons of the delta-sync operation.
constexpr int kAbortPaused = 5;
constexpr int kAbortUser = 8;

Kernix::Ref<TavServer::HostImpl> LookupLocalHost()
{
   // Gives null while the storage manager has not been created. A group without a local host can
   // still be built, but PostEvent then returns an error for its events.
   Kernix::Ref<TavServer::StorageManagerImpl> manager = TavServer::StorageManagerImpl::GetIfCreated();
   return manager ? manager->GetHost(TavServer::kLocalHostId) : Kernix::Ref<TavServer::HostImpl>();
}

// A refusal of a full sync the group starts itself, logged and dropped.
void IgnoreRefusal(const Zulat::MethodFault::Exception& e, const char* comment)
{
   // Turns the caught fault back into a TavError so that it can be logged as ignored. A fault
   // other than the two tested here is logged with a general error and the comment alone.
   TavError err = TavError::New();
   if (dynamic_cast<const Tav::Replica::Fault::TaskInProgress::Exception*>(&e))
      err = TavError::NewTav(TavErrorCode::TaskInProgress);
   else if (dynamic_cast<const Tav::Replica::Fault::GroupDestructionPending::Exception*>(&e))
      err = TavError::NewTav(TavErrorCode::GroupBeingDestroyed);
   err.Comment(comment).Ignored(TavLogger::PolicyEngineLog(), Logger::LEVEL_VERBOSE);
}

} // namespace

SourceGroupOperations& GetSourceGroupOperations()
{
   // Built on the first call, which C++ guarantees to happen once even with several threads. The
   // caller gets a reference to the one table, so assigning to a member changes it for every
   // group.
   static SourceGroupOperations operations = MakeSourceGroupOperations();
   return operations;
}

const char* EventOriginText(int origin)
{
   // An origin outside 0 to 2 gives null, which PostEvent turns into an error instead of sending
   // an event without an origin.
   switch (origin) {
      case 0: return "ZR Scheduler";
      case 1: return "ZR Server";
      case 2: return "System";
      default: return nullptr;
   }
}

const char* SourceGroupStateName(uint32_t state)
{
   // Indexed by the value of SourceGroupState, so the order here must follow that enum. A new
   // state needs an entry here and a higher bound below; state 7 now gives an empty string.
   static const char* const names[] = {
      "GROUP_STATE_NONE", "GROUP_STATE_ACTIVATING",   "GROUP_STATE_INACTIVE", "GROUP_STATE_CONSISTENT_MDV",
      "GROUP_STATE_SYNC", "GROUP_STATE_ABORTING_MDV", "GROUP_STATE_ERROR"};
   return state < 7 ? names[state] : "";
}

const char* SourceReplicationGroup::ManagementStateText(uint32_t state, bool paused)
{
   using Info = Tav::Replica::TavManager::ReplicationVmInfo;
   // Paused wins over the group's real state: a paused group whose full sync is still stopping is
   // shown as paused, not as syncing.
   if (paused)
      return Info::STATE_PAUSED;
   switch (state) {
      case GROUP_STATE_ACTIVATING: return Info::STATE_ACTIVATING;
      case GROUP_STATE_INACTIVE: return Info::STATE_IDLE;
      case GROUP_STATE_CONSISTENT_MDV:
      case GROUP_STATE_ABORTING_MDV: return Info::STATE_ACTIVE;
      case GROUP_STATE_SYNC: return Info::STATE_SYNCING;
      case GROUP_STATE_ERROR: return Info::STATE_PAUSED;
      default: return Info::STATE_NONE;
   }
}

int64_t SourceReplicationGroup::BoundedRpoMinutes(const std::string& groupId, int64_t rpoMinutes)
{
   // An RPO of 0 passes unchanged because it means no schedule. A negative value is raised to 1,
   // not 0, so that a bad policy does not silently switch replication off: -5 gives 1, and 2000
   // gives 1440.
   if (rpoMinutes >= 0 && rpoMinutes <= kMaxRpoMinutes)
      return rpoMinutes;
   const int64_t bounded = std::clamp<int64_t>(rpoMinutes, 1, kMaxRpoMinutes);
   LogAt(Logger::LEVEL_WARNING,
         "The policy of group %1 gives an RPO of %2 minutes, outside 0 to %3; the group is replicated with an RPO "
         "of %4 minutes",
         groupId, rpoMinutes, kMaxRpoMinutes, bounded);
   return bounded;
}

// ---- SourceDiskSet ----

bool SourceDiskSet::Insert(SourceDiskRecord record)
{
   // Key and disk ID must both be new. A record that repeats either one is refused with neither
   // map changed, so the two maps stay in step and the first record wins.
   if (_byKey.count(record.key) || _keyByDiskId.count(record.diskId))
      return false;
   // The ID index is filled first, while the record still owns its strings; the move below takes
   // them away.
   _keyByDiskId.emplace(record.diskId, record.key);
   const int32_t key = record.key;
   _byKey.emplace(key, std::move(record));
   return true;
}

SourceDiskRecord* SourceDiskSet::FindKey(int32_t key)
{
   auto it = _byKey.find(key);
   return it == _byKey.end() ? nullptr : &it->second;
}

const SourceDiskRecord* SourceDiskSet::FindKey(int32_t key) const
{
   auto it = _byKey.find(key);
   return it == _byKey.end() ? nullptr : &it->second;
}

SourceDiskRecord* SourceDiskSet::FindDiskId(const std::string& diskId)
{
   // Goes through the key index to the record itself, so the pointer refers to the set's own copy
   // and changes through it stay. Clear() or replacing the set ends its validity.
   auto it = _keyByDiskId.find(diskId);
   return it == _keyByDiskId.end() ? nullptr : FindKey(it->second);
}

void SourceDiskSet::Clear()
{
   _byKey.clear();
   _keyByDiskId.clear();
}

// ---- creation ----

bool SourceReplicationGroup::BuildDiskSets(const VmInventoryInfo& vm, const Uq::VirtualMachineReplicationPolicy& policy,
                                           SourceDiskSet& configured, SourceDiskSet& excluded)
{
   // Fills both sets from the policy first, then completes their records with capacity and path
   // from the machine's inventory. The result is true when some disk of the machine is in neither
   // set or in both, and the callers then pause the group.
   configured.Clear();
   excluded.Clear();
   bool unconfigured = false;
   // A setting that repeats a device key or disk ID is dropped by Insert, so the first one counts.
   for (const auto& setting : policy.GetDiskSettings()) {
      SourceDiskRecord record;
      record.key = setting.deviceKey;
      record.diskId = setting.diskId;
      configured.Insert(std::move(record));
   }
   for (int32_t key : policy.GetExcludedDisks()) {
      SourceDiskRecord record;
      record.key = key;
      excluded.Insert(std::move(record));
   }
   // Walks the machine's disks, not the policy's: a disk that the policy names but the machine
   // lacks keeps its record without capacity and path, and does not by itself make the result
   // true.
   for (const auto& [deviceKey, info] : vm.disks) {
      const auto key = static_cast<int32_t>(deviceKey);
      if (SourceDiskRecord* record = configured.FindKey(key)) {
         // The contradiction is reported, yet the disk stays in the configured set and still gets
         // its capacity and path. Returning true is what holds replication back.
         if (excluded.FindKey(key)) {
            LogAt(Logger::LEVEL_ERROR, "VM %1 has disk key %2 configured for and excluded from replication!",
                  vm.vm ? vm.vm->GetId() : std::string(), key);
            unconfigured = true;
         }
         record->capacity = info.capacityBytes;
         record->sourceDiskPath = info.fileName;
      } else if (SourceDiskRecord* record = excluded.FindKey(key)) {
         record->capacity = info.capacityBytes;
         record->sourceDiskPath = info.fileName;
      } else {
         unconfigured = true;
      }
   }
   return unconfigured;
}

// Members are initialised in the order of their declaration, and _groupId reads _policy, so the
// class must declare _policy first.
SourceReplicationGroup::SourceReplicationGroup(const PolicyEngineUpdate& update)
   : _policy(dynamic_cast<Uq::VirtualMachineReplicationPolicy*>(update.policy.get())),
     _vm(update.vm),
     _vmInstanceUuid(update.vm ? update.vm->instanceUuid : std::string()),
     _groupId(_policy ? _policy->groupId : std::string())
{
   // Thrown before the group is registered with GroupOutageLog: the destructor does not run for an
   // object whose constructor threw, so nothing would unregister it.
   if (!_policy || !_vm)
      throw Kernix::InvalidArgumentException("A source group needs a replication policy and its machine");
   GroupOutageLog::Register(_groupId);
   _paused = _policy->paused;
   _rpoMinutes = BoundedRpoMinutes(_groupId, _policy->rpoMinutes);
   _localHost = LookupLocalHost();
   const bool unconfigured = BuildDiskSets(*_vm, *_policy, _configured, _excluded);
   // Replicating a machine with an undecided disk would give an incomplete copy, so the group is
   // paused even though its policy is not.
   if (unconfigured && !_paused) {
      _paused = true;
      LogAt(Logger::LEVEL_WARNING, "Pausing group %1 because of unconfigured disks.", _groupId);
   }
   // Made from the local host, as the host makes its own; without one the
   // client refuses every call.
   _transport = Kernix::Ref<TavServer::TransportServiceClient>(new TavServer::TransportServiceClient(_localHost.get()));
   // The first activation is tried even for a paused group, since DoActivateGroupLocked does not
   // look at _paused. Only the retries in ActivateAgainLaterLocked do.
   WriteLock lock(_lock);
   DoActivateGroupLocked();
}

SourceReplicationGroup::~SourceReplicationGroup()
{
   GroupOutageLog::Unregister(_groupId);
   // A try cut short by the group's end leaves no token behind.
   if (!_quietTry.empty())
      TavLogger::EndQuietTry(_quietTry);
   if (!_quietHeartbeat.empty())
      TavLogger::EndQuietTry(_quietHeartbeat);
}

// ---- scheduler view ----

bool SourceReplicationGroup::GetLastReplicaStats(uint64_t* lastDurationMs, uint64_t* bytes)
{
   // A shared lock is enough although the pending flag is cleared: exchange() is one atomic step,
   // so of two readers at once only one gets true. The figures are written under the exclusive
   // lock and cannot be seen half changed.
   ReadLock lock(_lock);
   if (lastDurationMs)
      *lastDurationMs = _lastDurationMs;
   if (bytes)
      *bytes = _lastReplicaBytes;
   // The active snapshot is cleared and the byte count reset before the
   // scheduler can read them, so the figures count once, when a replica
   // succeeded.
   return _replicaStatsPending.exchange(false);
}

void SourceReplicationGroup::GetScheduleState(int64_t* rpoMinutes, uint32_t* state, bool* paused,
                                              uint32_t* lastCompletedStart, int32_t* currentStart)
{
   ReadLock lock(_lock);
   // A replica that reconnects its group or retries its snapshot moves the
   // group's state on the way, and has no start of its own before its
   // snapshot: the scheduler would take it for idle and count from the
   // replica before, and plan the group at once.
   const bool replicating = _currentOp && _currentIsDeltaSync;
   if (rpoMinutes)
      *rpoMinutes = _rpoMinutes;
   if (state)
      *state = replicating ? static_cast<uint32_t>(GROUP_STATE_CONSISTENT_MDV) : _state;
   if (paused)
      *paused = _paused;
   if (lastCompletedStart)
      *lastCompletedStart = _lastCompletedStart;
   // Until the snapshot sets _currentStart, the time of the request stands in for it. With
   // _currentStart at -1 and a replica asked for at second 500, the scheduler sees 500; once the
   // start is 503, it sees 503.
   if (currentStart)
      *currentStart = replicating && _currentStart < 0 ? _replicaAskedAt : _currentStart;
}

// ---- state and heartbeat ----

void SourceReplicationGroup::SetState(uint32_t state)
{
   WriteLock lock(_lock);
   SetStateLocked(state);
}

void SourceReplicationGroup::SetStateLocked(uint32_t state)
{
   // Logged before the assignment, while _state still holds the old value.
   LogAt(Logger::LEVEL_INFO, "Group %1 transition: %2 -> %3", _groupId, SourceGroupStateName(_state),
         SourceGroupStateName(state));
   _state = state;
   // The heartbeat belongs to the idle state alone. Entering it starts a new timer, and moving to
   // another state cancels the pending one, so a running operation is not accompanied by
   // heartbeats.
   if (state == GROUP_STATE_INACTIVE)
      StartHeartbeatLocked();
   else
      CancelHeartbeatLocked();
}

void SourceReplicationGroup::CancelHeartbeatLocked()
{
   if (_heartbeatTimer) {
      _heartbeatTimer->Cancel();
      _heartbeatTimer.Reset();
   }
}

void SourceReplicationGroup::StartHeartbeatLocked()
{
   // A period of zero or less turns heartbeats off.
   const int period = SourceReplicationGroupOptions::replicaHeartbeatSec;
   if (period <= 0 || _destroyed)
      return;
   // A group that replicates often contacts its target anyway, so only longer RPOs get a
   // heartbeat. If the threshold were 600 seconds, an RPO of 10 minutes (600) would get none and
   // one of 11 minutes (660) would.
   if (_rpoMinutes * 60 <= SourceReplicationGroupOptions::replicaHeartbeatThresholdSec)
      return;
   // At most one heartbeat timer is pending. Setting the idle state again therefore restarts the
   // wait instead of adding a second timer.
   CancelHeartbeatLocked();
   Kernix::Ref<SourceReplicationGroup> self(this);
   // The delay is in microseconds: a period of 30 seconds becomes 30000000. The callback holds a
   // reference, so the group stays alive while the timer is pending.
   TavWorkQueue::StartTimer(TavWorkQueue::RepSchedulerQueue, false, static_cast<long>(period) * 1000000L,
                            _heartbeatTimer, [self](Kernix::System::ScheduledItem*) { self->DoHeartbeat(); });
}

void SourceReplicationGroup::DoHeartbeat()
{
   // The timer's thread has no context of its own; what the query writes
   // on the way is the group's.
   Kernix::Service::ScopedLogContext ctx("groupID", _groupId);
   Kernix::Ref<Tav::Replica::TransportService::QueryServerStateOp::Spec> spec;
   std::string quiet;
   {
      WriteLock lock(_lock);
      // A cancellation may come after the timer fired but before this thread got the lock. The
      // empty _heartbeatTimer is the sign of it.
      if (!_heartbeatTimer)
         return;
      _heartbeatTimer.Reset();
      if (_destroyed || _state != GROUP_STATE_INACTIVE)
         return;
      // A heartbeat that would only fail as the ones before runs quiet.
      if (_quietHeartbeat.empty() && _heartbeatFailures.Repeating())
         _quietHeartbeat = TavLogger::BeginQuietTry();
      // Copied because the token is used below, after the lock is released, when _quietHeartbeat
      // may no longer be read.
      quiet = _quietHeartbeat;
      // The request is built completely under the lock, since OnPolicyUpdate can replace
      // _configured at any moment after it is released.
      spec = new Tav::Replica::TransportService::QueryServerStateOp::Spec();
      spec->groupId = _groupId;
      spec->disks = new Zulat::Array<std::string>();
      for (const auto& [key, disk] : _configured)
         spec->disks->values.push_back(disk.diskId);
   }
   TavLogger::QuietTryScope scope(quiet);
   LogAt(Logger::LEVEL_VERBOSE, "Performing heartbeat for group %1", _groupId);
   Kernix::Ref<SourceReplicationGroup> self(this);
   Kernix::Ref<Tav::Replica::TransportService::QueryServerStateOp> op;
   const auto began = RepeatedFailureLog::Clock::now();
   // Sent without the group's lock: the callback takes it, and other calls on the group need not
   // wait for the target's answer.
   _transport->QueryServerState(
      spec.get(),
      [self, began](TavError err, Tav::Replica::TransportService::QueryServerStateOp::Result*,
                    Tav::Replica::TransportService::QueryServerStateOp::TaskResult* result) {
         WriteLock lock(self->_lock);
         if (!self->_quietHeartbeat.empty()) {
            TavLogger::EndQuietTry(self->_quietHeartbeat);
            self->_quietHeartbeat.clear();
         }
         // The answer and what it leads to are not the heartbeat's try.
         TavLogger::OutsideQuietTries notTheTry;
         if (err) {
            const auto now = RepeatedFailureLog::Clock::now();
            // The log object decides how much to write: the whole error, one line with the count
            // and duration so far, or nothing. In each case the failure is also counted for the
            // outage total that NoteConnectedLocked reports.
            switch (self->_heartbeatFailures.Failed(err.Summarize(), now, began)) {
               case RepeatedFailureLog::Verdict::Full:
                  self->WriteFailure(err, TavLogger::PolicyEngineLog(), Logger::LEVEL_ERROR, began);
                  LogAt(Logger::LEVEL_ERROR, "Heartbeat for group '%1' failed.", self->_groupId);
                  break;
               case RepeatedFailureLog::Verdict::Summary:
                  self->CountFailure(began);
                  LogAt(Logger::LEVEL_ERROR, "Heartbeat for group '%1' failed again: %2 heartbeats failed in %3 s",
                        self->_groupId, self->_heartbeatFailures.Failures(),
                        std::chrono::duration_cast<std::chrono::seconds>(self->_heartbeatFailures.Lasted(now)).count());
                  break;
               case RepeatedFailureLog::Verdict::Quiet: self->CountFailure(began); break;
            }
         } else {
            if (const uint64_t failed = self->_heartbeatFailures.Succeeded())
               LogAt(Logger::LEVEL_INFO, "Heartbeat for group '%1' answered again, after %2 failed heartbeats",
                     self->_groupId, failed);
         }
         // The lock is still held here, which is why MarkDisksForFullSync uses FullSyncLocked;
         // FullSync would wait for a lock that its own thread holds.
         if (!err && result && result->disksNeedFullSync && !result->disksNeedFullSync->values.empty()) {
            self->MarkDisksForFullSync(result->disksNeedFullSync->values);
         }
         // Armed again after success and failure alike, without looking at the state. If a full
         // sync has begun meanwhile, the next DoHeartbeat finds the group not idle and stops, and
         // SetStateLocked arms the timer again on the return to idle.
         self->StartHeartbeatLocked();
      },
      op);
}

void SourceReplicationGroup::MarkDisksForFullSync(const std::vector<std::string>& diskIds)
{
   // Disk IDs that the group does not have in its configured set are skipped.
   for (const std::string& id : diskIds) {
      if (SourceDiskRecord* disk = _configured.FindDiskId(id))
         disk->needsFullSync = true;
   }
   // The group may have become busy since the heartbeat was sent. The refusal is then logged and
   // dropped, but the marks on the disks stay, and OnGroupActivateComplete looks at them after the
   // next activation.
   try {
      FullSyncLocked(false, [](TavError) {});
   } catch (const Zulat::MethodFault::Exception& e) {
      IgnoreRefusal(e, "On heartbeat full sync");
   }
}

// ---- operations ----

Kernix::Ref<Zulat::MoRef> SourceReplicationGroup::MakeTask(TavServer::TavLro* lro, const std::string& name,
                                                           int operation, const char* method)
{
   TavServer::LroTaskSpec spec;
   spec.taskId = name;
   spec.operation = static_cast<Operation>(operation);
   // Without a method name the task is not tied to a call of the manager object; activation and
   // deactivation, which the group starts itself, use it that way.
   if (method) {
      spec.object = Zulat::MakeMoRef(Zulat::GetMoType<Tav::Replica::TavManager>()->GetName(), "TavManager");
      spec.method = Zulat::GetMoType<Tav::Replica::TavManager>()->FindMethod(method);
      spec.methodName = method;
   }
   // The operation may give no task. The result is then null, so _currentTask can be null while
   // _currentOp is set; _currentOp is what tells whether the group is busy.
   Kernix::Ref<TavServer::LroTask> task = lro->CreateTask(spec);
   return task ? task->GetTaskRef() : Kernix::Ref<Zulat::MoRef>();
}

void SourceReplicationGroup::DoActivateGroupLocked()
{
   // Being busy or destroyed is a quiet return here, not a fault as in ThrowIfBusyLocked, because
   // activation is started by the group itself and no caller waits for an answer.
   if (_currentOp) {
      LogAt(Logger::LEVEL_VERBOSE, "Group %1 is already performing another operation.", _groupId);
      return;
   }
   if (_destroyed) {
      LogAt(Logger::LEVEL_VERBOSE, "Group %1 is being destroyed, cancel group activation", _groupId);
      return;
   }
   const SourceGroupOperations& ops = GetSourceGroupOperations();
   if (!ops.activate) {
      LogAt(Logger::LEVEL_VERBOSE, "Group %1: activation is not available", _groupId);
      return;
   }
   // Must come before the scope below, which takes the token this call may create. With an empty
   // token the try is logged in the normal way.
   BeginQuietTryLocked();
   _activationBegan = RepeatedFailureLog::Clock::now();
   TavLogger::QuietTryScope scope(_quietTry);
   LogAt(Logger::LEVEL_VERBOSE, "Begin activating group %1", _groupId);
   if (!_connected) {
      // No operation runs: a state that an ended operation left behind (and
      // the state a reconnect of it saved) stands for nothing any more. The
      // group starts again as one that is not activated, so that a disk
      // still needing its full sync gets one once it is connected.
      _stateToRestore.reset();
      if (_state != GROUP_STATE_NONE)
         SetStateLocked(GROUP_STATE_NONE);
   }
   Kernix::Ref<SourceReplicationGroup> self(this);
   // The callback owns a reference to the group, while the operation is handed the plain pointer;
   // the reference keeps the group alive until the activation has ended.
   Kernix::Ref<TavServer::TavLro> lro =
      ops.activate(this, [self](TavServer::TavLro* done) { self->OnGroupActivateComplete(done->GetResult().error); });
   // The operation is recorded before Run(), so that its end always finds something to clear. The
   // lock is held across Run(), so the callback has to come later or from another thread.
   _currentOp = lro;
   _currentIsDeltaSync = false;
   _currentTask = MakeTask(lro.get(), Kernix::StringUtil::GenerateUuid(), 14, nullptr);
   (void)lro->Run();
}

void SourceReplicationGroup::OnGroupActivateComplete(TavError error)
{
   WriteLock lock(_lock);
   // Cleared before anything else: ActivateAgainLaterLocked does nothing while _currentOp is set,
   // and a failed group would never try again.
   _currentOp.Reset();
   _currentTask.Reset();
   EndQuietTryLocked();
   // What the try's end leads to is not the try.
   TavLogger::OutsideQuietTries notTheTry;
   if (error) {
      NoteActivationFailedLocked(error);
      ActivateAgainLaterLocked();
      return;
   }
   NoteConnectedLocked();
   LogAt(Logger::LEVEL_VERBOSE, "Group %1 is now connected to the remote site", _groupId);
   bool needsFullSync = false;
   for (const auto& [key, disk] : _configured)
      needsFullSync = needsFullSync || disk.needsFullSync;
   if (!needsFullSync) {
      // Only a group that was not activated becomes idle here. In another state it is left as it
      // is, so that an activation does not overwrite the state of other work.
      if (_state == GROUP_STATE_NONE) {
         SetStateLocked(GROUP_STATE_INACTIVE);
         // Now schedulable: a scheduler asleep since the group was last
         // seen unconnected (a long outage) would not look at it again for
         // a long while.
         if (ReplicationScheduler* scheduler = ReplicationScheduler::Get())
            scheduler->RefreshState();
      }
   } else if (_state != GROUP_STATE_SYNC) {
      LogAt(Logger::LEVEL_VERBOSE, "Group %1 has disks requiring full sync. Starting it now", _groupId);
      Kernix::Ref<SourceReplicationGroup> self(this);
      // Handed to the queue because PostActivateFullSync takes _lock, which this thread still
      // holds.
      TavWorkQueue::Queue(TavWorkQueue::RepSchedulerQueue, false, [self] { self->PostActivateFullSync(); });
   }
}

void SourceReplicationGroup::ActivateAgainLaterLocked()
{
   // These tests let the callers ask for a retry after an operation ends without checking first. A
   // connected, destroyed, paused or busy group gets none, and a pending timer is not doubled.
   if (_connected || _destroyed || _paused || _currentOp || _activationTimer)
      return;
   Kernix::Ref<SourceReplicationGroup> self(this);
   TavWorkQueue::StartTimer(TavWorkQueue::RepSchedulerQueue, false, 1000000L, _activationTimer,
                            [self](Kernix::System::ScheduledItem*) {
                               Kernix::Service::ScopedLogContext ctx("groupID", self->_groupId);
                               WriteLock again(self->_lock);
                               // Has to be emptied before the next try. If that try failed with
                               // the timer still set, ActivateAgainLaterLocked would take a retry
                               // to be pending, and the chain of retries would end.
                               self->_activationTimer.Reset();
                               // Connected meanwhile (a replica or full sync
                               // connects its group itself), or left alone.
                               if (!self->_connected && !self->_destroyed && !self->_paused)
                                  self->DoActivateGroupLocked();
                            });
}

void SourceReplicationGroup::BeginQuietTryLocked()
{
   // A try runs quiet only when earlier ones failed in a repeating way, and at most one token is
   // open, so a second call keeps the first token.
   if (!_quietTry.empty() || !_activationFailures.Repeating())
      return;
   _quietTry = TavLogger::BeginQuietTry();
}

void SourceReplicationGroup::EndQuietTryLocked()
{
   if (_quietTry.empty())
      return;
   TavLogger::EndQuietTry(_quietTry);
   _quietTry.clear();
}

void SourceReplicationGroup::NoteActivationFailedLocked(const TavError& error)
{
   // The text of the error is what the failure log is given to tell a repeated failure from a new
   // one.
   const std::string text = error.Summarize();
   const auto now = RepeatedFailureLog::Clock::now();
   switch (_activationFailures.Failed(text, now, _activationBegan)) {
      case RepeatedFailureLog::Verdict::Full:
         // A cause whose stack is written already is named, not repeated.
         LogAt(Logger::LEVEL_ERROR, "Failed to complete connection to remote site for group %1: %2", _groupId,
               TavShared::SummaryForLine(error, _groupId));
         // The notice about retries and the sparser logging belongs to the first failure of an
         // outage. Later full reports do not repeat it.
         if (_activationFailures.Failures() == 1)
            LogAt(Logger::LEVEL_INFO,
                  "Group %1 keeps trying to connect every second; a repeated failure is logged once a minute",
                  _groupId);
         break;
      case RepeatedFailureLog::Verdict::Summary:
         LogAt(Logger::LEVEL_ERROR, "Group %1 still cannot connect to the remote site: %2 tries failed in %3 s",
               _groupId, _activationFailures.Failures(),
               std::chrono::duration_cast<std::chrono::seconds>(_activationFailures.Lasted(now)).count());
         break;
      case RepeatedFailureLog::Verdict::Quiet: break;
   }
}

void SourceReplicationGroup::NoteConnectedLocked()
{
   // One line a recovery, whichever work failed meanwhile: the activations
   // the group tried by itself, or a replica's reconnect.
   auto lasted = _activationFailures.Lasted(RepeatedFailureLog::Clock::now());
   // Two counts are joined: the group's own activations and the failures noted in GroupOutageLog.
   // With 3 failures in 5 s and 4 in 12 s the line says 7 tries in 12 s; the longer span is taken,
   // not the sum, as both may cover the same time.
   uint64_t failed = _activationFailures.Succeeded();
   const auto [outageFailures, outageLasted] = GroupOutageLog::End(_groupId);
   failed += outageFailures;
   lasted = std::max(lasted, outageLasted);
   // Written also when the try that connects (a reconnect's) is quiet.
   TavLogger::OutsideQuietTries notTheTry;
   if (failed)
      LogAt(Logger::LEVEL_INFO, "Group %1 is connected to the remote site again, after %2 failed tries in %3 s",
            _groupId, failed, std::chrono::duration_cast<std::chrono::seconds>(lasted).count());
}

void SourceReplicationGroup::WriteFailure(const TavError& error, Logger* log, int level,
                                          RepeatedFailureLog::Clock::time_point began)
{
   // Counting comes with the writing, so a failure reported here must not also be passed to
   // CountFailure, which is for failures that are counted without being written.
   GroupOutageLog::CountFailure(_groupId, began);
   // Written as the group's, whichever thread reports it.
   Kernix::Service::ScopedLogContext ctx("groupID", _groupId);
   error.PrintMessages(log, level);
}

void SourceReplicationGroup::CountFailure(RepeatedFailureLog::Clock::time_point began)
{
   GroupOutageLog::CountFailure(_groupId, began);
}


void SourceReplicationGroup::SetConnectedLocked(bool connected)
{
   // Losing the connection changes only this flag. The state is corrected and a new try begins
   // when ActivateAgainLaterLocked is next called and leads to DoActivateGroupLocked.
   _connected = connected;
   if (connected) {
      // The rest of a try that connects is worth reading.
      EndQuietTryLocked();
      NoteConnectedLocked();
   }
}

void SourceReplicationGroup::PostActivateFullSync()
{
   // Runs later than the activation that queued it and without the lock, so the scheduler or a
   // management call may have started something in between. The refusal is then only logged.
   try {
      FullSync(false, [](TavError) {});
   } catch (const Zulat::MethodFault::Exception& e) {
      IgnoreRefusal(e, "On post activate full sync");
   }
}

void SourceReplicationGroup::ThrowIfBusyLocked(const char* activeComment, const char* destroyedComment)
{
   // Busy is tested before destroyed: while an aborted operation of a destroyed group is still
   // ending, callers are told of the task in progress.
   if (_currentOp) {
      TavError err = TavError::NewTav(TavErrorCode::TaskInProgress);
      err.SetGroupID(_groupId);
      // The running task travels with the fault, so the caller can find out what it collided with.
      // It is left out when the operation has no task.
      if (_currentTask) {
         err.SetTask(_currentTask.get());
         err.Comment("Active task: %1", _currentTask->GetId());
      }
      err.Comment(activeComment).ThrowZulatExc();
   }
   if (_destroyed) {
      TavError err = TavError::NewTav(TavErrorCode::GroupBeingDestroyed);
      err.SetGroupID(_groupId);
      err.SetPrimitiveArgument("reason", Tav::Replica::Fault::GroupDestructionPending::REASON_REMOVEPENDING);
      err.Comment(destroyedComment).ThrowZulatExc();
   }
}

[[noreturn]] static void ThrowNotAvailable()
{
   throw Zulat::Fault::NotImplemented::Exception(new Zulat::Fault::NotImplemented());
}

Kernix::Ref<Zulat::MoRef> SourceReplicationGroup::CreateInstance(EventOrigin origin,
                                                                 const Kernix::Optional<std::string>& label)
{
   // Held until the return, so the test for a free group and the recording of the new operation
   // are one step. Two callers cannot both start a replica.
   WriteLock lock(_lock);
   ThrowIfBusyLocked("On trying to start new instance for group", "Group is being destroyed while creating instance");
   const SourceGroupOperations& ops = GetSourceGroupOperations();
   if (!ops.deltaSync)
      ThrowNotAvailable();
   Kernix::Ref<SourceReplicationGroup> self(this);
   Kernix::Ref<TavServer::TavLro> lro = ops.deltaSync(this, label, origin, [self, origin](TavServer::TavLro* done) {
      self->OnDeltaSyncComplete(done->GetResult().error, origin);
   });
   _currentTask = MakeTask(lro.get(), "ds-" + _vmInstanceUuid + "-" + Kernix::StringUtil::GenerateUuid(), 14,
                           Tav::Replica::TavManager::METHOD_CREATEINSTANCE);
   // Set only after MakeTask has returned, so an exception from it leaves the group free and not
   // busy with an operation that never ran.
   _currentOp = lro;
   _currentIsDeltaSync = true;
   // Whole seconds of the monotonic clock, the unit of _currentStart, which it replaces in
   // GetScheduleState: 7250900000 microseconds become 7250.
   _replicaAskedAt = static_cast<int32_t>(MonotonicMicros() / 1000000);
   (void)lro->Run();
   return _currentTask;
}

Kernix::Ref<Zulat::MoRef> SourceReplicationGroup::StartInstanceForManager(const Kernix::Optional<std::string>& label)
{
   return CreateInstance(EventOrigin::Server, label);
}

Kernix::Ref<Zulat::MoRef> SourceReplicationGroup::FullSync(bool fromServer, DoneCallback done)
{
   WriteLock lock(_lock);
   // For callers that do not hold the lock. Code that already holds it, such as the heartbeat's
   // answer, calls FullSyncLocked directly.
   return FullSyncLocked(fromServer, std::move(done));
}

Kernix::Ref<Zulat::MoRef> SourceReplicationGroup::StartFullSyncForManager()
{
   return FullSync(true, [](TavError) {});
}

Kernix::Ref<Zulat::MoRef> SourceReplicationGroup::FullSyncLocked(bool fromServer, DoneCallback done)
{
   ThrowIfBusyLocked("On trying to start full sync for group", "Group is being destroyed while starting full sync");
   const SourceGroupOperations& ops = GetSourceGroupOperations();
   if (!ops.fullSync)
      ThrowNotAvailable();
   Kernix::Ref<SourceReplicationGroup> self(this);
   // The origin decides the text of the completion event: a sync asked for by the server is told
   // apart from one the group began by itself.
   const EventOrigin origin = fromServer ? EventOrigin::Server : EventOrigin::System;
   Kernix::Ref<TavServer::TavLro> lro =
      ops.fullSync(this, fromServer, [self, origin, done = std::move(done)](TavServer::TavLro* finished) {
         TavError err = finished->GetResult().error;
         // OnFullSyncComplete takes and releases _lock before done runs, so done may call back
         // into the group.
         self->OnFullSyncComplete(err, origin);
         done(err);
      });
   _currentTask = MakeTask(lro.get(), "fs-" + _vmInstanceUuid + "-" + Kernix::StringUtil::GenerateUuid(), 14,
                           Tav::Replica::TavManager::METHOD_FULLSYNC);
   _currentOp = lro;
   _currentIsDeltaSync = false;
   (void)lro->Run();
   return _currentTask;
}

void SourceReplicationGroup::StartReconnectLocked(uint32_t taskOperation, const char* method,
                                                  std::function<void(TavError)> then)
{
   const SourceGroupOperations& ops = GetSourceGroupOperations();
   // When the operation is not available nothing starts and then is never called, so the caller
   // must not depend on it to finish its own work.
   if (!ops.reconnect)
      return;
   Kernix::Ref<SourceReplicationGroup> self(this);
   Kernix::Ref<TavServer::TavLro> lro = ops.reconnect(this, [self, then = std::move(then)](TavServer::TavLro* done) {
      TavError err = done->GetResult().error;
      {
         // The lock covers only the clearing. It is released before then runs, because that
         // callback may call FullSync, which takes the lock and needs _currentOp to be empty.
         WriteLock lock(self->_lock);
         self->_currentOp.Reset();
         self->_currentTask.Reset();
      }
      then(err);
      // Asked for after then: if that started a full sync, the group is busy and no activation is
      // planned beside it.
      WriteLock lock(self->_lock);
      self->ActivateAgainLaterLocked();
   });
   _currentOp = lro;
   _currentIsDeltaSync = false;
   _currentTask = MakeTask(lro.get(), "rc-" + _vmInstanceUuid + "-" + Kernix::StringUtil::GenerateUuid(),
                           static_cast<int>(taskOperation), method);
   (void)lro->Run();
}

void SourceReplicationGroup::OnDeltaSyncComplete(TavError error, EventOrigin origin)
{
   WriteLock lock(_lock);
   _currentOp.Reset();
   _currentTask.Reset();
   // Copied now because _instanceLabel is reset further down, while the log lines still need it.
   const std::string label = _instanceLabel.IsSet() ? _instanceLabel.GetValue() : std::string();
   _replicaAskedAt = -1;
   if (error) {
      LogAt(Logger::LEVEL_ERROR, "Delta sync failed for group '%1' (instance: '%2'): %3", _groupId, label,
            TavShared::SummaryForLine(error, _groupId));
      PostEvent("tav.primary.FailedToStartDeltaEvent", static_cast<int>(origin));
   } else {
      // The figures are taken before _bytes and _currentStart are reset below. A start at second
      // 100 and an end at 160500000 microseconds give 60500 ms.
      _lastCompletedStart = static_cast<uint32_t>(_currentStart);
      _lastDurationMs =
         static_cast<uint64_t>((MonotonicMicros() - static_cast<int64_t>(_currentStart) * 1000000) / 1000);
      _lastReplicaBytes = _bytes;
      // Lets GetLastReplicaStats hand out the figures once. A failed replica leaves the flag and
      // the earlier figures untouched.
      _replicaStatsPending = true;
      (void)GroupOutageLog::End(_groupId);
      LogAt(Logger::LEVEL_INFO, "Delta sync completed for group '%1', instance: '%2'", _groupId, label);
      const std::vector<std::pair<std::string, std::string>> args = {{"bytes", std::to_string(_bytes)}};
      PostEvent("tav.primary.DeltaCompletedEvent", static_cast<int>(origin), &args);
   }
   _bytes = 0;
   _instanceLabel = Kernix::Optional<std::string>();
   // Set after a failure too, so that the group can be planned again. If the connection was lost,
   // the activation that follows sets it back to GROUP_STATE_NONE.
   SetStateLocked(GROUP_STATE_INACTIVE);
   _currentStart = -1;
   if (error.IsTavCode(TavErrorCode::FullSyncRequired)) {
      // Becomes the fromServer argument of the full sync below: true when no configured disk
      // carries a mark. It is worked out here, under the lock, because the callback runs without
      // it.
      bool noneMarked = true;
      for (const auto& [key, disk] : _configured)
         noneMarked = noneMarked && !disk.needsFullSync;
      Kernix::Ref<SourceReplicationGroup> self(this);
      // The full sync has to wait for the reconnect, as the group runs one operation at a time. If
      // the reconnect fails, no full sync is tried from here, and StartReconnectLocked plans an
      // activation where one is needed.
      StartReconnectLocked(29, Tav::Replica::TavManager::METHOD_CREATEINSTANCE, [self, noneMarked](TavError err) {
         if (err) {
            LogAt(Logger::LEVEL_WARNING, "Failed to reconnect group %1 error: %2", self->_groupId, err.Summarize());
            return;
         }
         try {
            self->FullSync(noneMarked, [](TavError) {});
         } catch (const Zulat::MethodFault::Exception& e) {
            IgnoreRefusal(e, "On full sync after reconnect");
         }
      });
   } else if (ReplicationScheduler* scheduler = ReplicationScheduler::Get()) {
      // Not called when a full sync is required, since the group is not ready for a replica then;
      // OnFullSyncComplete wakes the scheduler after a success.
      scheduler->RefreshState();
   }
   ActivateAgainLaterLocked();
}

void SourceReplicationGroup::OnFullSyncComplete(TavError error, EventOrigin origin)
{
   WriteLock lock(_lock);
   // Kept for the event, because the shared counter is cleared on failure as well, and the next
   // operation must start from zero.
   const uint64_t bytes = _bytes;
   _bytes = 0;
   _currentOp.Reset();
   _currentTask.Reset();
   if (!error) {
      const std::vector<std::pair<std::string, std::string>> args = {{"bytes", std::to_string(bytes)}};
      // An event that cannot be posted is only logged; the full sync still counts as completed.
      TavError posted = PostEvent("tav.primary.SyncCompletedEvent", static_cast<int>(origin), &args);
      if (posted)
         LogAt(Logger::LEVEL_VERBOSE, "Failed to post SyncComplete event for VM uuid %1: %2", _vmInstanceUuid,
               posted.Summarize());
      (void)GroupOutageLog::End(_groupId);
      LogAt(Logger::LEVEL_INFO, "Full sync for group '%1 completed successfully", _groupId);
      // _currentOp is already empty at this point, so once the lock is released the scheduler sees
      // an idle group and can start a replica.
      SetStateLocked(GROUP_STATE_INACTIVE);
      if (ReplicationScheduler* scheduler = ReplicationScheduler::Get())
         scheduler->RefreshState();
   } else {
      WriteFailure(error, TavLogger::PolicyEngineLog(), Logger::LEVEL_ERROR);
      LogAt(Logger::LEVEL_ERROR, "Full sync for group '%1' failed.", _groupId);
   }
   ActivateAgainLaterLocked();
}

void SourceReplicationGroup::StopOperationLocked(int reason)
{
   if (!_currentOp)
      return;
   const SourceGroupOperations& ops = GetSourceGroupOperations();
   // This only asks the operation to stop. The group stays busy until the done-callback clears
   // _currentOp. Only a replica takes the reason; other operations are cancelled without one.
   if (_currentIsDeltaSync && ops.abortDeltaSync)
      ops.abortDeltaSync(_currentOp.get(), reason);
   else
      _currentOp->Cancel();
}

// ---- manager calls ----

void SourceReplicationGroup::OnPolicyUpdate(const PolicyEngineUpdate& update)
{
   Kernix::Ref<Uq::VirtualMachineReplicationPolicy> policy(
      dynamic_cast<Uq::VirtualMachineReplicationPolicy*>(update.policy.get()));
   if (!policy || !update.vm)
      return;
   // Both sets are built aside and without the lock, so readers never see a half-filled set and
   // the old records remain for the comparison below.
   SourceDiskSet configured;
   SourceDiskSet excluded;
   const bool unconfigured = BuildDiskSets(*update.vm, *policy, configured, excluded);

   WriteLock lock(_lock);
   bool grew = false;
   for (auto& [key, disk] : configured) {
      if (const SourceDiskRecord* old = _configured.FindKey(key)) {
         // Only a disk that was configured before and is now larger counts: from 10 GB to 20 GB it
         // does, while a smaller or newly added disk does not.
         grew = grew || disk.capacity > old->capacity;
         // The generations come from the group's own past, not from the policy, so they are
         // carried into the new record.
         disk.previousGeneration = old->previousGeneration;
         disk.currentGeneration = old->currentGeneration;
         disk.carried = old->carried;
      }
   }
   _configured = std::move(configured);
   _excluded = std::move(excluded);
   _vm = update.vm;
   _policy = policy;
   _rpoMinutes = BoundedRpoMinutes(_groupId, policy->rpoMinutes);
   _paused = policy->paused;
   if (unconfigured && !_paused) {
      _paused = true;
      LogAt(Logger::LEVEL_WARNING, "Pausing group %1 because of unconfigured disks.", _groupId);
   }
   // A grown disk needs a new connection, but not at the cost of running work. The operation
   // occupies _currentOp, so the call to ActivateAgainLaterLocked below then does nothing.
   if (grew && !_currentOp && !_paused)
      StartReconnectLocked(11, "onPolicyUpdate", [](TavError) {});
   const std::vector<std::pair<std::string, std::string>> ints = {
      {"numDisks", std::to_string(_configured.Size())},
      {"rpo", std::to_string(_policy->rpoMinutes)},
      {"zrServerPort", std::to_string(_policy->targetPort)}};
   const std::vector<std::pair<std::string, std::string>> strings = {{"zrServerAddress", _policy->targetAddress}};
   if (TavError err = PostEvent("tav.primary.VmReplicationConfigurationChangedEvent", 2, &ints, &strings))
      LogAt(Logger::LEVEL_WARNING, "Failed to post VmReplicationConfigurationChanged event for %1: %2", _groupId,
            err.Summarize());
   // A pause also stops what is running, but leaves the connection as it is.
   if (_paused)
      StopOperationLocked(kAbortPaused);
   else
      ActivateAgainLaterLocked(); // resumed, or the target changed
}

void SourceReplicationGroup::OnVmPowerStateChange(int32_t powerState)
{
   static const char* const texts[] = {"poweredOff", "poweredOn", "suspended"};
   // The change is only logged; neither the group's state nor its running operation is touched. A
   // value outside the table is printed as empty text.
   LogAt(Logger::LEVEL_WARNING, "Power state for replicated virtual machine '%1' changed to '%2'", _groupId,
         powerState >= 0 && powerState < 3 ? texts[powerState] : "");
}

void SourceReplicationGroup::Destroy()
{
   WriteLock lock(_lock);
   LogAt(Logger::LEVEL_INFO, "Destroying replication group %1", _groupId);
   // Set first, because the lock is released further down: from here on ThrowIfBusyLocked and the
   // timers refuse new work.
   _destroyed = true;
   // A destroyed group asks the target nothing more: its heartbeat and a
   // coming activation end here.
   CancelHeartbeatLocked();
   if (_activationTimer) {
      _activationTimer->Cancel();
      _activationTimer.Reset();
   }
   StopOperationLocked(kAbortUser);
   const SourceGroupOperations& ops = GetSourceGroupOperations();
   // A group that is not connected has nothing to take down at the target, so it returns without
   // waiting.
   if (!_connected || !ops.deactivate)
      return;
   Kernix::Ref<Semaphore> semaphore(new Semaphore(0));
   // Not stored in _currentOp, which may still hold the operation being aborted. Its callback only
   // posts the semaphore and takes no group lock.
   Kernix::Ref<TavServer::TavLro> lro = ops.deactivate(this, [semaphore](TavServer::TavLro*) { semaphore->Post(); });
   MakeTask(lro.get(), Kernix::StringUtil::GenerateUuid(), 14, nullptr);
   (void)lro->Run();
   // Released for the wait, so that the done-callback of the aborted operation can take the lock
   // and finish. The calling thread is blocked until the deactivation ends.
   lock.unlock();
   semaphore->Acquire();
   lock.lock();
   _connected = false;
}

Kernix::Ref<Tav::Replica::TavManager::ReplicationVmInfo> SourceReplicationGroup::QueryReplicationState()
{
   // The transport's figures of the sync under way, asked for without
   // holding the group's lock.
   Kernix::Ref<Tav::Replica::TavManager::ReplicationVmInfo::ProgressInfo> progress =
      TavTransport::GetProgressInfo(_groupId);
   ReadLock lock(_lock);
   Kernix::Ref<Tav::Replica::TavManager::ReplicationVmInfo> info(new Tav::Replica::TavManager::ReplicationVmInfo());
   // Uses the stored state directly, without the adjustment for a running replica that
   // GetScheduleState makes for the scheduler.
   info->state = ManagementStateText(_state, _paused);
   info->progressInfo = progress;
   info->imageId = _groupId;
   return info;
}

Kernix::Ref<Tav::Replica::TavManager::SyncTaskInfo> SourceReplicationGroup::QuerySyncTaskInfo()
{
   ReadLock lock(_lock);
   const SourceGroupOperations& ops = GetSourceGroupOperations();
   // The factory is called under the shared lock, which keeps _currentOp from being cleared
   // meanwhile; it must not take _lock itself. Without an operation or its information the caller
   // gets an empty object, not null.
   if (_currentOp && ops.syncTaskInfo) {
      if (Kernix::Ref<Tav::Replica::TavManager::SyncTaskInfo> info = ops.syncTaskInfo(_currentOp.get()))
         return info;
   }
   return Kernix::Ref<Tav::Replica::TavManager::SyncTaskInfo>(new Tav::Replica::TavManager::SyncTaskInfo());
}

// ---- events ----

TavError SourceReplicationGroup::PostEvent(const std::string& eventType, int origin,
                                           const std::vector<std::pair<std::string, std::string>>* integerArgs,
                                           const std::vector<std::pair<std::string, std::string>>* stringArgs)
{
   // Both tests come before the event is built, and a failure is returned, not thrown, so the
   // caller decides whether it matters.
   const char* originText = EventOriginText(origin);
   if (!originText)
      return TavError::New().Comment("Unknown origin passed to PostEvent");
   if (!_localHost)
      return TavError::New().Comment("No local host");
   // Reads _vm, which OnPolicyUpdate replaces; the callers in this file hold _lock when they post.
   Zulat::SoapNode event = _localHost->NewVmEvent(_vm->vm.get());
   event.Add("eventTypeId", eventType);
   // Values travel as text with their schema type beside them, so a number has to be converted by
   // the caller: a byte count of 4096 is passed as "4096" and marked xsd:long. A null list adds
   // nothing.
   auto addArgs = [&](const std::vector<std::pair<std::string, std::string>>* args, const char* type) {
      if (!args)
         return;
      for (const auto& [key, value] : *args) {
         Zulat::SoapNode arg("arguments", std::string(), "KeyAnyValue");
         arg.Add("key", key);
         arg.Add("value", value, type);
         event.Add(std::move(arg));
      }
   };
   addArgs(integerArgs, "xsd:long");
   addArgs(stringArgs, "xsd:string");
   event.Add("message", originText);
   return _localHost->PostEvent(event);
}

} // namespace Tav::PolicyEngine

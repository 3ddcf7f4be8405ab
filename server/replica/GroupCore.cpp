/*
 * Gives a group's roles their access to the ReplicationGroupImpl behind them: nearly every call is
 * passed straight to that object or reads one of its fields. Published data goes through the
 * scopes ReadLocked and WriteLocked, which lock in the constructor and unlock in the destructor,
 * so the references they hand out must not be used after the scope ends. The rest is built here:
 * the destroy-operation error, the task specification, the quiesce guard and a repeating progress
 * timer. That timer shares a mutex and a stop flag with its reporter, so it can outlive it.
 */
#include "server/replica/GroupCore.h"

#include <algorithm>

#include "platform/kernix/StringUtil.h"
#include "platform/kernix/ThreadPool.h"
#include "server/core/TavWorkQueue.h"
#include "server/lro/TavLro.h"
#include "server/replica/ReplicationGroupImpl.h"
#include "server/replica/ReplicationGroupImplOptions.h"
#include "server/wire/GroupClientHandler.h"

namespace TavServer {

const Tav_UUID& GroupCore::GetGroupId() const { return _group._groupId; }

const Kernix::Ref<GroupState>& GroupCore::GetGroupState() const { return _group._groupState; }

bool GroupCore::IsIndependent() const { return _group._independent; }

Kernix::Ref<Zulat::MoRef> GroupCore::GetRef() const { return _group._GetRef(); }

const Kernix::Ref<GroupStatsInt>& GroupCore::GetStats() const { return _group._stats; }

Kernix::Ref<Kernix::Object> GroupCore::Hold() const { return Kernix::Ref<Kernix::Object>(&_group); }

Kernix::Ref<GroupClientHandler> GroupCore::GetHandler() const { return _group.GetHandler(); }

Kernix::Ref<GroupVmObject> GroupCore::GetVm() const
{
   // The reference is copied before the lock is released, so the caller's VM object stays alive
   // even if a teardown drops the group's own.
   ReadLocked group(*this);
   return _group._vm;
}

GroupErrorReporter& GroupCore::Errors() const { return _group; }

void GroupCore::UpdateSirexState() const { _group.UpdateSirexState(); }

TavError GroupCore::SetDestroyOp(const std::string& op) const { return _group.SetDestroyOp(op); }

TavError GroupCore::DestroyOpInProgress(const std::string& running, const std::string& op)
{
   using Reason = Tav::Replica::Fault::GroupDestructionPending::Reason;
   // Three names are matched exactly; any other string, not just a commit's, gives
   // CommitToImagePending.
   const Reason reason = running == "Remove"        ? Reason::RemovePending
                         : running == "Unconfigure" ? Reason::UnconfigurePending
                         : running == "Release"     ? Reason::ReleasePending
                                                    : Reason::CommitToImagePending;
   TavError err = TavError::NewTav(TavErrorCode::GroupBeingDestroyed);
   err.Comment("Destroy op '%1' already in progress, cannot set to '%2'", running, op);
   err.CopyOnWrite();
   err.SetPrimitiveArgument<Reason>("reason", reason);
   return err;
}

void GroupCore::TrySetDestroyOp(const std::string& op, bool* recorded) const { _group.TrySetDestroyOp(op, recorded); }

TavError GroupCore::CheckNoMoveInProgress() const { return _group.CheckNoMoveInProgress(); }

LroTaskSpec GroupCore::TaskSpec(Tav::Replica::TaskInfo::Operation op, const char* method, std::string taskId) const
{
   LroTaskSpec spec;
   spec.taskId = taskId.empty() ? Kernix::StringUtil::GenerateUuid() : std::move(taskId);
   spec.operation = op;
   spec.object = GetRef();
   // The method is looked up by name on the ReplicationGroup type, so the string must be the API
   // method's name, such as "commitToImage".
   spec.method = Zulat::GetMoType<Tav::Replica::ReplicationGroup>()->FindMethod(method);
   spec.methodName = method;
   return spec;
}

void GroupCore::StartConsolidationTask(TavLro& lro, Tav::Replica::TaskInfo::Operation op, const char* method,
                                       Kernix::Ref<Zulat::MoRef>& result) const
{
   Kernix::Ref<LroTask> task = lro.CreateTask(TaskSpec(op, method));
   // The operation is queued even when no task was made, so a null result does not mean that
   // nothing runs.
   lro.RunInBackgroundQueue(TavWorkQueue::ConsolidationWorkQueue);
   result = task ? task->GetTaskRef() : nullptr;
}

void GroupCore::TeardownLocked(WriteLocked& group) const { _group.TeardownLocked(group); }

void GroupCore::NotifyRemoved() const
{
   // The callback is optional. It receives a counted reference, so the group cannot go away while
   // the callback runs.
   if (_group._onRemoved) {
      _group._onRemoved(_group._groupState, Kernix::Ref<ReplicationGroupImpl>(&_group));
   }
}

void GroupCore::Unregister() const { UnregisterServerObject(&_group); }

// ---- the lock ----

const std::vector<GroupCore::InstanceRef>& GroupCore::Locked::Instances() const { return _group._instanceList; }

const std::map<std::string, GroupCore::InstanceRef>& GroupCore::Locked::Index() const { return _group._instanceIndex; }

GroupCore::InstanceRef GroupCore::Locked::Find(const std::string& key) const
{
   // Uses find rather than operator[], which would insert a null entry for an unknown key and
   // change the index under a mere read lock.
   auto it = _group._instanceIndex.find(key);
   return it != _group._instanceIndex.end() ? it->second : nullptr;
}

const GroupCore::InstanceRef& GroupCore::Locked::Latest() const { return _group._latestInstance; }

const Tav::Replica::ReplicationConfig& GroupCore::Locked::Config() const { return *_group._config; }

bool GroupCore::Locked::RequiresEncryption() const { return _group.ConfigRequiresEncryptionLocked(); }

GroupCore::ReadLocked::ReadLocked(const GroupCore& core)
   : Locked(core._group)
{
   _group.ReadLock();
}

GroupCore::ReadLocked::~ReadLocked() { _group.Unlock(); }

GroupCore::WriteLocked::WriteLocked(const GroupCore& core)
   : Locked(core._group)
{
   _group.WriteLock();
}

GroupCore::WriteLocked::~WriteLocked() { _group.Unlock(); }

Tav::Replica::ReplicationConfig& GroupCore::WriteLocked::MutableConfig() { return *_group._config; }

void GroupCore::WriteLocked::SetInstanceList(std::vector<InstanceRef> newestFirst)
{
   _group.SetInstanceListLocked(std::move(newestFirst));
}

void GroupCore::WriteLocked::EraseInstance(const std::string& key)
{
   _group._instanceIndex.erase(key);
   auto it = std::find_if(_group._instanceList.begin(), _group._instanceList.end(),
                          [&](const InstanceRef& i) { return i->key == key; });
   if (it != _group._instanceList.end()) {
      _group._instanceList.erase(it);
   }
}

void GroupCore::WriteLocked::ClearInstances()
{
   // List, index and latest instance are emptied under one write lock, so no reader finds a latest
   // instance beside an empty list.
   _group._instanceList.clear();
   _group._instanceIndex.clear();
   _group._latestInstance = nullptr;
}

void GroupCore::WriteLocked::MovePortRef(bool secure) { _group.MovePortRef(secure); }

void GroupCore::WriteLocked::RecordAssign(const std::string& path) { _group.RecordAssign(path); }

void GroupCore::WriteLocked::RecordAdd(const std::string& arrayPath, const std::string& key)
{
   _group.RecordAdd(arrayPath, key);
}

void GroupCore::WriteLocked::RecordRemove(const std::string& arrayPath, const std::string& key)
{
   _group.RecordRemove(arrayPath, key);
}

GroupCore::ProgressFn ProgressOf(TavLro& op)
{
   // Captures op by reference, so the returned function must not outlive the operation. Clamping
   // comes before the cast: -5 becomes 0 and 130 becomes 100, whereas a bare cast would turn -5
   // into a huge unsigned number.
   return [&op](int percent) {
      op.SetProgress(static_cast<uint32_t>(std::clamp(percent, 0, 100)));
      return true;
   };
}

// ---- QuiesceGuard and ProgressReporter ----

GroupCore::QuiesceGuard::QuiesceGuard(const Kernix::Ref<GroupClientHandler>& handler, bool deactivate)
   : _handler(handler)
{
   // The guard works on its own counted reference, so the destructor unquiesces the very handler
   // quiesced here, even if the group has since changed its handler.
   if (_handler) {
      _handler->Quiesce(deactivate);
   }
}

GroupCore::QuiesceGuard::~QuiesceGuard()
{
   if (_handler) {
      _handler->Unquiesce();
   }
}

void GroupCore::ProgressReporter::Start(int percent)
{
   std::lock_guard<std::mutex> g(*_lock);
   // A Start while reports are already running is ignored, its percentage included; call Stop
   // first to change the percentage.
   if (_stop) {
      return;
   }
   // Each run gets a new flag. A timer left from a stopped run still holds the old one, which
   // stays true, so a later Start cannot revive it.
   _stop = std::make_shared<bool>(false);
   ScheduleDoReport(_stop, _lock, _fn, percent);
}

void GroupCore::ProgressReporter::Stop()
{
   // The timer holds this mutex while it reports, so Stop waits for a report in progress and none
   // follows once it returns. The report function must therefore not call Stop, as the mutex is
   // not recursive.
   std::lock_guard<std::mutex> g(*_lock);
   if (_stop) {
      *_stop = true;
      _stop.reset();
   }
}

// Static, with everything passed by value: a pending timer never touches the reporter, which may
// already be destroyed.
void GroupCore::ProgressReporter::ScheduleDoReport(std::shared_ptr<bool> stop, std::shared_ptr<std::mutex> lock,
                                                   ReportFn fn, int percent)
{
   // A setting of 0 or less counts as 1 second, which keeps the timer from spinning; 5 gives
   // 5,000,000 microseconds. The cast comes before the multiplication, since 5000 seconds would
   // already overflow 32 bits.
   const uint64_t delayUs =
      static_cast<uint64_t>(std::max(1, ReplicationGroupImplOptions::cfgProgressReportBkgndFrequency)) * 1000000u;
   Kernix::System::GetThreadPool()->ScheduleTimer(delayUs, [stop, lock, fn, percent](Kernix::System::ScheduledItem*) {
      std::lock_guard<std::mutex> g(*lock);
      if (*stop) {
         return;
      }
      fn(percent);
      // The next timer is set only after the report returns, so the reports of one run never
      // overlap, and a slow one delays the next. The report's return value is not used.
      ScheduleDoReport(stop, lock, fn, percent);
   });
}

} // namespace TavServer

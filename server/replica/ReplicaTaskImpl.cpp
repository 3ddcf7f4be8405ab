/*
 * Turns a long-running operation into a managed object that clients can watch. A static
 * initializer installs a factory, so an operation's LroTaskSpec becomes a ReplicaTaskImpl, which
 * hands itself to the task manager from its constructor. The setters change the shared _info under
 * the write lock and record which property changed. SetResult and SetError both end in
 * CompleteLocked, and the first of them to arrive decides the outcome, because later calls find
 * the task done and return.
 */
#include "server/replica/ReplicaTaskImpl.h"

#include "platform/kernix/StringUtil.h"
#include "platform/zulat/Fault.h"
#include "server/replica/ReplicaTaskManager.h"
#include "server/storage/MoCallContext.h"
#include "shared/TavLogger.h"

namespace TavServer {

namespace {

using Kernix::Service::Logger;
using Tav::Replica::TaskInfo;

// The property paths a task publishes.
const std::string kInfo = "info";
const std::string kInfoProgress = "info.progress";

const char* StateName(TaskInfo::State state)
{
   switch (state) {
      case TaskInfo::State::queued: return "queued";
      case TaskInfo::State::running: return "running";
      case TaskInfo::State::success: return "success";
      case TaskInfo::State::error: return "error";
   }
   return "unknown";
}

// Every task an operation makes is one of these.
const bool sFactoryInstalled = [] {
   SetLroTaskFactory([](const LroTaskSpec& spec) -> Kernix::Ref<LroTask> {
      // The resolved method's own name wins; methodName is the fallback when the lookup gave no
      // method. If both are empty, the constructor leaves the info's method unset.
      std::string method = spec.method != nullptr ? std::string(spec.method->GetName()) : spec.methodName;
      std::string id = spec.taskId.empty() ? Kernix::StringUtil::GenerateUuid() : spec.taskId;
      Kernix::Ref<ReplicaTaskImpl> task(
         new ReplicaTaskImpl(id, spec.operation, spec.object.get(), method, spec.extraInfo.get()));
      return Kernix::Ref<LroTask>(task.get());
   });
   return true;
}();

} // namespace

ReplicaTaskImpl::ReplicaTaskImpl(const std::string& taskId, TaskInfo::Operation operation, Zulat::MoRef* object,
                                 const std::string& method, Zulat::Any* extraInfo)
   : TavServerManagedObjectImpl(kMoIdPrefix + taskId, LockRank::REPLICATASK),
     _taskId(taskId),
     _info(new TaskInfo())
{
   _info->task = _GetRef();
   _info->operation = Zulat::GetEnumType<TaskInfo::Operation>()->GetTag(static_cast<int32_t>(operation));
   if (!method.empty()) {
      _info->method = method;
   }
   _info->object = object;
   _info->extraInfo = extraInfo;
   _info->state = TaskInfo::State::queued;
   // The manager's record takes the first reference; nothing drops one
   // before the creator takes its own.
   if (Kernix::Ref<ReplicaTaskManager> manager = ReplicaTaskManager::Get()) {
      manager->Track(this, object);
   }
}

Kernix::Ref<Zulat::MoRef> ReplicaTaskImpl::_GetRef() const
{
   return Kernix::Ref<Zulat::MoRef>(Zulat::MakeMoRef(_GetType()->GetName(), GetMoId()));
}

// The clone is made under the read lock, so the caller gets one consistent snapshot whose state
// and progress do not move when a setter runs later.
void ReplicaTaskImpl::GetInfo(Kernix::Ref<TaskInfo>& result)
{
   MoCallContext call;
   Kernix::System::ScopedReadLock lock(*this);
   result = _info ? Kernix::Ref<TaskInfo>(static_cast<TaskInfo*>(_info->_Clone())) : Kernix::Ref<TaskInfo>();
}

bool ReplicaTaskImpl::IsDoneLocked() const
{
   return _info->state == TaskInfo::State::success || _info->state == TaskInfo::State::error;
}

bool ReplicaTaskImpl::IsDone()
{
   Kernix::System::ScopedReadLock lock(*this);
   return IsDoneLocked();
}

std::chrono::steady_clock::time_point ReplicaTaskImpl::GetCompletionTime()
{
   Kernix::System::ScopedReadLock lock(*this);
   return _completionTime;
}

void ReplicaTaskImpl::Cancel()
{
   MoCallContext call;
   std::function<void()> handler;
   {
      Kernix::System::ScopedWriteLock lock(*this);
      if (IsDoneLocked()) {
         Kernix::Ref<Tav::Replica::Fault::InvalidState> fault(new Tav::Replica::Fault::InvalidState());
         fault->ThrowInternal();
      }
      if (!_info->cancelable) {
         Kernix::Ref<Zulat::Fault::NotSupported> fault(new Zulat::Fault::NotSupported());
         fault->ThrowInternal();
      }
      // A repeated Cancel finds the flag set and records nothing. The handler was swapped out by
      // the first call, so it is not called a second time either.
      if (!_info->canceled) {
         _info->canceled = true;
         RecordAssign(kInfo);
      }
      // Moved to a local so that it can run after this block: a handler that ends the task would
      // reach SetError, which needs the same write lock.
      handler.swap(_cancelHandler);
   }
   if (handler) {
      handler();
   }
}

void ReplicaTaskImpl::SetRunning()
{
   Kernix::System::ScopedWriteLock lock(*this);
   if (IsDoneLocked()) {
      return;
   }
   _info->state = TaskInfo::State::running;
   RecordAssign(kInfo);
}

void ReplicaTaskImpl::SetProgress(int32_t percent)
{
   Kernix::System::ScopedWriteLock lock(*this);
   // Progress only rises. After 40, a report of 40 or 30 is dropped and 41 is recorded; the first
   // report passes because nothing is set yet.
   if (_info->progress.IsSet() && _info->progress.GetValue() >= percent) {
      return;
   }
   _info->progress = percent;
   RecordAssign(kInfoProgress);
}

void ReplicaTaskImpl::SetResult(Zulat::Any* value)
{
   Kernix::System::ScopedWriteLock lock(*this);
   if (IsDoneLocked()) {
      return;
   }
   _info->result = value;
   CompleteLocked(TaskInfo::State::success);
}

void ReplicaTaskImpl::SetError(Zulat::MethodFault* fault)
{
   Kernix::System::ScopedWriteLock lock(*this);
   if (IsDoneLocked()) {
      return;
   }
   _info->error = fault;
   CompleteLocked(TaskInfo::State::error);
}

// Shared end of SetResult and SetError, which store the result or fault first, so that the single
// "info" change recorded here covers both it and the new state.
void ReplicaTaskImpl::CompleteLocked(TaskInfo::State state)
{
   _info->state = state;
   // A finished task can't be cancelled, so whatever the handler captured is let go now instead of
   // living through the retention time.
   _cancelHandler = nullptr;
   _completionTime = std::chrono::steady_clock::now();
   Kernix::Service::Log(TavLogger::MiscLog(), Logger::LEVEL_INFO, "Completing Replica::Task %1 with %2", _taskId,
                        StateName(state));
   RecordAssign(kInfo);
   if (_completionCallback) {
      std::function<void()> callback;
      // The member is emptied before the call, which keeps the callback to one run and frees its
      // captures at the end of this block.
      callback.swap(_completionCallback);
      callback();
   }
   if (Kernix::Ref<ReplicaTaskManager> manager = ReplicaTaskManager::Get()) {
      manager->OnTaskCompleted(this);
   }
}

void ReplicaTaskImpl::SetCancelHandler(std::function<void()> handler)
{
   Kernix::System::ScopedWriteLock lock(*this);
   if (IsDoneLocked()) {
      return;
   }
   // Cancel tests this flag before it looks for a handler, so supplying a handler is what turns
   // its NotSupported answer into a real cancel.
   _info->cancelable = true;
   _cancelHandler = std::move(handler);
}

void ReplicaTaskImpl::SetCompletionCallback(std::function<void()> callback)
{
   Kernix::System::ScopedWriteLock lock(*this);
   if (IsDoneLocked()) {
      return;
   }
   _completionCallback = std::move(callback);
}

} // namespace TavServer

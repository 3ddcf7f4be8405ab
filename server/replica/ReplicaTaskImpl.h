// ReplicaTaskImpl: the task managed object ("Tav.Replica.Task.<task id>")
// that every management method starting a long-running operation returns.
// Through it the client follows the operation's state (queued, running,
// success, error), its progress, its result or fault, and may cancel it.
//
// The long-running-operation framework drives it (LroTask): the operation's
// task is made when the operation is started (constructor, which also hands
// it to the task manager: registered on the managed-object endpoint and
// listed on the object it works on), SetRunning when it runs, SetProgress at
// each progress change, SetResult or SetError when it ends. The published
// property is "info" (assigned at every state change and at a recorded
// cancel request) and "info.progress" (when the progress rises).
//
// Cancel (API): fails with InvalidState when the task is done and with
// NotSupported when the operation is not cancellable; otherwise marks the
// task canceled, takes the cancel handler out and calls it after the task's
// lock is released. The task completes later through the operation
// (normally with error 101 "Task canceled by user.").
//
// Threads: safe for concurrent use. Every operation except GetInfo runs
// under the task's write lock, so each recorded change is published when it
// returns. The completion callback runs while the lock is held, then the
// task manager's completion step (lock order: task, then manager).
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "server/lro/LroTask.h"
#include "server/core/TavServerManagedObjectImpl.h"
#include "types/TavReplica.h"

namespace TavServer {

class ReplicaTaskImpl : public virtual Tav::Replica::Task, public TavServerManagedObjectImpl, public LroTask {
public:
   static constexpr const char* kMoIdPrefix = "Tav.Replica.Task.";

   // object, method (null or empty name: none) and extraInfo may be null.
   ReplicaTaskImpl(const std::string& taskId, Tav::Replica::TaskInfo::Operation operation, Zulat::MoRef* object,
                   const std::string& method, Zulat::Any* extraInfo);

   // ---- API ----
   // A copy of the info.
   void GetInfo(Kernix::Ref<Tav::Replica::TaskInfo>& result) override;
   void Cancel() override;
   Kernix::Ref<Zulat::MoRef> _GetRef() const override;

   // ---- LroTask ----
   Kernix::Ref<Zulat::MoRef> GetTaskRef() const override { return _GetRef(); }
   void SetRunning() override;
   void SetProgress(int32_t percent) override;
   void SetResult(Zulat::Any* value) override;
   void SetError(Zulat::MethodFault* fault) override;
   void SetCancelHandler(std::function<void()> handler) override;

   // Runs once when the task completes (unless the task is done already).
   void SetCompletionCallback(std::function<void()> callback);
   bool IsDone();
   const std::string& GetTaskId() const { return _taskId; }
   // Monotonic time of completion; REQUIRES: IsDone().
   std::chrono::steady_clock::time_point GetCompletionTime();

protected:
   ~ReplicaTaskImpl() override = default;

private:
   // REQUIRES: the write lock is held.
   bool IsDoneLocked() const;
   void CompleteLocked(Tav::Replica::TaskInfo::State state);

   const std::string _taskId;
   Kernix::Ref<Tav::Replica::TaskInfo> _info;
   std::function<void()> _cancelHandler;
   std::function<void()> _completionCallback;
   std::chrono::steady_clock::time_point _completionTime;
};

} // namespace TavServer

// LroTask: what a long-running operation needs of the task that a
// management client follows it through.
//
// The task managed object lives above this layer (server/replica,
// ReplicaTaskImpl); it installs the factory with SetLroTaskFactory while the
// program loads, and TavLro::CreateTask makes tasks through it. Without a
// factory CreateTask makes no task (the operation runs untracked).
//
// Threads: every operation is safe for concurrent use. The operation calls
// them with its own LRO lock held, so an implementation must not call back
// into the operation (the cancel handler is called without the task's lock,
// by the task's Cancel, never by these operations).
#pragma once

#include <functional>
#include <string>

#include "platform/kernix/Object.h"
#include "platform/zulat/MethodFault.h"
#include "platform/zulat/MoRef.h"
#include "platform/zulat/Type.h"
#include "types/TavReplica.h"

namespace TavServer {

class LroTask : public virtual Kernix::Object {
public:
   // The reference a method hands back to its client.
   virtual Kernix::Ref<Zulat::MoRef> GetTaskRef() const = 0;
   virtual void SetRunning() = 0;
   // Progress never goes down: a lower percent than the task shows changes
   // nothing.
   virtual void SetProgress(int32_t percent) = 0;
   // Complete the task (once; later calls change nothing).
   virtual void SetResult(Zulat::Any* value) = 0;
   virtual void SetError(Zulat::MethodFault* fault) = 0;
   // Marks the task cancelable and keeps handler, unless the task is done.
   virtual void SetCancelHandler(std::function<void()> handler) = 0;

protected:
   ~LroTask() override = default;
};

struct LroTaskSpec {
   std::string taskId; // the task's name; empty: a new UUID text
   Tav::Replica::TaskInfo::Operation operation = Tav::Replica::TaskInfo::Operation(0);
   Kernix::Ref<Zulat::MoRef> object;             // what the operation works on; may be null
   const Zulat::ManagedMethod* method = nullptr; // the API method that started it; may be null
   std::string methodName;                       // used when method is null; empty: none
   Kernix::Ref<Zulat::Any> extraInfo;            // may be null
};

using LroTaskFactory = std::function<Kernix::Ref<LroTask>(const LroTaskSpec&)>;

// Installs the factory (replacing any earlier one). Called while the
// program loads, before any operation exists.
void SetLroTaskFactory(LroTaskFactory factory);
// Null Ref when no factory is installed.
Kernix::Ref<LroTask> MakeLroTask(const LroTaskSpec& spec);

} // namespace TavServer

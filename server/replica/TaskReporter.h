// TaskReporter: a managed object that lists the tasks of the operations that
// work on it as its published property "recentTasks" (replicated virtual
// machines, the source-side manager, the transport service).
//
// The task manager fills and empties the set: it adds a task when the task
// is made for an object that is a TaskReporter (found by the object's
// managed-object id) and removes it when the task is cleaned up.
//
// Threads: AddTask and RemoveTask take the reporter's own write lock, so the
// change is published when they return; they are called with the task
// manager's lock held (lock order: the manager, then the reporter).
#pragma once

#include <string>
#include <vector>

#include "platform/kernix/Object.h"
#include "platform/zulat/MoRef.h"

namespace TavServer {

class TaskReporter : public virtual Kernix::Object {
public:
   virtual void AddTask(Zulat::MoRef* task) = 0;
   virtual void RemoveTask(Zulat::MoRef* task) = 0;

protected:
   ~TaskReporter() override = default;
};

} // namespace TavServer

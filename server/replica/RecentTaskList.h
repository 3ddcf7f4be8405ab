// RecentTaskList: the set of tasks behind a TaskReporter's published
// property "recentTasks", in the order they were added.
//
// Threads: not locked itself; it lives under its reporter's lock. Add and
// Remove record the change on the reporter's property provider, which
// publishes it when the reporter's write lock is released.
#pragma once

#include <vector>

#include "platform/kernix/Object.h"
#include "platform/zulat/MoRef.h"
#include "platform/zulat/PropertyProvider.h"

namespace TavServer {

class RecentTaskList {
public:
   // REQUIRES: the reporter's write lock is held.
   void Add(Zulat::MoRef* task, Zulat::PropertyProviderMixin& reporter);

   // Drops the task with task's id; a task not in the list is no change.
   // REQUIRES: the reporter's write lock is held.
   void Remove(Zulat::MoRef* task, Zulat::PropertyProviderMixin& reporter);

   // REQUIRES: the reporter's read lock is held.
   const std::vector<Kernix::Ref<Zulat::MoRef>>& Items() const { return _tasks; }

private:
   std::vector<Kernix::Ref<Zulat::MoRef>> _tasks;
};

} // namespace TavServer

/*
 * Pairs each change of the vector with the matching record on the reporter's provider. Tasks are
 * matched by id, not by reference.
 */
#include "server/replica/RecentTaskList.h"

#include <algorithm>

namespace TavServer {

void RecentTaskList::Add(Zulat::MoRef* task, Zulat::PropertyProviderMixin& reporter)
{
   _tasks.emplace_back(task);
   reporter.RecordAdd("recentTasks", task->GetId());
}

void RecentTaskList::Remove(Zulat::MoRef* task, Zulat::PropertyProviderMixin& reporter)
{
   auto it = std::find_if(_tasks.begin(), _tasks.end(),
                          [&](const Kernix::Ref<Zulat::MoRef>& t) { return t->GetId() == task->GetId(); });
   // Returning here keeps a removal from being recorded for a task that is not listed.
   if (it == _tasks.end())
      return;
   _tasks.erase(it);
   reporter.RecordRemove("recentTasks", task->GetId());
}

} // namespace TavServer

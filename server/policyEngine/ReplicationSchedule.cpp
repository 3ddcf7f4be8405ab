#include "server/policyEngine/ReplicationSchedule.h"

#include "platform/kernix/Exception.h"

namespace Tav::PolicyEngine {

ReplicationSchedule::ReplicationSchedule(std::vector<ScheduleEntry> entries, uint32_t t)
   : _entries(std::move(entries)),
     time(t)
{
   for (size_t i = 1; i < _entries.size(); ++i) {
      if (!(_entries[i - 1].time <= _entries[i].time)) {
         Kernix::Panic("Assert Failed: _entries[i - 1].time <= _entries[i].time @ %s:%d: values are %d and %d",
                       __FILE__, __LINE__, _entries[i - 1].time, _entries[i].time);
      }
   }
}

} // namespace Tav::PolicyEngine

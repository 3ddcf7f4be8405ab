#include "server/policyEngine/ReplicationPolicyEngineNaiveImpl.h"

#include <algorithm>

namespace Tav::PolicyEngine {

Kernix::Ref<ReplicationSchedule>
ReplicationPolicyEngineNaiveImpl::ComputeSchedule(uint32_t now, const std::vector<GroupSchedulingState>& groups)
{
   std::vector<ScheduleEntry> entries;
   for (const GroupSchedulingState& g : groups) {
      if (g.inProgress) {
         continue;
      }
      // The latest start at which the replica still ends when the RPO runs out.
      int32_t start = static_cast<int32_t>(static_cast<uint32_t>(g.rpo) + static_cast<uint32_t>(g.lastStart) -
                                           static_cast<uint32_t>(g.estimatedDuration));
      if (static_cast<int64_t>(start) <= static_cast<int64_t>(now)) {
         start = static_cast<int32_t>(now);
         _log->Log(Kernix::Service::Logger::LEVEL_WARNING,
                   "ReplicationPolicyEngineNaiveImpl: Group %1 might miss its RPO!", g.groupId);
      }
      entries.push_back({start, g.groupId});
   }
   std::sort(entries.begin(), entries.end(),
             [](const ScheduleEntry& a, const ScheduleEntry& b) { return a.time < b.time; });
   return Kernix::Ref<ReplicationSchedule>(new ReplicationSchedule(std::move(entries), now));
}

} // namespace Tav::PolicyEngine

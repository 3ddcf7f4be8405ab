#include "server/policyEngine/ReplicationPolicyEngineGAImpl.h"

#include <algorithm>

namespace Tav::PolicyEngine {

ReplicationPolicyEngineGAImpl::ReplicationPolicyEngineGAImpl(Kernix::Ref<Kernix::Service::Logger> log,
                                                             double maxBandwidth)
   : ReplicationPolicyEngine(log, maxBandwidth),
     _runner(new GARunner(log))
{}

int32_t ReplicationPolicyEngineGAImpl::Horizon(const std::vector<GroupSchedulingState>& groups)
{
   int32_t horizon = 60;
   for (const GroupSchedulingState& g : groups) {
      horizon = std::max(horizon, 2 * (g.rpo + g.estimatedDuration));
   }
   return horizon;
}

Kernix::Ref<ReplicationSchedule>
ReplicationPolicyEngineGAImpl::ComputeSchedule(uint32_t now, const std::vector<GroupSchedulingState>& groups)
{
   std::vector<GroupSchedulingState> copy = groups;
   for (GroupSchedulingState& g : copy) {
      g.estimatedBandwidth = std::min(g.estimatedBandwidth, _maxBandwidth);
   }
   return _runner->Run(copy, now, static_cast<uint32_t>(Horizon(groups)), _maxBandwidth);
}

} // namespace Tav::PolicyEngine

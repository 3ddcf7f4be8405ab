#include "server/policyEngine/ReplicationPolicyEngineHybridImpl.h"

#include "server/policyEngine/ReplicationPolicyEngineGAImpl.h"
#include "server/policyEngine/ReplicationPolicyEngineNaiveImpl.h"

namespace Tav::PolicyEngine {

ReplicationPolicyEngineHybridImpl::ReplicationPolicyEngineHybridImpl(Kernix::Ref<Kernix::Service::Logger> log,
                                                                     double maxBandwidth)
   : ReplicationPolicyEngine(log, maxBandwidth),
     _naive(new ReplicationPolicyEngineNaiveImpl(log, maxBandwidth)),
     _genetic(new ReplicationPolicyEngineGAImpl(log, maxBandwidth))
{}

Kernix::Ref<ReplicationSchedule>
ReplicationPolicyEngineHybridImpl::ComputeSchedule(uint32_t now, const std::vector<GroupSchedulingState>& groups)
{
   if (UsesGenetic(groups.size())) {
      return _genetic->ComputeSchedule(now, groups);
   }
   return _naive->ComputeSchedule(now, groups);
}

} // namespace Tav::PolicyEngine

// The genetic engine: hands the groups to the genetic scheduling algorithm,
// which keeps the peak bandwidth of overlapping replicas low while meeting
// the RPOs.
#pragma once

#include "server/policyEngine/GARunner.h"
#include "server/policyEngine/ReplicationPolicyEngine.h"

namespace Tav::PolicyEngine {

class ReplicationPolicyEngineGAImpl : public ReplicationPolicyEngine {
public:
   ReplicationPolicyEngineGAImpl(Kernix::Ref<Kernix::Service::Logger> log, double maxBandwidth);
   Kernix::Ref<ReplicationSchedule> ComputeSchedule(uint32_t now,
                                                    const std::vector<GroupSchedulingState>& groups) override;

   // The planning horizon of a computation: the largest of 60 and, over every
   // group, 2 x (RPO + estimated duration).
   static int32_t Horizon(const std::vector<GroupSchedulingState>& groups);

private:
   Kernix::Ref<GARunner> _runner;
};

} // namespace Tav::PolicyEngine

// The hybrid engine: the genetic engine for 2 to 49 groups, where its search
// pays off in seconds, and the naive one otherwise.
#pragma once

#include "server/policyEngine/ReplicationPolicyEngine.h"

namespace Tav::PolicyEngine {

class ReplicationPolicyEngineHybridImpl : public ReplicationPolicyEngine {
public:
   ReplicationPolicyEngineHybridImpl(Kernix::Ref<Kernix::Service::Logger> log, double maxBandwidth);
   Kernix::Ref<ReplicationSchedule> ComputeSchedule(uint32_t now,
                                                    const std::vector<GroupSchedulingState>& groups) override;

   // Whether a list of n groups goes to the genetic engine.
   static bool UsesGenetic(size_t n) { return n >= 2 && n <= 49; }

private:
   Kernix::Ref<ReplicationPolicyEngine> _naive;
   Kernix::Ref<ReplicationPolicyEngine> _genetic;
};

} // namespace Tav::PolicyEngine

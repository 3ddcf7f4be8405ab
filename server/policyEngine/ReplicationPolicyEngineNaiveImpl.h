// The naive engine: every idle group starts as late as its RPO allows, and
// at once when that moment has passed.
#pragma once

#include "server/policyEngine/ReplicationPolicyEngine.h"

namespace Tav::PolicyEngine {

class ReplicationPolicyEngineNaiveImpl : public ReplicationPolicyEngine {
public:
   using ReplicationPolicyEngine::ReplicationPolicyEngine;
   Kernix::Ref<ReplicationSchedule> ComputeSchedule(uint32_t now,
                                                    const std::vector<GroupSchedulingState>& groups) override;
};

} // namespace Tav::PolicyEngine

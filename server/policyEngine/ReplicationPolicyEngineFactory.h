// The scheduling algorithms by number and name, and the creation of their
// engines.
#pragma once

#include "server/policyEngine/ReplicationPolicyEngine.h"

#include <cstdint>
#include <string>

namespace Tav::PolicyEngine {

enum SchedulerAlgorithm : uint32_t {
   SCHEDULER_ALGORITHM_UNKNOWN = 0,
   SCHEDULER_ALGORITHM_NAIVE = 1,
   SCHEDULER_ALGORITHM_GENETIC = 2,
   SCHEDULER_ALGORITHM_HYBRID = 3,
};

// REQUIRES: algorithm is 1, 2 or 3; any other number ends the process.
Kernix::Ref<ReplicationPolicyEngine>
CreateReplicationPolicyEngine(uint32_t algorithm, Kernix::Ref<Kernix::Service::Logger> log, double maxBandwidth);

// "naive", "genetic", "hybrid"; "unknown" for any other number.
std::string AlgorithmToString(uint32_t algorithm);
// Exact, case-sensitive; 0 for any other name.
uint32_t AlgorithmFromString(const std::string& name);

} // namespace Tav::PolicyEngine

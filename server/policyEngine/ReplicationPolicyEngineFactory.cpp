#include "server/policyEngine/ReplicationPolicyEngineFactory.h"

#include "platform/kernix/Exception.h"
#include "server/policyEngine/ReplicationPolicyEngineGAImpl.h"
#include "server/policyEngine/ReplicationPolicyEngineHybridImpl.h"
#include "server/policyEngine/ReplicationPolicyEngineNaiveImpl.h"

namespace Tav::PolicyEngine {

Kernix::Ref<ReplicationPolicyEngine>
CreateReplicationPolicyEngine(uint32_t algorithm, Kernix::Ref<Kernix::Service::Logger> log, double maxBandwidth)
{
   switch (algorithm) {
      case SCHEDULER_ALGORITHM_NAIVE:
         return Kernix::Ref<ReplicationPolicyEngine>(new ReplicationPolicyEngineNaiveImpl(log, maxBandwidth));
      case SCHEDULER_ALGORITHM_GENETIC:
         return Kernix::Ref<ReplicationPolicyEngine>(new ReplicationPolicyEngineGAImpl(log, maxBandwidth));
      case SCHEDULER_ALGORITHM_HYBRID:
         return Kernix::Ref<ReplicationPolicyEngine>(new ReplicationPolicyEngineHybridImpl(log, maxBandwidth));
      default: Kernix::Panic("NOT_IMPLEMENTED %s:%d \n", "policyEngine/ReplicationPolicyEngineFactory", __LINE__);
   }
}

std::string AlgorithmToString(uint32_t algorithm)
{
   switch (algorithm) {
      case SCHEDULER_ALGORITHM_NAIVE: return "naive";
      case SCHEDULER_ALGORITHM_GENETIC: return "genetic";
      case SCHEDULER_ALGORITHM_HYBRID: return "hybrid";
      default: return "unknown";
   }
}

uint32_t AlgorithmFromString(const std::string& name)
{
   if (name == "naive") {
      return SCHEDULER_ALGORITHM_NAIVE;
   }
   if (name == "genetic") {
      return SCHEDULER_ALGORITHM_GENETIC;
   }
   if (name == "hybrid") {
      return SCHEDULER_ALGORITHM_HYBRID;
   }
   return SCHEDULER_ALGORITHM_UNKNOWN;
}

} // namespace Tav::PolicyEngine

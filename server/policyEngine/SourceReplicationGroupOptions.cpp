#include "server/policyEngine/SourceReplicationGroupOptions.h"

#include "server/config/TavConfigManager.h"
#include "platform/kernix/Stress.h"
#include "shared/StressRegisterer.h"

namespace Tav::PolicyEngine::SourceReplicationGroupOptions {

Kernix::Ref<Kernix::StressOption> crashPeAfterInitiatingFullSync;
Kernix::Ref<Kernix::StressOption> crashPeAfterInitiatingDeltaSync;
int replicaHeartbeatSec = 120;
int replicaHeartbeatThresholdSec = 300;

} // namespace Tav::PolicyEngine::SourceReplicationGroupOptions

namespace {

using namespace Tav::PolicyEngine::SourceReplicationGroupOptions;

const bool sRegistered = [] {
   TavConfigManager* config = TavConfigManager::GetInstance();
   StressRegisterer* stress = GetStressRegisterer();
   crashPeAfterInitiatingFullSync =
      stress->NewOption("crash.peAfterInitiatingFullSync", 0, 1000000, 0, 0, "Crash after initiating full sync.");
   crashPeAfterInitiatingDeltaSync =
      stress->NewOption("crash.peAfterInitiatingDeltaSync", 0, 1000000, 0, 0, "Crash after initiating delta sync.");
   TavConfigManager::RegisterOption(
      config, &replicaHeartbeatSec, "replicaHeartbeatSec", "Source Replication Group",
      "The period between each heartbeat check for the source replication group. Set to zero to disable heartbeat.",
      false, "int");
   TavConfigManager::RegisterOption(config, &replicaHeartbeatThresholdSec, "replicaHeartbeatThresholdSec",
                                    "Source Replication Group",
                                    "Threshold for heartbeat checks on source replication groups. Groups configured "
                                    "with RPO less than the threshold will have the heartbeat disabled.",
                                    false, "int");
   return true;
}();

} // namespace

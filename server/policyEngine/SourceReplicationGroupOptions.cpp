#include "server/policyEngine/SourceReplicationGroupOptions.h"

#include "server/config/TavOptionTable.h"

namespace Tav::PolicyEngine::SourceReplicationGroupOptions {

TavFaultPoint crashPeAfterInitiatingFullSync;
TavFaultPoint crashPeAfterInitiatingDeltaSync;
int replicaHeartbeatSec = 120;
int replicaHeartbeatThresholdSec = 300;

} // namespace Tav::PolicyEngine::SourceReplicationGroupOptions

namespace {

using namespace Tav::PolicyEngine::SourceReplicationGroupOptions;
using namespace TavOptionTable;

const Row kTable[] = {
   Fault(&crashPeAfterInitiatingFullSync, "crash.peAfterInitiatingFullSync", "Crash after initiating full sync."),
   Fault(&crashPeAfterInitiatingDeltaSync, "crash.peAfterInitiatingDeltaSync", "Crash after initiating delta sync."),
   Boot(&replicaHeartbeatSec, "replicaHeartbeatSec", "int",
        "The period between each heartbeat check for the source replication group. Set to zero to disable heartbeat."),
   Boot(&replicaHeartbeatThresholdSec, "replicaHeartbeatThresholdSec", "int",
        "Threshold for heartbeat checks on source replication groups. Groups configured with RPO less than the "
        "threshold will have the heartbeat disabled."),
};

const bool sRegistered = Register("Source Replication Group", kTable);

} // namespace

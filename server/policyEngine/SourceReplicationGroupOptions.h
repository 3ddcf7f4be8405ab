// Options and fault-injection points of SourceReplicationGroup, registered with the
// option registry and the fault-injection registry while the program loads.
//
// Every variable holds its default until main loads the configuration.
// All options here are boot-scoped: code reads the variables directly, and a
// change takes effect at the next start.
// A point is consulted with Kernix::GetRandomStressOptionHit(point).
#pragma once

#include "server/config/TavFaultPoint.h"

namespace Tav::PolicyEngine::SourceReplicationGroupOptions {

extern TavFaultPoint crashPeAfterInitiatingFullSync;  // crash.peAfterInitiatingFullSync
extern TavFaultPoint crashPeAfterInitiatingDeltaSync; // crash.peAfterInitiatingDeltaSync
extern int replicaHeartbeatSec;
extern int replicaHeartbeatThresholdSec;

} // namespace Tav::PolicyEngine::SourceReplicationGroupOptions

// Fault-injection points of ReplicaGroupSpec, registered with the fault-injection
// registry while the program loads.
//
// A point is consulted with Kernix::GetRandomStressOptionHit(point).
#pragma once

#include "server/config/TavFaultPoint.h"

namespace TavServer::ReplicaGroupSpecOptions {

extern TavFaultPoint crashGroupAdd;                 // crash.groupAdd
extern TavFaultPoint crashBeforeGroupDbUnlink;      // crash.beforeGroupDbUnlink
extern TavFaultPoint crashBeforeGroupMappingRemove; // crash.beforeGroupMappingRemove

} // namespace TavServer::ReplicaGroupSpecOptions

// Fault-injection points of ReplicaGroupSpec, registered with the fault-injection
// registry while the program loads.
//
// A point is consulted with Kernix::GetRandomStressOptionHit(point).
#pragma once

#include "server/config/TavFaultPoint.h"

namespace TavServer::ReplicaGroupSpecOptions {

extern TavFaultPoint crashGroupAdd; // crash.groupAdd

} // namespace TavServer::ReplicaGroupSpecOptions

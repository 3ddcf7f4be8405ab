// Fault-injection points of ReplicaVirtualMachineImpl, registered with the fault-injection
// registry while the program loads.
//
// A point is consulted with Kernix::GetRandomStressOptionHit(point).
#pragma once

#include "server/config/TavFaultPoint.h"

namespace TavServer::ReplicaVirtualMachineImplOptions {

extern TavFaultPoint crashDuringVmImplRemove; // crash.duringVmImplRemove

} // namespace TavServer::ReplicaVirtualMachineImplOptions

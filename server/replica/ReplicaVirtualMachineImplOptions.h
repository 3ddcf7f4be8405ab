// Fault-injection points of ReplicaVirtualMachineImpl, registered with the fault-injection
// registry while the program loads.
//
// A point is consulted with Kernix::GetRandomStressOptionHit(point).
#pragma once

#include "platform/kernix/Object.h"

namespace Kernix {
class StressOption;
}

namespace TavServer::ReplicaVirtualMachineImplOptions {

extern Kernix::Ref<Kernix::StressOption> crashDuringVmImplRemove; // crash.duringVmImplRemove

} // namespace TavServer::ReplicaVirtualMachineImplOptions

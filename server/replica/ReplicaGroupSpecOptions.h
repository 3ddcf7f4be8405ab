// Fault-injection points of ReplicaGroupSpec, registered with the fault-injection
// registry while the program loads.
//
// A point is consulted with Kernix::GetRandomStressOptionHit(point).
#pragma once

#include "platform/kernix/Object.h"

namespace Kernix {
class StressOption;
}

namespace TavServer::ReplicaGroupSpecOptions {

extern Kernix::Ref<Kernix::StressOption> crashGroupAdd; // crash.groupAdd

} // namespace TavServer::ReplicaGroupSpecOptions

// Fault-injection points of LocalDisk, registered with the fault-injection
// registry while the program loads.
//
// A point is consulted with Kernix::GetRandomStressOptionHit(point).
#pragma once

#include "platform/kernix/Object.h"

namespace Kernix {
class StressOption;
}

namespace TavServer::LocalDiskOptions {

extern Kernix::Ref<Kernix::StressOption> delayOltWrites; // delay.oltWrites

} // namespace TavServer::LocalDiskOptions

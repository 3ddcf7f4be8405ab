// Fault-injection points of PromoteImageLro, registered with the fault-injection
// registry while the program loads.
//
// A point is consulted with Kernix::GetRandomStressOptionHit(point).
#pragma once

#include "server/config/TavFaultPoint.h"

namespace TavServer::PromoteImageLroOptions {

extern TavFaultPoint crashAfterDiskPromote; // crash.afterDiskPromote

} // namespace TavServer::PromoteImageLroOptions

// Fault-injection points of LocalDisk, registered with the fault-injection
// registry while the program loads.
//
// A point is consulted with Kernix::GetRandomStressOptionHit(point).
#pragma once

#include "server/config/TavFaultPoint.h"

namespace TavServer::LocalDiskOptions {

extern TavFaultPoint delayOltWrites; // delay.oltWrites

} // namespace TavServer::LocalDiskOptions

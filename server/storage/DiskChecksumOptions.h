// Fault-injection points of DiskChecksum, registered with the fault-injection
// registry while the program loads.
//
// A point is consulted with Kernix::GetRandomStressOptionHit(point).
#pragma once

#include "server/config/TavFaultPoint.h"

namespace TavServer::DiskChecksumOptions {

extern TavFaultPoint stressChecksumFailRead; // stress.checksumFailRead

} // namespace TavServer::DiskChecksumOptions

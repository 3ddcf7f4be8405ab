// Fault-injection points of LocalFile, registered with the fault-injection
// registry while the program loads.
//
// A point is consulted with Kernix::GetRandomStressOptionHit(point).
#pragma once

#include "server/config/TavFaultPoint.h"

namespace TavServer::LocalFileOptions {

extern TavFaultPoint errorsFailNepIOs; // errors.failNepIOs

} // namespace TavServer::LocalFileOptions

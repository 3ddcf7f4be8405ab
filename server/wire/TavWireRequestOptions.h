// Fault-injection points of TavWireRequest, registered with the fault-injection
// registry while the program loads.
//
// A point is consulted with Kernix::GetRandomStressOptionHit(point).
#pragma once

#include "server/config/TavFaultPoint.h"

namespace TavServer::TavWireRequestOptions {

extern TavFaultPoint errorsRequestChecksum;             // errors.requestChecksum
extern TavFaultPoint stressCommandPreprocessingDelayMs; // stress.commandPreprocessingDelayMs

} // namespace TavServer::TavWireRequestOptions

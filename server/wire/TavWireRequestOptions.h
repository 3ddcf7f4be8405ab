// Fault-injection points of TavWireRequest, registered with the fault-injection
// registry while the program loads.
//
// A point is consulted with Kernix::GetRandomStressOptionHit(point).
#pragma once

#include "platform/kernix/Object.h"

namespace Kernix {
class StressOption;
}

namespace TavServer::TavWireRequestOptions {

extern Kernix::Ref<Kernix::StressOption> errorsRequestChecksum;             // errors.requestChecksum
extern Kernix::Ref<Kernix::StressOption> stressCommandPreprocessingDelayMs; // stress.commandPreprocessingDelayMs

} // namespace TavServer::TavWireRequestOptions

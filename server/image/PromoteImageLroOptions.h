// Fault-injection points of PromoteImageLro, registered with the fault-injection
// registry while the program loads.
//
// A point is consulted with Kernix::GetRandomStressOptionHit(point).
#pragma once

#include "platform/kernix/Object.h"

namespace Kernix {
class StressOption;
}

namespace TavServer::PromoteImageLroOptions {

extern Kernix::Ref<Kernix::StressOption> crashAfterDiskPromote; // crash.afterDiskPromote

} // namespace TavServer::PromoteImageLroOptions

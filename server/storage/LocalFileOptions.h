// Fault-injection points of LocalFile, registered with the fault-injection
// registry while the program loads.
//
// A point is consulted with Kernix::GetRandomStressOptionHit(point).
#pragma once

#include "platform/kernix/Object.h"

namespace Kernix {
class StressOption;
}

namespace TavServer::LocalFileOptions {

extern Kernix::Ref<Kernix::StressOption> errorsFailNepIOs; // errors.failNepIOs

} // namespace TavServer::LocalFileOptions

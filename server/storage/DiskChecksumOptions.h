// Fault-injection points of DiskChecksum, registered with the fault-injection
// registry while the program loads.
//
// A point is consulted with Kernix::GetRandomStressOptionHit(point).
#pragma once

#include "platform/kernix/Object.h"

namespace Kernix {
class StressOption;
}

namespace TavServer::DiskChecksumOptions {

extern Kernix::Ref<Kernix::StressOption> stressChecksumFailRead; // stress.checksumFailRead

} // namespace TavServer::DiskChecksumOptions

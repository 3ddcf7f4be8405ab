// Fault-injection points of ConfigFile, registered with the fault-injection
// registry while the program loads.
//
// A point is consulted with Kernix::GetRandomStressOptionHit(point).
#pragma once

#include "platform/kernix/Object.h"

namespace Kernix {
class StressOption;
}

namespace TavServer::ConfigFileOptions {

extern Kernix::Ref<Kernix::StressOption> errorsFileCompleteDbUpdate; // errors.fileCompleteDbUpdate

} // namespace TavServer::ConfigFileOptions

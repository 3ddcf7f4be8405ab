// Options and fault-injection points of GroupClientHandler, registered with the
// option registry and the fault-injection registry while the program loads.
//
// Every variable holds its default until main loads the configuration.
// Boot-scope options are read directly; the runtime-scope ones only through
// their TavConfigOpts accessor, which copies the value under the registry's
// lock, so that a change made by the server manager is seen at the next read.
// A point is consulted with Kernix::GetRandomStressOptionHit(point).
#pragma once

#include "platform/kernix/Object.h"
#include "server/config/TavConfigManager.h"

namespace Kernix {
class StressOption;
}

namespace TavServer::GroupClientHandlerOptions {

extern Kernix::Ref<Kernix::StressOption> errorsSessionID;                   // errors.sessionID
extern Kernix::Ref<Kernix::StressOption> errorsFailActivateGroup;           // errors.failActivateGroup
extern Kernix::Ref<Kernix::StressOption> otherLastCompletedStalenessUnset;  // other.lastCompletedStalenessUnset
extern Kernix::Ref<Kernix::StressOption> otherLastCompletedStalenessHigher; // other.lastCompletedStalenessHigher
extern Kernix::Ref<Kernix::StressOption> otherCurrentStalenessUnset;        // other.currentStalenessUnset
extern Kernix::Ref<Kernix::StressOption> otherCurrentStalenessHigher;       // other.currentStalenessHigher
extern int maxUnrecoverableErrors;
extern int maxIndependentInstances;
extern int maxPartialInstancesOnStart; // runtime: read through TavConfigOpts::maxPartialInstancesOnStart
extern int maxInstancesOnStart;        // runtime: read through TavConfigOpts::maxInstancesOnStart

} // namespace TavServer::GroupClientHandlerOptions

namespace TavConfigOpts {
extern const TavConfigManager::RuntimeAccessor<int> maxPartialInstancesOnStart;
extern const TavConfigManager::RuntimeAccessor<int> maxInstancesOnStart;
} // namespace TavConfigOpts

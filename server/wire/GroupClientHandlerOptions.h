// Options and fault-injection points of GroupClientHandler, registered with the
// option registry and the fault-injection registry while the program loads.
//
// Every variable holds its default until main loads the configuration.
// Boot-scope options are read directly; the runtime-scope ones only through
// their TavConfigOpts accessor, which copies the value under the registry's
// lock, so that a change made by the server manager is seen at the next read.
// A point is consulted with Kernix::GetRandomStressOptionHit(point).
#pragma once

#include "server/config/TavFaultPoint.h"
#include "server/config/TavConfigManager.h"

namespace TavServer::GroupClientHandlerOptions {

extern TavFaultPoint errorsSessionID;                   // errors.sessionID
extern TavFaultPoint errorsFailActivateGroup;           // errors.failActivateGroup
extern TavFaultPoint otherLastCompletedStalenessUnset;  // other.lastCompletedStalenessUnset
extern TavFaultPoint otherLastCompletedStalenessHigher; // other.lastCompletedStalenessHigher
extern TavFaultPoint otherCurrentStalenessUnset;        // other.currentStalenessUnset
extern TavFaultPoint otherCurrentStalenessHigher;       // other.currentStalenessHigher
extern int maxUnrecoverableErrors;
extern int maxIndependentInstances;
extern int maxPartialInstancesOnStart; // runtime: read through TavConfigOpts::maxPartialInstancesOnStart
extern int maxInstancesOnStart;        // runtime: read through TavConfigOpts::maxInstancesOnStart

} // namespace TavServer::GroupClientHandlerOptions

namespace TavConfigOpts {
inline constexpr TavConfigManager::RuntimeAccessor<int> maxPartialInstancesOnStart{
   &TavServer::GroupClientHandlerOptions::maxPartialInstancesOnStart};
inline constexpr TavConfigManager::RuntimeAccessor<int> maxInstancesOnStart{
   &TavServer::GroupClientHandlerOptions::maxInstancesOnStart};
} // namespace TavConfigOpts

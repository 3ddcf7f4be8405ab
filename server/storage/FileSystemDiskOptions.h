// Options and fault-injection points of FileSystemDisk, registered with the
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

namespace TavServer::FileSystemDiskOptions {

extern TavFaultPoint stressDelayConsolidation;   // stress.delayConsolidation
extern TavFaultPoint errorsFakeInvalidHierarchy; // errors.fakeInvalidHierarchy
extern bool useQMirrorCombine;                   // runtime: read through TavConfigOpts::useQMirrorCombine

} // namespace TavServer::FileSystemDiskOptions

namespace TavConfigOpts {
inline constexpr TavConfigManager::RuntimeAccessor<bool> useQMirrorCombine{
   &TavServer::FileSystemDiskOptions::useQMirrorCombine};
} // namespace TavConfigOpts

// Options and fault-injection points of AsyncCombine, registered with the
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

namespace TavServer::AsyncCombineOptions {

extern unsigned int copyBitmapTimeoutSec;           // runtime: read through TavConfigOpts::copyBitmapTimeoutSec
extern unsigned int missingBitmapLogIntervalSec;    // runtime: read through TavConfigOpts::missingBitmapLogIntervalSec
extern TavFaultPoint errorsFailFDSMakeDev;          // errors.FailFDSMakeDev
extern TavFaultPoint errorsFailInstallMirrorDriver; // errors.FailInstallMirrorDriver
extern TavFaultPoint errorsFailStartCombine;        // errors.FailStartCombine
extern TavFaultPoint errorsFailGetAllocatedChunks;  // errors.FailGetAllocatedChunks
extern TavFaultPoint errorsFailSendRegionBitmap;    // errors.FailSendRegionBitmap

} // namespace TavServer::AsyncCombineOptions

namespace TavConfigOpts {
inline constexpr TavConfigManager::RuntimeAccessor<unsigned int> copyBitmapTimeoutSec{
   &TavServer::AsyncCombineOptions::copyBitmapTimeoutSec};
inline constexpr TavConfigManager::RuntimeAccessor<unsigned int> missingBitmapLogIntervalSec{
   &TavServer::AsyncCombineOptions::missingBitmapLogIntervalSec};
} // namespace TavConfigOpts

// Options and fault-injection points of AsyncCombine, registered with the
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

namespace TavServer::AsyncCombineOptions {

extern unsigned int copyBitmapTimeoutSec;        // runtime: read through TavConfigOpts::copyBitmapTimeoutSec
extern unsigned int missingBitmapLogIntervalSec; // runtime: read through TavConfigOpts::missingBitmapLogIntervalSec
extern Kernix::Ref<Kernix::StressOption> errorsFailFDSMakeDev;          // errors.FailFDSMakeDev
extern Kernix::Ref<Kernix::StressOption> errorsFailInstallMirrorDriver; // errors.FailInstallMirrorDriver
extern Kernix::Ref<Kernix::StressOption> errorsFailStartCombine;        // errors.FailStartCombine
extern Kernix::Ref<Kernix::StressOption> errorsFailGetAllocatedChunks;  // errors.FailGetAllocatedChunks
extern Kernix::Ref<Kernix::StressOption> errorsFailSendRegionBitmap;    // errors.FailSendRegionBitmap

} // namespace TavServer::AsyncCombineOptions

namespace TavConfigOpts {
extern const TavConfigManager::RuntimeAccessor<unsigned int> copyBitmapTimeoutSec;
extern const TavConfigManager::RuntimeAccessor<unsigned int> missingBitmapLogIntervalSec;
} // namespace TavConfigOpts

// Options and fault-injection points of DbGroupState, registered with the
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

namespace TavServer::DbGroupStateOptions {

extern int dirCreateRetryCount;            // runtime: read through TavConfigOpts::dirCreateRetryCount
extern long dirCreateRetrySleepUs;         // runtime: read through TavConfigOpts::dirCreateRetrySleepUs
extern int dirCreateBackoffRate;           // runtime: read through TavConfigOpts::dirCreateBackoffRate
extern int fileOpRetryCount;               // runtime: read through TavConfigOpts::fileOpRetryCount
extern long fileOpRetrySleepUs;            // runtime: read through TavConfigOpts::fileOpRetrySleepUs
extern int fileOpBackoffRate;              // runtime: read through TavConfigOpts::fileOpBackoffRate
extern long serviceIdMappingLogThrottleUs; // runtime: read through TavConfigOpts::serviceIdMappingLogThrottleUs
extern unsigned int backupNumRetries;
extern unsigned int backupRetrySleepTimeUs;
extern Kernix::Ref<Kernix::StressOption> errorsGetAllDisksForGroup; // errors.getAllDisksForGroup
extern Kernix::Ref<Kernix::StressOption> errorsGetCTIInProgress;    // errors.getCTIInProgress
extern Kernix::Ref<Kernix::StressOption> errorsGetCTIOpGroupKey;    // errors.getCTIOpGroupKey

} // namespace TavServer::DbGroupStateOptions

namespace TavConfigOpts {
extern const TavConfigManager::RuntimeAccessor<int> dirCreateRetryCount;
extern const TavConfigManager::RuntimeAccessor<long> dirCreateRetrySleepUs;
extern const TavConfigManager::RuntimeAccessor<int> dirCreateBackoffRate;
extern const TavConfigManager::RuntimeAccessor<int> fileOpRetryCount;
extern const TavConfigManager::RuntimeAccessor<long> fileOpRetrySleepUs;
extern const TavConfigManager::RuntimeAccessor<int> fileOpBackoffRate;
extern const TavConfigManager::RuntimeAccessor<long> serviceIdMappingLogThrottleUs;
} // namespace TavConfigOpts

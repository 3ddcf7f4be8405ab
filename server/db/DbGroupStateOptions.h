// Options and fault-injection points of DbGroupState, registered with the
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
extern TavFaultPoint errorsGetAllDisksForGroup; // errors.getAllDisksForGroup
extern TavFaultPoint errorsGetCTIInProgress;    // errors.getCTIInProgress
extern TavFaultPoint errorsGetCTIOpGroupKey;    // errors.getCTIOpGroupKey

} // namespace TavServer::DbGroupStateOptions

namespace TavConfigOpts {
inline constexpr TavConfigManager::RuntimeAccessor<int> dirCreateRetryCount{
   &TavServer::DbGroupStateOptions::dirCreateRetryCount};
inline constexpr TavConfigManager::RuntimeAccessor<long> dirCreateRetrySleepUs{
   &TavServer::DbGroupStateOptions::dirCreateRetrySleepUs};
inline constexpr TavConfigManager::RuntimeAccessor<int> dirCreateBackoffRate{
   &TavServer::DbGroupStateOptions::dirCreateBackoffRate};
inline constexpr TavConfigManager::RuntimeAccessor<int> fileOpRetryCount{
   &TavServer::DbGroupStateOptions::fileOpRetryCount};
inline constexpr TavConfigManager::RuntimeAccessor<long> fileOpRetrySleepUs{
   &TavServer::DbGroupStateOptions::fileOpRetrySleepUs};
inline constexpr TavConfigManager::RuntimeAccessor<int> fileOpBackoffRate{
   &TavServer::DbGroupStateOptions::fileOpBackoffRate};
inline constexpr TavConfigManager::RuntimeAccessor<long> serviceIdMappingLogThrottleUs{
   &TavServer::DbGroupStateOptions::serviceIdMappingLogThrottleUs};
} // namespace TavConfigOpts

// Options of CleanupIndex, registered with the option registry while the program
// loads.
//
// Every variable holds its default until main loads the configuration.
// Boot-scope options are read directly; the runtime-scope ones only through
// their TavConfigOpts accessor, which copies the value under the registry's
// lock, so that a change made by the server manager is seen at the next read.
#pragma once

#include "server/config/TavConfigManager.h"

namespace TavServer::CleanupIndexOptions {

extern long cleanupIndexRetrySleepUs;    // runtime: read through TavConfigOpts::cleanupIndexRetrySleepUs
extern int cleanupIndexCloseRetryCount;  // runtime: read through TavConfigOpts::cleanupIndexCloseRetryCount
extern int cleanupIndexRetryBackoffRate; // runtime: read through TavConfigOpts::cleanupIndexRetryBackoffRate

} // namespace TavServer::CleanupIndexOptions

namespace TavConfigOpts {
inline constexpr TavConfigManager::RuntimeAccessor<long> cleanupIndexRetrySleepUs{
   &TavServer::CleanupIndexOptions::cleanupIndexRetrySleepUs};
inline constexpr TavConfigManager::RuntimeAccessor<int> cleanupIndexCloseRetryCount{
   &TavServer::CleanupIndexOptions::cleanupIndexCloseRetryCount};
inline constexpr TavConfigManager::RuntimeAccessor<int> cleanupIndexRetryBackoffRate{
   &TavServer::CleanupIndexOptions::cleanupIndexRetryBackoffRate};
} // namespace TavConfigOpts

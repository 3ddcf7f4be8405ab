#include "server/db/CleanupIndexOptions.h"

#include "server/config/TavConfigManager.h"

namespace TavServer::CleanupIndexOptions {

long cleanupIndexRetrySleepUs = 200000L;
int cleanupIndexCloseRetryCount = 10;
int cleanupIndexRetryBackoffRate = 20;

} // namespace TavServer::CleanupIndexOptions

namespace TavConfigOpts {
const TavConfigManager::RuntimeAccessor<long> cleanupIndexRetrySleepUs{
   &TavServer::CleanupIndexOptions::cleanupIndexRetrySleepUs};
const TavConfigManager::RuntimeAccessor<int> cleanupIndexCloseRetryCount{
   &TavServer::CleanupIndexOptions::cleanupIndexCloseRetryCount};
const TavConfigManager::RuntimeAccessor<int> cleanupIndexRetryBackoffRate{
   &TavServer::CleanupIndexOptions::cleanupIndexRetryBackoffRate};
} // namespace TavConfigOpts

namespace {

using namespace TavServer::CleanupIndexOptions;

const bool sRegistered = [] {
   TavConfigManager* config = TavConfigManager::GetInstance();
   TavConfigManager::RegisterOption(config, &cleanupIndexRetrySleepUs, "cleanupIndexRetrySleepUs", "CleanupIndex",
                                    "How long to sleep between CleanupIndex retries", true, "Long");
   TavConfigManager::RegisterOption(config, &cleanupIndexCloseRetryCount, "cleanupIndexCloseRetryCount", "CleanupIndex",
                                    "Number of times to retry a database close op after an error", true, "int");
   TavConfigManager::RegisterOption(config, &cleanupIndexRetryBackoffRate, "cleanupIndexRetryBackoffRate",
                                    "CleanupIndex", "Rate of backoff for CleanupIndex retries", true, "int");
   return true;
}();

} // namespace

#include "server/core/RetryHelperOptions.h"

#include "server/config/TavConfigManager.h"

namespace TavServer::RetryHelperOptions {

int hostOpTries = 4;
int hostOpRetryDelayMS = 50;
int hostCriticalOpTries = 8;
int hostCriticalOpRetryDelayMS = 1000;
int hostLongStorageOpTries = 20;
int hostLongStorageOpRetryDelayMS = 10000;

} // namespace TavServer::RetryHelperOptions

namespace {

using namespace TavServer::RetryHelperOptions;

const bool sRegistered = [] {
   TavConfigManager* config = TavConfigManager::GetInstance();
   // The key "hostOpTries" belongs to the storage manager's host look-up (default
   // 10); the tries of ordinary remote host operations have a key of their own.
   TavConfigManager::RegisterOption(config, &hostOpTries, "hostRemoteOpTries", "Retry Helper",
                                    "Number of times to retry a remote host operation.", false, "int");
   TavConfigManager::RegisterOption(config, &hostOpRetryDelayMS, "hostOpRetryDelayMS", "Retry Helper",
                                    "Delay between retries of remote host operations.", false, "int");
   TavConfigManager::RegisterOption(config, &hostCriticalOpTries, "hostCriticalOpTries", "Retry Helper",
                                    "Number of times to retry critical remote host operations.", false, "int");
   TavConfigManager::RegisterOption(config, &hostCriticalOpRetryDelayMS, "hostCriticalOpRetryDelayMS", "Retry Helper",
                                    "Delay between retries of critical remote host operations.", false, "int");
   TavConfigManager::RegisterOption(
      config, &hostLongStorageOpTries, "hostLongStorageOpTries", "Retry Helper",
      "The number of times to retry a remote host operation related to potentially long storage operations.", false,
      "int");
   TavConfigManager::RegisterOption(
      config, &hostLongStorageOpRetryDelayMS, "hostLongStorageOpRetryDelayMS", "Retry Helper",
      "Delay between retries of remote host operations related to potentially long storage operations.", false, "int");
   return true;
}();

} // namespace

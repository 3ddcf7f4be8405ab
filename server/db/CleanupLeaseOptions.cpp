#include "server/db/CleanupLeaseOptions.h"

#include "server/config/TavConfigManager.h"

namespace TavServer::PersistentCleanupOptions {

long cleanupDefaultOwnerLeaseTermSec = 43200L;
long cleanupDefaultLeaseTermSec = 2L;
long cleanupLeaseRenewWindowSec = 5L;

} // namespace TavServer::PersistentCleanupOptions

namespace {

using namespace TavServer::PersistentCleanupOptions;

const bool sRegistered = [] {
   TavConfigManager* config = TavConfigManager::GetInstance();
   TavConfigManager::RegisterOption(config, &cleanupDefaultOwnerLeaseTermSec, "cleanupDefaultOwnerLeaseTermSec",
                                    "Persistent Cleanup", "", false, "Long");
   TavConfigManager::RegisterOption(config, &cleanupDefaultLeaseTermSec, "cleanupDefaultLeaseTermSec",
                                    "Persistent Cleanup", "", false, "Long");
   TavConfigManager::RegisterOption(config, &cleanupLeaseRenewWindowSec, "cleanupLeaseRenewWindowSec",
                                    "Persistent Cleanup", "", false, "Long");
   return true;
}();

} // namespace

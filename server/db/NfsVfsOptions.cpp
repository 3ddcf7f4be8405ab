#include "server/db/NfsVfsOptions.h"

#include "server/config/TavConfigManager.h"

namespace TavServer::NfsVfsOptions {

bool nfsVfsVerifyLock = false;

} // namespace TavServer::NfsVfsOptions

namespace {

using namespace TavServer::NfsVfsOptions;

const bool sRegistered = [] {
   TavConfigManager* config = TavConfigManager::GetInstance();
   TavConfigManager::RegisterOption(config, &nfsVfsVerifyLock, "nfsVfsVerifyLock", "DbEngine",
                                    "Does (expensive) lock verification in the sqlite NFS vfs if set to true", false,
                                    "bool");
   return true;
}();

} // namespace

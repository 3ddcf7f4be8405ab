#include "server/lro/TavLroOptions.h"

#include "server/config/TavConfigManager.h"

namespace TavServer::TavLroOptions {

unsigned int createGroupConcurrency = 8u;
unsigned int loadGroupConcurrency = 8u;
unsigned int recoverGroupConcurrency = 8u;
unsigned int removeGroupConcurrency = 8u;
unsigned int releaseGroupConcurrency = 8u;
unsigned int unconfigureGroupConcurrency = 8u;

} // namespace TavServer::TavLroOptions

namespace {

using namespace TavServer::TavLroOptions;

const bool sRegistered = [] {
   TavConfigManager* config = TavConfigManager::GetInstance();
   TavConfigManager::RegisterOption(config, &createGroupConcurrency, "createGroupConcurrency", "Lro",
                                    "Maximum number of parallel create replication group operations.", false, "uint32");
   TavConfigManager::RegisterOption(config, &loadGroupConcurrency, "loadGroupConcurrency", "Lro",
                                    "Maximum number of parallel load replication group operations.", false, "uint32");
   TavConfigManager::RegisterOption(config, &recoverGroupConcurrency, "recoverGroupConcurrency", "Lro",
                                    "Maximum number of parallel recover replication group operations.", false,
                                    "uint32");
   TavConfigManager::RegisterOption(config, &removeGroupConcurrency, "removeGroupConcurrency", "Lro",
                                    "Maximum number of parallel remove replication group operations.", false, "uint32");
   TavConfigManager::RegisterOption(config, &releaseGroupConcurrency, "releaseGroupConcurrency", "Lro",
                                    "Maximum number of parallel release replication group operations.", false,
                                    "uint32");
   TavConfigManager::RegisterOption(config, &unconfigureGroupConcurrency, "unconfigureGroupConcurrency", "Lro",
                                    "Maximum number of parallel unconfigure replication group operations.", false,
                                    "uint32");
   return true;
}();

} // namespace

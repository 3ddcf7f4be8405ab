#include "server/core/TavInitializationOptions.h"

#include "server/config/TavConfigManager.h"

namespace TavServer::TavInitializationOptions {

unsigned int workerThreadLimit = 4u;
unsigned int grusLibUpCallLimit = 4u;
std::string replicationSchedulerAlgo = "hybrid";

} // namespace TavServer::TavInitializationOptions

namespace {

using namespace TavServer::TavInitializationOptions;

const bool sRegistered = [] {
   TavConfigManager* config = TavConfigManager::GetInstance();
   TavConfigManager::RegisterOption(config, &workerThreadLimit, "workerThreadLimit", "ServerInit",
                                    "Max number of threads lumoLib can spawn.", false, "unsigned");
   TavConfigManager::RegisterOption(config, &grusLibUpCallLimit, "grusLibUpCallLimit", "ServerInit",
                                    "Max number of GrusLib upcall threads.", false, "unsigned");
   TavConfigManager::RegisterOption(config, &replicationSchedulerAlgo, "replicationSchedulerAlgo",
                                    "ReplicationScheduler", "Replication scheduler algorithm.", false, "std::string");
   return true;
}();

} // namespace

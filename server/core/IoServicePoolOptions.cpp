#include "server/core/IoServicePoolOptions.h"

#include "server/config/TavConfigManager.h"

namespace TavServer::IoServicePoolOptions {

int maxAsioThreads = 4;

} // namespace TavServer::IoServicePoolOptions

namespace {

using namespace TavServer::IoServicePoolOptions;

const bool sRegistered = [] {
   TavConfigManager* config = TavConfigManager::GetInstance();
   TavConfigManager::RegisterOption(config, &maxAsioThreads, "maxAsioThreads", "TavSrv",
                                    "The max number of asio threads this server will use. Value of 0 indicates 'auto' "
                                    "which will create num threads equal to the number of vCPUs on the appliance.",
                                    false, "int");
   return true;
}();

} // namespace

#include "server/core/ManagedObjectServerOptions.h"

#include "server/config/TavConfigManager.h"

namespace TavServer::ManagedObjectServerOptions {

std::string soapLogLevel = "info";

} // namespace TavServer::ManagedObjectServerOptions

namespace {

using namespace TavServer::ManagedObjectServerOptions;

const bool sRegistered = [] {
   TavConfigManager* config = TavConfigManager::GetInstance();
   TavConfigManager::RegisterOption(config, &soapLogLevel, "soapLogLevel", "SirexServer",
                                    "Log level for SOAP listeners", false, "std::string");
   return true;
}();

} // namespace

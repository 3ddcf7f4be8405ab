#include "server/host/AgentConnectionOptions.h"

#include "server/config/TavConfigManager.h"

namespace TavServer::AgentConnectionOptions {

int hostConnRetriesForLastAddress = 4;

} // namespace TavServer::AgentConnectionOptions

namespace {

using namespace TavServer::AgentConnectionOptions;

const bool sRegistered = [] {
   TavConfigManager* config = TavConfigManager::GetInstance();
   TavConfigManager::RegisterOption(
      config, &hostConnRetriesForLastAddress, "hostConnRetriesForLastAddress", "Host Connection",
      "Number of time to retry connecting to a host using the last known good address. After this many retires the "
      "server will go back to trying all known addresses for the host.",
      false, "int");
   return true;
}();

} // namespace

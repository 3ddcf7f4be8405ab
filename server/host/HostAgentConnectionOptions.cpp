#include "server/host/HostAgentConnectionOptions.h"

#include "server/config/TavConfigManager.h"
#include "platform/kernix/Stress.h"
#include "shared/StressRegisterer.h"

namespace TavServer::HostAgentConnectionOptions {

Kernix::Ref<Kernix::StressOption> delayGetDatastores;
int hostCheckConnectionIntervalSec = 15;
int hostReconnectIntervalSec = 60;
bool hostAgentUseHttp2 = true;

} // namespace TavServer::HostAgentConnectionOptions

namespace {

using namespace TavServer::HostAgentConnectionOptions;

const bool sRegistered = [] {
   TavConfigManager* config = TavConfigManager::GetInstance();
   StressRegisterer* stress = GetStressRegisterer();
   delayGetDatastores = stress->NewOption("delay.getDatastores", 0, 1000000, 0, 0,
                                          "Delay GetDatstores to emulate a query that takes long.");
   TavConfigManager::RegisterOption(
      config, &hostCheckConnectionIntervalSec, "hostCheckConnectionIntervalSec", "Host Connection",
      "How often to check a host's connection when the server is connected to the host.", false, "int");
   TavConfigManager::RegisterOption(config, &hostReconnectIntervalSec, "hostReconnectIntervalSec", "Host Connection",
                                    "How often to check for a host returning when disconnected.", false, "int");
   TavConfigManager::RegisterOption(config, &hostAgentUseHttp2, "hostAgentUseHttp2", "Host Connection",
                                    "HTTP 1.1 or HTTP/2 connection to kelpd.", false, "bool");
   return true;
}();

} // namespace

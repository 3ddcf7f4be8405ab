#include "server/host/WydConnectionOptions.h"

#include "server/config/TavConfigManager.h"

namespace TavServer::WydConnectionOptions {

int wydCheckConnectionIntervalSec = 15;
int wydCheckConnectionFailurePrintRate = 12;
int wydReconnectIntervalSec = 5;
int wydTaskPollIntervalSec = 1;
bool wydUseHttp2 = true;

} // namespace TavServer::WydConnectionOptions

namespace {

using namespace TavServer::WydConnectionOptions;

const bool sRegistered = [] {
   TavConfigManager* config = TavConfigManager::GetInstance();
   TavConfigManager::RegisterOption(config, &wydCheckConnectionIntervalSec, "wydCheckConnectionIntervalSec",
                                    "Wyd Connection",
                                    "How often (in seconds) to check WYD's connection when connected.", false, "int");
   TavConfigManager::RegisterOption(config, &wydCheckConnectionFailurePrintRate, "wydCheckConnectionFailurePrintRate",
                                    "Wyd Connection", "Print every nth heartbeat failure in logs.", false, "int");
   TavConfigManager::RegisterOption(config, &wydReconnectIntervalSec, "wydReconnectIntervalSec", "Wyd Connection",
                                    "How often (in seconds) to check for WYD returning when disconnected.", false,
                                    "int");
   TavConfigManager::RegisterOption(config, &wydTaskPollIntervalSec, "wydTaskPollIntervalSec", "Wyd Connection",
                                    "How often (in seconds) to poll WYD for task updates.", false, "int");
   TavConfigManager::RegisterOption(config, &wydUseHttp2, "wydUseHttp2", "Wyd Connection",
                                    "HTTP 1.1 or HTTP/2 connection to WYD.", false, "bool");
   return true;
}();

} // namespace

#include "server/host/HostAgentConnectionOptions.h"

#include "server/config/TavOptionTable.h"

namespace TavServer::HostAgentConnectionOptions {

TavFaultPoint delayGetDatastores;
int hostCheckConnectionIntervalSec = 15;
int hostReconnectIntervalSec = 60;
bool hostAgentUseHttp2 = true;

} // namespace TavServer::HostAgentConnectionOptions

namespace {

using namespace TavServer::HostAgentConnectionOptions;
using namespace TavOptionTable;

const Row kTable[] = {
   Fault(&delayGetDatastores, "delay.getDatastores", "Delay GetDatstores to emulate a query that takes long."),
   Boot(&hostCheckConnectionIntervalSec, "hostCheckConnectionIntervalSec", "int",
        "How often to check a host's connection when the server is connected to the host.", &Positive<int>),
   Boot(&hostReconnectIntervalSec, "hostReconnectIntervalSec", "int",
        "How often to check for a host returning when disconnected.", &Positive<int>),
   Boot(&hostAgentUseHttp2, "hostAgentUseHttp2", "bool", "HTTP 1.1 or HTTP/2 connection to kelpd."),
};

const bool sRegistered = Register("Host Connection", kTable);

} // namespace

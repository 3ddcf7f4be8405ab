#include "server/host/WydConnectionOptions.h"

#include "server/config/TavOptionTable.h"

namespace TavServer::WydConnectionOptions {

int wydCheckConnectionIntervalSec = 15;
int wydCheckConnectionFailurePrintRate = 12;
int wydReconnectIntervalSec = 5;
int wydTaskPollIntervalSec = 1;
bool wydUseHttp2 = true;

} // namespace TavServer::WydConnectionOptions

namespace {

using namespace TavServer::WydConnectionOptions;
using namespace TavOptionTable;

const Row kTable[] = {
   Boot(&wydCheckConnectionIntervalSec, "wydCheckConnectionIntervalSec", "int",
        "How often (in seconds) to check WYD's connection when connected.", &Positive<int>),
   Boot(&wydCheckConnectionFailurePrintRate, "wydCheckConnectionFailurePrintRate", "int",
        "Print every nth heartbeat failure in logs."),
   Boot(&wydReconnectIntervalSec, "wydReconnectIntervalSec", "int",
        "How often (in seconds) to check for WYD returning when disconnected.", &Positive<int>),
   Boot(&wydTaskPollIntervalSec, "wydTaskPollIntervalSec", "int",
        "How often (in seconds) to poll WYD for task updates.", &Positive<int>),
   Boot(&wydUseHttp2, "wydUseHttp2", "bool", "HTTP 1.1 or HTTP/2 connection to WYD."),
};

const bool sRegistered = Register("Wyd Connection", kTable);

} // namespace

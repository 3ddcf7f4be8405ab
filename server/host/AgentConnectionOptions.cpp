#include "server/host/AgentConnectionOptions.h"

#include "server/config/TavOptionTable.h"

namespace TavServer::AgentConnectionOptions {

int hostConnRetriesForLastAddress = 4;

} // namespace TavServer::AgentConnectionOptions

namespace {

using namespace TavServer::AgentConnectionOptions;
using namespace TavOptionTable;

const Row kTable[] = {
   Boot(&hostConnRetriesForLastAddress, "hostConnRetriesForLastAddress", "int",
        "Number of time to retry connecting to a host using the last known good address. After this many retires the "
        "server will go back to trying all known addresses for the host."),
};

const bool sRegistered = Register("Host Connection", kTable);

} // namespace

#include "server/core/TavTunneledStreamOptions.h"

#include "server/config/TavOptionTable.h"

namespace TavServer::TavTunneledStreamOptions {

long mdvTunnelHandshakeTimeoutSec = 20L;
long mdvTunnelMaxHTTPHeadersToParse = 16L;

} // namespace TavServer::TavTunneledStreamOptions

namespace {

using namespace TavServer::TavTunneledStreamOptions;
using namespace TavOptionTable;

const Row kTable[] = {
   Boot(&mdvTunnelHandshakeTimeoutSec, "mdvTunnelHandshakeTimeoutSec", "Long",
        "How long to wait (in seconds) for a tunnel handshake to complete."),
   Boot(&mdvTunnelMaxHTTPHeadersToParse, "mdvTunnelMaxHTTPHeadersToParse", "Long",
        "Max number of HTTP headers we will parse from the proxy."),
};

const bool sRegistered = Register("TavSrv", kTable);

} // namespace

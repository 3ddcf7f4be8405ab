#include "server/host/ProxyCtrlOptions.h"

#include "server/config/TavOptionTable.h"

#include <string>

namespace TavServer::ProxyCtrlOptions {

long proxyConfigCommitRetryDelaySec = 5L;
long proxyConfigUpdateMaxWaitSec = 3L;
long proxyMaxDownstreamBufferBytes = 0L;
long proxyMaxUpstreamBufferBytes = 0L;

} // namespace TavServer::ProxyCtrlOptions

namespace {

using namespace TavServer::ProxyCtrlOptions;
using namespace TavOptionTable;

const Row kTable[] = {
   Boot(&proxyConfigCommitRetryDelaySec, "proxyConfigCommitRetryDelaySec", "Long",
        "How long to wait, in seconds, between retries when an error is encountered committing new network proxy "
        "configuration.",
        // Without a pause a proxy that is down would be asked again at once, for ever.
        &Positive<long>),
   Boot(&proxyConfigUpdateMaxWaitSec, "proxyConfigUpdateMaxWaitSec", "Long",
        "The maximum time, in seconds, to wait for the network proxy to be updated."),
   Boot(&proxyMaxDownstreamBufferBytes, "proxyMaxDownstreamBufferBytes", "Long",
        "The maximum number of bytes to use per downstream connection which is the connection from the remote client "
        "to the proxy. Set to 0 to use the proxy's default."),
   Boot(&proxyMaxUpstreamBufferBytes, "proxyMaxUpstreamBufferBytes", "Long",
        "The maximum number of bytes to use per upstream connection which is the connection from the proxy to the "
        "local service.Set to 0 to use the proxy's default."),
};

const bool sRegistered = Register("ProxyCtrl", kTable);

} // namespace

#include "server/core/TavTunneledStreamOptions.h"

#include "server/config/TavConfigManager.h"

namespace TavServer::TavTunneledStreamOptions {

long mdvTunnelHandshakeTimeoutSec = 20L;
long mdvTunnelMaxHTTPHeadersToParse = 16L;

} // namespace TavServer::TavTunneledStreamOptions

namespace {

using namespace TavServer::TavTunneledStreamOptions;

const bool sRegistered = [] {
   TavConfigManager* config = TavConfigManager::GetInstance();
   TavConfigManager::RegisterOption(config, &mdvTunnelHandshakeTimeoutSec, "mdvTunnelHandshakeTimeoutSec", "TavSrv",
                                    "How long to wait (in seconds) for a tunnel handshake to complete.", false, "Long");
   TavConfigManager::RegisterOption(config, &mdvTunnelMaxHTTPHeadersToParse, "mdvTunnelMaxHTTPHeadersToParse", "TavSrv",
                                    "Max number of HTTP headers we will parse from the proxy.", false, "Long");
   return true;
}();

} // namespace

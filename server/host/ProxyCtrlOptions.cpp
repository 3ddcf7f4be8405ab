#include "server/host/ProxyCtrlOptions.h"

#include "server/config/TavConfigManager.h"

namespace TavServer::ProxyCtrlOptions {

long proxyConfigCommitRetryDelaySec = 5L;
long proxyConfigUpdateMaxWaitSec = 3L;
long proxyMaxDownstreamBufferBytes = 0L;
long proxyMaxUpstreamBufferBytes = 0L;

} // namespace TavServer::ProxyCtrlOptions

namespace {

using namespace TavServer::ProxyCtrlOptions;

const bool sRegistered = [] {
   TavConfigManager* config = TavConfigManager::GetInstance();
   TavConfigManager::RegisterOption(config, &proxyConfigCommitRetryDelaySec, "proxyConfigCommitRetryDelaySec",
                                    "ProxyCtrl",
                                    "How long to wait, in seconds, between retries when an error is encountered "
                                    "committing new network proxy configuration.",
                                    false, "Long");
   TavConfigManager::RegisterOption(config, &proxyConfigUpdateMaxWaitSec, "proxyConfigUpdateMaxWaitSec", "ProxyCtrl",
                                    "The maximum time, in seconds, to wait for the network proxy to be updated.", false,
                                    "Long");
   TavConfigManager::RegisterOption(
      config, &proxyMaxDownstreamBufferBytes, "proxyMaxDownstreamBufferBytes", "ProxyCtrl",
      "The maximum number of bytes to use per downstream connection which is the connection from the remote client to "
      "the proxy. Set to 0 to use the proxy's default.",
      false, "Long");
   TavConfigManager::RegisterOption(
      config, &proxyMaxUpstreamBufferBytes, "proxyMaxUpstreamBufferBytes", "ProxyCtrl",
      "The maximum number of bytes to use per upstream connection which is the connection from the proxy to the local "
      "service.Set to 0 to use the proxy's default.",
      false, "Long");
   return true;
}();

} // namespace

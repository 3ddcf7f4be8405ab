#include "server/core/TavTunneledServerSocketOptions.h"

#include "server/config/TavConfigManager.h"

namespace TavServer::TavTunneledServerSocketOptions {

int mdvMaxTunneledStreamBacklogEntries = 128;
int mdvTunnelRcvBufSizeKB = 0;
int mdvTunnelSndBufSizeKB = 0;

} // namespace TavServer::TavTunneledServerSocketOptions

namespace {

using namespace TavServer::TavTunneledServerSocketOptions;

const bool sRegistered = [] {
   TavConfigManager* config = TavConfigManager::GetInstance();
   TavConfigManager::RegisterOption(config, &mdvMaxTunneledStreamBacklogEntries, "mdvMaxTunneledStreamBacklogEntries",
                                    "TavSrv", "The maximum number of tunneled streams in the backlog", false, "int");
   TavConfigManager::RegisterOption(config, &mdvTunnelRcvBufSizeKB, "mdvTunnelRcvBufSizeKB", "TavSrv",
                                    "The tunneled socket read buffer for MDV in kilobytes.", false, "int");
   TavConfigManager::RegisterOption(config, &mdvTunnelSndBufSizeKB, "mdvTunnelSndBufSizeKB", "TavSrv",
                                    "The tunneled socket write buffer for MDV in kilobytes.", false, "int");
   return true;
}();

} // namespace

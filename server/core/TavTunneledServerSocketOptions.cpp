/*
 * Holds the tuning values of the tunnel listener and registers them under the same name, "TavSrv",
 * as the general server options.
 */
#include "server/core/TavTunneledServerSocketOptions.h"

#include "server/config/TavOptionTable.h"

namespace TavServer::TavTunneledServerSocketOptions {

// AcceptNextLocked raises a value below 1 to 1.
int mdvMaxTunneledStreamBacklogEntries = 128;
// For both buffer sizes 0 leaves the system's default; 64 would ask for 64 * 1024 = 65536 bytes.
int mdvTunnelRcvBufSizeKB = 0;
int mdvTunnelSndBufSizeKB = 0;

} // namespace TavServer::TavTunneledServerSocketOptions

namespace {

using namespace TavServer::TavTunneledServerSocketOptions;
using namespace TavOptionTable;

const Row kTable[] = {
   Boot(&mdvMaxTunneledStreamBacklogEntries, "mdvMaxTunneledStreamBacklogEntries", "int",
        "The maximum number of tunneled streams in the backlog"),
   Boot(&mdvTunnelRcvBufSizeKB, "mdvTunnelRcvBufSizeKB", "int",
        "The tunneled socket read buffer for MDV in kilobytes."),
   Boot(&mdvTunnelSndBufSizeKB, "mdvTunnelSndBufSizeKB", "int",
        "The tunneled socket write buffer for MDV in kilobytes."),
};

const bool sRegistered = Register("TavSrv", kTable);

} // namespace

/*
 * Defines the MDV socket options with their defaults and registers them under their names while
 * static objects are initialized.
 */
#include "server/core/BoostKernixSocketOptions.h"

#include "server/config/TavOptionTable.h"

namespace TavServer::BoostKernixSocketOptions {

int mdvMaxStreamBacklogEntries = 128;
// In kilobytes, so 16384 stands for 16 MiB.
int mdvRcvBufSizeKB = 16384;
int mdvSndBufSizeKB = 16384;
bool mdvTCPNoDelay = true;

} // namespace TavServer::BoostKernixSocketOptions

namespace {

using namespace TavServer::BoostKernixSocketOptions;
using namespace TavOptionTable;

const Row kTable[] = {
   Boot(&mdvMaxStreamBacklogEntries, "mdvMaxStreamBacklogEntries", "int",
        "The maximum number of streams in the backlog"),
   Boot(&mdvRcvBufSizeKB, "mdvRcvBufSizeKB", "int", "The socket read buffer for MDV in kilobytes."),
   Boot(&mdvSndBufSizeKB, "mdvSndBufSizeKB", "int", "The socket write buffer for MDV in kilobytes."),
   Boot(&mdvTCPNoDelay, "mdvTCPNoDelay", "bool", "Use TCP_NODELAY for MDV socket connections."),
};

// Exists for the call in its initializer; the numbers and the flag above are constant-initialized
// and already hold their defaults then.
const bool sRegistered = Register("TavSrv", kTable);

} // namespace

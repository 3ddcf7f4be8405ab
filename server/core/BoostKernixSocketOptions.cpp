#include "server/core/BoostKernixSocketOptions.h"

#include "server/config/TavConfigManager.h"

namespace TavServer::BoostKernixSocketOptions {

int mdvMaxStreamBacklogEntries = 128;
int mdvRcvBufSizeKB = 16384;
int mdvSndBufSizeKB = 16384;
bool mdvTCPNoDelay = true;

} // namespace TavServer::BoostKernixSocketOptions

namespace {

using namespace TavServer::BoostKernixSocketOptions;

const bool sRegistered = [] {
   TavConfigManager* config = TavConfigManager::GetInstance();
   TavConfigManager::RegisterOption(config, &mdvMaxStreamBacklogEntries, "mdvMaxStreamBacklogEntries", "TavSrv",
                                    "The maximum number of streams in the backlog", false, "int");
   TavConfigManager::RegisterOption(config, &mdvRcvBufSizeKB, "mdvRcvBufSizeKB", "TavSrv",
                                    "The socket read buffer for MDV in kilobytes.", false, "int");
   TavConfigManager::RegisterOption(config, &mdvSndBufSizeKB, "mdvSndBufSizeKB", "TavSrv",
                                    "The socket write buffer for MDV in kilobytes.", false, "int");
   TavConfigManager::RegisterOption(config, &mdvTCPNoDelay, "mdvTCPNoDelay", "TavSrv",
                                    "Use TCP_NODELAY for MDV socket connections.", false, "bool");
   return true;
}();

} // namespace

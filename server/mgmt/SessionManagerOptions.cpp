#include "server/mgmt/SessionManagerOptions.h"

#include "server/config/TavConfigManager.h"
#include "shared/HostLayout.h"

namespace TavServer::SessionManagerOptions {

std::string loginTokenKeyFile = "/etc/korvan/ssl/tavd-login-token.key";

std::string LoginTokenKeyPath()
{
   return !loginTokenKeyFile.empty() && loginTokenKeyFile[0] == '/' ? TavShared::HostLayout::Resolve(loginTokenKeyFile)
                                                                    : loginTokenKeyFile;
}

} // namespace TavServer::SessionManagerOptions

namespace {

const bool sRegistered = [] {
   TavConfigManager::RegisterOption(
      TavConfigManager::GetInstance(), &TavServer::SessionManagerOptions::loginTokenKeyFile, "loginTokenKeyFile",
      "Session Manager", "File holding the shared secret that management login tokens are signed with.", false,
      "string");
   return true;
}();

} // namespace

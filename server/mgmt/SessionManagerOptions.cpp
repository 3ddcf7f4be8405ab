#include "server/mgmt/SessionManagerOptions.h"

#include "server/config/TavOptionTable.h"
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

using namespace TavServer::SessionManagerOptions;
using namespace TavOptionTable;

const Row kTable[] = {
   Boot(&loginTokenKeyFile, "loginTokenKeyFile", "string",
        "File holding the shared secret that management login tokens are signed with."),
};

const bool sRegistered = Register("Session Manager", kTable);

} // namespace

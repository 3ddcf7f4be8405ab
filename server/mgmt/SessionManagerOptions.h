// Options of the session manager, registered with the option registry while
// the program loads. Boot scope: read from the variable.
#pragma once

#include <string>

namespace TavServer::SessionManagerOptions {

// The key file of the secret that management login tokens are signed with,
// a fixed host path (moved below the host root like every other).
extern std::string loginTokenKeyFile;

// The file loginTokenKeyFile names, below the host root.
std::string LoginTokenKeyPath();

} // namespace TavServer::SessionManagerOptions

#include "platform/helpers/UnixSocketAddress.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace Plat {

int MakeUnixSocketAddress(const std::string& path, sockaddr_un& out, std::string* problem)
{
   int rc = 0;
   std::string why;
   if (path.empty()) {
      rc = EINVAL;
      why = "An empty path names no unix socket";
   } else if (path.find('\0') != std::string::npos) {
      rc = EINVAL;
      why = "Unix socket path '" + std::string(path.c_str()) + "...' holds a NUL byte";
   } else if (path.size() > kMaxUnixSocketPath) {
      rc = ENAMETOOLONG;
      why = "Unix socket path '" + path + "' is " + std::to_string(path.size()) + " bytes, more than the " +
            std::to_string(kMaxUnixSocketPath) + " a socket address holds";
   }
   if (rc != 0) {
      if (problem != nullptr) {
         *problem = std::move(why);
      }
      return rc;
   }
   sockaddr_un addr;
   std::memset(&addr, 0, sizeof(addr));
   addr.sun_family = AF_UNIX;
   std::memcpy(addr.sun_path, path.data(), path.size());
   out = addr;
   return 0;
}

} // namespace Plat

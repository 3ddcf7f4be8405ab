#include "platform/helpers/HostRoot.h"

#include <cstdlib>

namespace Plat {

std::string HostRoot()
{
   const char* value = std::getenv(kHostRootVariable);
   std::string root = value != nullptr ? value : "";
   while (!root.empty() && root.back() == '/') {
      root.pop_back();
   }
   return root;
}

std::string HostPath(const std::string& absolutePath) { return HostRoot() + absolutePath; }

} // namespace Plat

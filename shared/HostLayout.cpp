#include "shared/HostLayout.h"

#include <cstdlib>

namespace TavServer {
namespace HostLayout {

const std::string& Root()
{
   static const std::string root = [] {
      const char* value = std::getenv(kRootVariable);
      std::string r = value != nullptr ? value : "";
      while (!r.empty() && r.back() == '/') {
         r.pop_back();
      }
      return r;
   }();
   return root;
}

std::string Resolve(const std::string& absolutePath) { return Root() + absolutePath; }

std::string VolumesDir() { return Resolve("/kvol/volumes"); }
std::string DevicesDir() { return Resolve("/kvol/devices"); }
std::string RunDir() { return Resolve("/var/run/korvan"); }
std::string ConfigDir() { return Resolve("/etc/korvan"); }
std::string LogDir() { return Resolve("/var/log/korvan"); }

} // namespace HostLayout
} // namespace TavServer

/*
 * Builds the fixed host paths by putting one cached root prefix before each.
 */
#include "shared/HostLayout.h"

namespace TavShared {
namespace HostLayout {

const std::string& Root()
{
   // The language initialises a local static once even when threads race here, so no lock is
   // needed.
   static const std::string root = Plat::HostRoot();
   return root;
}

std::string Resolve(const std::string& absolutePath) { return Root() + absolutePath; }

std::string VolumesDir() { return Resolve("/kvol/volumes"); }
std::string DevicesDir() { return Resolve("/kvol/devices"); }
std::string RunDir() { return Resolve("/var/run/korvan"); }
std::string ConfigDir() { return Resolve("/etc/korvan"); }
std::string LogDir() { return Resolve("/var/log/korvan"); }

} // namespace HostLayout
} // namespace TavShared

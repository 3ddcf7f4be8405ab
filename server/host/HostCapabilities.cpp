#include "server/host/HostAgentConnection.h"

namespace TavServer {

std::string HostCapabilitiesToString(HostCapabilities capabilities)
{
   static const char* const kNames[] = {"disks-over-64TB", "olt-manager-multihost", "olt-manager-deferred-zero-opt",
                                        "olt-get-server-version", "qarn-native-snapshot"};
   std::string out = "(";
   bool first = true;
   for (size_t bit = 0; bit < sizeof(kNames) / sizeof(kNames[0]); ++bit) {
      if ((capabilities & (HostCapabilities{1} << bit)) == 0)
         continue;
      out += first ? "" : ",";
      out += kNames[bit];
      first = false;
   }
   return out + ")";
}

} // namespace TavServer

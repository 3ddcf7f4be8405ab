// tavd-upgrade-host: runs a configuration-upgrade plug-in the way the host's
// upgrade framework does during a host upgrade.
//
//   tavd-upgrade-host [<plug-in> [<entry>]]
//
// Loads <plug-in> (a file name, default "libupgradetavdconfig.so") from the
// host's plug-in folder with the platform's plug-in loader, calls <entry>
// (default "UpgradeConfig") as int entry(void) and ends with 0 when it
// returned 0, 1 when it returned anything else, and 2 when the plug-in or
// its entry cannot be found. The plug-in's syslog lines are copied to
// standard error. TAVD_HOST_ROOT moves the host's folders, as for the server.
#include "platform/helpers/VandLdr.h"

#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kUpgraded = 0;
constexpr int kFailed = 1;
constexpr int kNoPlugin = 2;

} // namespace

int main(int argc, char** argv)
{
   if (argc > 3 || (argc > 1 && (!std::strcmp(argv[1], "-h") || !std::strcmp(argv[1], "--help")))) {
      std::fprintf(stderr, "usage: %s [<plug-in> [<entry>]]\n", argv[0]);
      return kNoPlugin;
   }
   const char* plugin = argc > 1 ? argv[1] : "libupgradetavdconfig.so";
   const char* entryName = argc > 2 ? argv[2] : "UpgradeConfig";

   // The plug-in logs with the process's identity and facility; the copy on
   // standard error is for whoever runs the upgrade by hand.
   openlog(nullptr, LOG_PERROR, 0);

   VandLdr_Handle* handle = nullptr;
   char* messages = nullptr;
   if (!VandLdr_Open(plugin, &handle, &messages)) {
      std::fprintf(stderr, "%s\n", messages ? messages : "Cannot load the plug-in");
      std::free(messages);
      return kNoPlugin;
   }
   std::free(messages);
   auto entry = reinterpret_cast<int (*)(void)>(VandLdr_Symbol(handle, entryName));
   if (!entry) {
      std::fprintf(stderr, "Plug-in %s has no entry %s\n", plugin, entryName);
      VandLdr_Unload(handle);
      return kNoPlugin;
   }
   const int rc = entry();
   std::printf("%s returned %d\n", entryName, rc);
   VandLdr_Unload(handle);
   closelog();
   return rc == 0 ? kUpgraded : kFailed;
}

// tavd-host-root DIR [--config KEY=VALUE]...
//
// Lays out DIR as a host folder for a tavd-bin started with
// TAVD_HOST_ROOT=DIR, then sets each KEY of the server's configuration-store
// object ("tavd/<option>", "log/level") to VALUE. Exits 0 on success, 1 when
// the folder cannot be laid out or a key cannot be set, 2 on a usage error.
#include "tools/host-root/HostRoot.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

int main(int argc, char** argv)
{
   auto usage = [&] {
      std::fprintf(stderr, "usage: %s DIR [--config KEY=VALUE]...\n", argv[0]);
      return 2;
   };
   std::string root;
   std::vector<std::pair<std::string, std::string>> settings;
   for (int i = 1; i < argc; ++i) {
      if (std::strcmp(argv[i], "--config") == 0 && i + 1 < argc) {
         std::string setting = argv[++i];
         size_t eq = setting.find('=');
         if (eq == 0 || eq == std::string::npos) {
            return usage();
         }
         settings.emplace_back(setting.substr(0, eq), setting.substr(eq + 1));
      } else if (argv[i][0] != '-' && root.empty()) {
         root = argv[i];
      } else {
         return usage();
      }
   }
   if (root.empty()) {
      return usage();
   }
   while (root.size() > 1 && root.back() == '/') {
      root.pop_back();
   }
   std::string err = TavTools::HostRoot::Make(root);
   for (const auto& [key, value] : settings) {
      if (err.empty()) {
         err = TavTools::HostRoot::SetConfig(root, key, value);
      }
   }
   if (!err.empty()) {
      std::fprintf(stderr, "tavd-host-root: %s\n", err.c_str());
      return 1;
   }
   return 0;
}

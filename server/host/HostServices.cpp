/*
 * Keeps one process-wide set of hooks and forwards calls to them, with a built-in fallback while a
 * hook is empty.
 */
#include "server/host/HostServices.h"

#include <mutex>

#include "server/core/HostStateChange.h"
#include "server/host/HostImpl.h"
#include "shared/Path.h"

namespace TavServer::HostServices {

namespace {
std::mutex gLock;
Hooks gHooks;
} // namespace

void Install(const Hooks& hooks)
{
   std::lock_guard<std::mutex> g(gLock);
   gHooks = hooks;
}

// Returns a copy, so the hook runs after gLock is released; it may then call Get or Install itself
// without deadlocking on this non-recursive mutex.
Hooks Get()
{
   std::lock_guard<std::mutex> g(gLock);
   return gHooks;
}

void UpdateHost(const std::string& hostId, const std::set<std::string>& datastores, uint32_t capabilities, bool force)
{
   UpdateHostFn f = Get().updateHost;
   if (f)
      f(hostId, datastores, capabilities, force);
}

bool HostReachesDatastores(const std::string& hostId, const std::vector<std::string>& datastores)
{
   HostReachesFn f = Get().hostReaches;
   if (f)
      return f(hostId, datastores);
   // Tested before the host id, so an empty list is true for a remote host too.
   if (datastores.empty())
      return true;
   if (hostId != kLocalHostId)
      return false;
   const std::set<std::string> mounted = Path::MountedDatastores();
   for (const auto& ds : datastores) {
      if (mounted.count(ds) == 0)
         return false;
   }
   return true;
}

} // namespace TavServer::HostServices

/*
 * Forwards the two refresh calls to the installed hooks, or does nothing for an empty one. Both
 * hooks are copied under the lock and called after its release, so a hook may call Install or
 * Reset, and neither disturbs a refresh already under way.
 */
#include "server/lro/MoveSingleHostRefresh.h"

#include <mutex>

namespace TavServer::MoveSingleHostRefresh {

namespace {

std::mutex g_lock;
Hooks g_hooks;

Hooks Current()
{
   std::lock_guard<std::mutex> lock(g_lock);
   return g_hooks;
}

} // namespace

void Install(const Hooks& hooks)
{
   std::lock_guard<std::mutex> lock(g_lock);
   if (hooks.disk) {
      g_hooks.disk = hooks.disk;
   }
   if (hooks.virtualMachine) {
      g_hooks.virtualMachine = hooks.virtualMachine;
   }
}

void Reset()
{
   std::lock_guard<std::mutex> lock(g_lock);
   g_hooks = Hooks();
}

void Disk(const Tav_UUID& groupId, const Tav_DiskUUID& diskId, const std::string& datastore)
{
   if (Hooks h = Current(); h.disk) {
      h.disk(groupId, diskId, datastore);
   }
}

void VirtualMachine(const Tav_UUID& groupId, const std::string& datastore)
{
   if (Hooks h = Current(); h.virtualMachine) {
      h.virtualMachine(groupId, datastore);
   }
}

} // namespace TavServer::MoveSingleHostRefresh

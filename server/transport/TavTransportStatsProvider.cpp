#include "server/transport/TavTransportStatsProvider.h"

#include <map>
#include <mutex>

namespace TavTransport::TavTransportStatsProvider {

namespace {

std::mutex gLock;

std::map<std::string, Kernix::Ref<TransportStats>>& Views()
{
   static auto* views = new std::map<std::string, Kernix::Ref<TransportStats>>();
   return *views;
}

} // namespace

void Register(const std::string& key, Kernix::Ref<TransportStats> stats)
{
   Kernix::Ref<TransportStats> replaced;
   std::lock_guard<std::mutex> g(gLock);
   replaced = std::move(Views()[key]);
   Views()[key] = std::move(stats);
}

void Unregister(const std::string& key)
{
   Kernix::Ref<TransportStats> dropped;
   {
      std::lock_guard<std::mutex> g(gLock);
      auto it = Views().find(key);
      if (it == Views().end()) {
         return;
      }
      dropped = std::move(it->second);
      Views().erase(it);
   }
   // The last reference may end the workflow: released outside the lock.
}

bool IsRegistered(const std::string& key)
{
   std::lock_guard<std::mutex> g(gLock);
   return Views().count(key) != 0;
}

} // namespace TavTransport::TavTransportStatsProvider

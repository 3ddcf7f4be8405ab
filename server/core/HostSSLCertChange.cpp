#include "server/core/HostSSLCertChange.h"

#include <map>
#include <mutex>
#include <vector>

namespace TavServer {
namespace HostSSLCertChange {
namespace {
std::mutex& Lock()
{
   static std::mutex m;
   return m;
}
std::map<int, std::function<void()>>& Subscribers()
{
   static std::map<int, std::function<void()>> s;
   return s;
}
int nextToken = 1;
} // namespace

int Subscribe(std::function<void()> onChange)
{
   std::lock_guard<std::mutex> guard(Lock());
   int token = nextToken++;
   Subscribers().emplace(token, std::move(onChange));
   return token;
}

void Unsubscribe(int token)
{
   std::lock_guard<std::mutex> guard(Lock());
   Subscribers().erase(token);
}

int Post()
{
   std::vector<std::function<void()>> copy;
   {
      std::lock_guard<std::mutex> guard(Lock());
      for (auto& [token, fn] : Subscribers()) {
         copy.push_back(fn);
      }
   }
   // Outside the lock, so a subscriber may unsubscribe itself.
   for (auto& fn : copy) {
      fn();
   }
   return static_cast<int>(copy.size());
}

} // namespace HostSSLCertChange
} // namespace TavServer

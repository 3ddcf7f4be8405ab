#include "server/db/DbServices.h"

#include <mutex>

#include "server/core/RetryHelper.h"

namespace {
std::mutex gMutex;
std::string gHostId;
DbServices::Hooks gHooks;
} // namespace

namespace DbServices {

std::string DurableHostId()
{
   DurableHostIdFn hook;
   {
      std::lock_guard<std::mutex> g(gMutex);
      if (!gHooks.durableHostId)
         return gHostId;
      hook = gHooks.durableHostId;
   }
   return hook();
}

void SetDurableHostId(const std::string& id)
{
   std::lock_guard<std::mutex> g(gMutex);
   gHostId = id;
}

void Install(const Hooks& hooks)
{
   std::lock_guard<std::mutex> g(gMutex);
   gHooks = hooks;
}

const Hooks& Get() { return gHooks; }

bool GroupLoaded(const Tav_UUID& group) { return gHooks.groupLoaded && gHooks.groupLoaded(group); }

int WorkflowClass() { return TavServer::WorkflowClassObj::CurrentClass(); }

} // namespace DbServices

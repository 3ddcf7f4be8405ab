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

namespace {

TavError NoObjectStoreClient(const std::string& containerId)
{
   return TavError::New().Comment("No object-store client for container '%1'", containerId);
}

template <class Fn>
Fn Hook(Fn Hooks::*member)
{
   std::lock_guard<std::mutex> g(gMutex);
   return gHooks.*member;
}

} // namespace

TavError DeleteNamespaceObject(const std::string& containerId, const std::string& name, bool nameIsUuid, bool force)
{
   DeleteNamespaceObjectFn hook = Hook(&Hooks::deleteNamespaceObject);
   return hook ? hook(containerId, name, nameIsUuid, force) : NoObjectStoreClient(containerId);
}

TavError FindClusterObjects(const std::string& containerId, std::map<std::string, std::string>& out)
{
   ListNamespaceObjectsFn hook = Hook(&Hooks::findClusterObjects);
   return hook ? hook(containerId, out) : NoObjectStoreClient(containerId);
}

TavError QueryConfigNBoxs(const std::string& containerId, std::map<std::string, std::string>& out)
{
   ListNamespaceObjectsFn hook = Hook(&Hooks::queryConfigNBoxs);
   return hook ? hook(containerId, out) : NoObjectStoreClient(containerId);
}

int WorkflowClass() { return TavServer::WorkflowClassObj::CurrentClass(); }

} // namespace DbServices

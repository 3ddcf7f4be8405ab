#include "platform/lumo/Lumo.h"

#include <mutex>

namespace {
std::mutex gLock;
Lumo_CreateThreadFn gCreate = nullptr;
Lumo_DestroyThreadFn gDestroy = nullptr;
Lumo_GetOpIdFn gGetOpId = nullptr;
Lumo_SetOpIdFn gSetOpId = nullptr;
Lumo_ResetOpIdFn gResetOpId = nullptr;
int gLimit = 1;
} // namespace

extern "C" int Lumo_Init(Lumo_CreateThreadFn create, Lumo_DestroyThreadFn destroy)
{
   std::lock_guard<std::mutex> g(gLock);
   if (gCreate != nullptr || create == nullptr || destroy == nullptr) {
      return 0;
   }
   gCreate = create;
   gDestroy = destroy;
   return 1;
}

extern "C" void Lumo_SetThreadLimit(int limit)
{
   std::lock_guard<std::mutex> g(gLock);
   gLimit = limit < 1 ? 1 : limit;
}

extern "C" void Lumo_RegisterOpIDFunctions(Lumo_GetOpIdFn get, Lumo_SetOpIdFn set, Lumo_ResetOpIdFn reset)
{
   std::lock_guard<std::mutex> g(gLock);
   gGetOpId = get;
   gSetOpId = set;
   gResetOpId = reset;
}

extern "C" void Lumo_Exit(void)
{
   std::lock_guard<std::mutex> g(gLock);
   gCreate = nullptr;
   gDestroy = nullptr;
   gGetOpId = nullptr;
   gSetOpId = nullptr;
   gResetOpId = nullptr;
   gLimit = 1;
}

extern "C" int Lumo_IsInitialized(void)
{
   std::lock_guard<std::mutex> g(gLock);
   return gCreate != nullptr ? 1 : 0;
}

extern "C" int Lumo_GetThreadLimit(void)
{
   std::lock_guard<std::mutex> g(gLock);
   return gLimit;
}

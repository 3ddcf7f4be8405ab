/*
 * Keeps a copy of the host's function table under a lock, so the caller's table need not outlive
 * the call. The API table is constant and is handed out without locking.
 */
#include "platform/grus/GrusLib.h"

#include <mutex>

namespace {
std::mutex gLock;
GrusLib_PlatformFunctions gFunctions{nullptr, nullptr, 0};
const GrusLib_Api gApi{1};
} // namespace

extern "C" int GrusLib_SetPlatformFunctions(const GrusLib_PlatformFunctions* functions)
{
   if (functions == nullptr || functions->createThread == nullptr) {
      return 0;
   }
   std::lock_guard<std::mutex> g(gLock);
   gFunctions = *functions;
   // A limit of 0 or -3 is raised to 1, not refused.
   if (gFunctions.upcallThreadLimit < 1) {
      gFunctions.upcallThreadLimit = 1;
   }
   return 1;
}

extern "C" const GrusLib_Api* GrusLib_GetApi(void) { return &gApi; }

extern "C" int GrusLib_GetUpcallThreadLimit(void)
{
   std::lock_guard<std::mutex> g(gLock);
   return gFunctions.upcallThreadLimit;
}

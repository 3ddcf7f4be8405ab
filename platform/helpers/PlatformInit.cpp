#include "platform/helpers/PlatformInit.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace {
std::mutex gMutex;
std::set<std::string> gFailing;
} // namespace

extern "C" {

int Plat_InitShouldFail(const char* functionName)
{
   if (!functionName)
      return 0;
   {
      std::lock_guard<std::mutex> g(gMutex);
      if (gFailing.count(functionName))
         return 1;
   }
   const char* env = std::getenv("TAVD_PLATFORM_FAIL_INIT");
   if (!env)
      return 0;
   std::string_view all(env), want(functionName);
   while (!all.empty()) {
      size_t c = all.find(',');
      if (all.substr(0, c) == want)
         return 1;
      if (c == std::string_view::npos)
         break;
      all.remove_prefix(c + 1);
   }
   return 0;
}

void Plat_SetInitFailure(const char* functionName, int fail)
{
   std::lock_guard<std::mutex> g(gMutex);
   if (fail)
      gFailing.insert(functionName);
   else
      gFailing.erase(functionName);
}

void Plat_Warning(const char* fmt, ...)
{
   char buf[1024];
   va_list ap;
   va_start(ap, fmt);
   std::vsnprintf(buf, sizeof buf, fmt, ap);
   va_end(ap);
   std::fprintf(stderr, "Warning: %s\n", buf);
}

} // extern "C"

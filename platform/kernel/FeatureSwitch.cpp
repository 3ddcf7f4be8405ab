#include "platform/kernel/FeatureSwitch.h"

#include <mutex>
#include <set>
#include <string>

namespace {

std::mutex gLock;

std::set<std::string>& OnSwitches()
{
   static auto* s = new std::set<std::string>();
   return *s;
}

} // namespace

extern "C" {

int FeatureSwitch_IsOn(const char* name)
{
   std::lock_guard<std::mutex> g(gLock);
   return OnSwitches().count(name) != 0 ? 1 : 0;
}

void FeatureSwitch_Set(const char* name, int on)
{
   std::lock_guard<std::mutex> g(gLock);
   if (on != 0) {
      OnSwitches().insert(name);
   } else {
      OnSwitches().erase(name);
   }
}

} // extern "C"

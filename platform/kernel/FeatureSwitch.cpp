/*
 * Answers switch queries from a set of names in memory, filled from the host's file on first use
 * and changed afterwards by the setter. Both entry points take the same lock before they reach the
 * set, so the lock covers the file read too. Changes stay in this process; the file is not
 * written.
 */
#include "platform/kernel/FeatureSwitch.h"

#include "platform/helpers/HostRoot.h"

#include <fstream>
#include <mutex>
#include <set>
#include <string>

namespace {

std::mutex gLock;

// Callers hold gLock. The set is not destroyed at exit, so late calls still find it.
std::set<std::string>& OnSwitches()
{
   static auto* s = [] {
      auto* on = new std::set<std::string>();
      std::ifstream in(Plat::HostPath("/etc/korvan/featureSwitches"));
      std::string line;
      while (std::getline(in, line)) {
         // A line of two spaces, "a b" and a carriage return gives b = 2 and e = 4, and stores "a
         // b". On a blank line b is npos, so that test must come before line[b].
         size_t b = line.find_first_not_of(" \t\r");
         size_t e = line.find_last_not_of(" \t\r");
         if (b != std::string::npos && line[b] != '#') {
            on->insert(line.substr(b, e - b + 1));
         }
      }
      return on;
   }();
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

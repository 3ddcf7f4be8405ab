/*
 * Keeps, for each registered group, the failures and causes of its current outage, and decides
 * from them how much of an error is printed. The first Register installs the filter through which
 * error prints reach PrintOf: a new cause is printed in full, a repeat by the same operation not
 * at all, and one by another operation as a line. End reports the outage and forgets its causes,
 * so the next one is written in full again. One mutex guards the table.
 */
#include "server/policyEngine/GroupOutageLog.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "shared/TavErrorStackFilter.h"

namespace Tav::PolicyEngine::GroupOutageLog {

namespace {

// A peer failing in ever new words still costs a bounded log.
constexpr size_t kCauses = 8;

struct Cause {
   std::string text;
   // The operation that printed it last: its other layers' prints of the
   // same failure add nothing.
   std::string lastOp;
};

struct Outage {
   int registrations = 0;
   uint64_t failures = 0;
   Clock::time_point began;
   std::vector<Cause> causes; // written in full, oldest first
};

std::vector<Cause>::iterator Find(std::vector<Cause>& causes, const std::string& cause)
{
   return std::find_if(causes.begin(), causes.end(), [&](const Cause& c) { return c.text == cause; });
}

struct Table {
   std::mutex lock;
   std::map<std::string, Outage> groups;
};

Table& Groups()
{
   // Not deleted, so a thread that prints while static objects are being destroyed still finds the
   // table and its mutex.
   static Table* t = new Table(); // asked by every thread that prints an error, until the end
   return *t;
}

TavShared::StackPrint Print(const std::string& groupId, const std::string& cause, const std::string& opId)
{
   return PrintOf(groupId, cause, opId);
}

} // namespace

void Register(const std::string& groupId)
{
   static std::once_flag installed;
   std::call_once(installed, [] { TavShared::SetStackFilter(&Print, &KnownCause); });
   Table& t = Groups();
   std::lock_guard g(t.lock);
   ++t.groups[groupId].registrations;
}

void Unregister(const std::string& groupId)
{
   Table& t = Groups();
   std::lock_guard g(t.lock);
   auto it = t.groups.find(groupId);
   if (it != t.groups.end() && --it->second.registrations <= 0)
      t.groups.erase(it);
}

void CountFailure(const std::string& groupId, Clock::time_point began)
{
   Table& t = Groups();
   std::lock_guard g(t.lock);
   auto it = t.groups.find(groupId);
   if (it == t.groups.end())
      return;
   Outage& o = it->second;
   // The first failure sets began outright, since min with the default or a past outage's time
   // would keep that one. Later ones may be reported out of order, so the earliest wins.
   o.began = o.failures++ == 0 ? began : std::min(o.began, began);
}

TavShared::StackPrint PrintOf(const std::string& groupId, const std::string& cause, const std::string& opId)
{
   Table& t = Groups();
   std::lock_guard g(t.lock);
   auto it = t.groups.find(groupId);
   if (it == t.groups.end())
      return TavShared::StackPrint::Full;
   std::vector<Cause>& causes = it->second.causes;
   auto known = Find(causes, cause);
   if (known == causes.end()) {
      // The ninth cause pushes out the oldest, which is printed in full if it comes back.
      if (causes.size() == kCauses)
         causes.erase(causes.begin());
      causes.push_back({cause, opId});
      return TavShared::StackPrint::Full;
   }
   // An empty opId matches no operation, so such repeats get a line each.
   if (!opId.empty() && known->lastOp == opId)
      return TavShared::StackPrint::Nothing;
   known->lastOp = opId;
   return TavShared::StackPrint::Line;
}

// Also records the cause, so a second call for a registered group returns false; for an
// unregistered one it stays true.
bool NewCause(const std::string& groupId, const std::string& cause)
{
   return PrintOf(groupId, cause, std::string()) == TavShared::StackPrint::Full;
}

bool KnownCause(const std::string& groupId, const std::string& cause)
{
   Table& t = Groups();
   std::lock_guard g(t.lock);
   auto it = t.groups.find(groupId);
   return it != t.groups.end() && Find(it->second.causes, cause) != it->second.causes.end();
}

std::pair<uint64_t, Clock::duration> End(const std::string& groupId)
{
   Table& t = Groups();
   std::lock_guard g(t.lock);
   auto it = t.groups.find(groupId);
   if (it == t.groups.end())
      return {0, Clock::duration()};
   Outage& o = it->second;
   const std::pair<uint64_t, Clock::duration> ended{o.failures,
                                                    o.failures ? Clock::now() - o.began : Clock::duration()};
   // The entry and its registrations stay; with failures at 0, the next CountFailure sets began
   // anew.
   o.failures = 0;
   o.causes.clear();
   return ended;
}

} // namespace Tav::PolicyEngine::GroupOutageLog

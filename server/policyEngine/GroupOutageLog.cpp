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

struct Outage {
   int registrations = 0;
   uint64_t failures = 0;
   Clock::time_point began;
   std::vector<std::string> causes; // written in full, oldest first
};

struct Table {
   std::mutex lock;
   std::map<std::string, Outage> groups;
};

Table& Groups()
{
   static Table* t = new Table(); // asked by every thread that prints an error, until the end
   return *t;
}

bool WriteInFull(const std::string& groupId, const std::string& cause) { return NewCause(groupId, cause); }

} // namespace

void Register(const std::string& groupId)
{
   static std::once_flag installed;
   std::call_once(installed, [] { TavShared::SetStackFilter(&WriteInFull); });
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

void CountFailure(const std::string& groupId)
{
   Table& t = Groups();
   std::lock_guard g(t.lock);
   auto it = t.groups.find(groupId);
   if (it == t.groups.end())
      return;
   if (it->second.failures++ == 0)
      it->second.began = Clock::now();
}

bool NewCause(const std::string& groupId, const std::string& cause)
{
   Table& t = Groups();
   std::lock_guard g(t.lock);
   auto it = t.groups.find(groupId);
   if (it == t.groups.end())
      return true;
   std::vector<std::string>& causes = it->second.causes;
   if (std::find(causes.begin(), causes.end(), cause) != causes.end())
      return false;
   if (causes.size() == kCauses)
      causes.erase(causes.begin());
   causes.push_back(cause);
   return true;
}

bool KnownCause(const std::string& groupId, const std::string& cause)
{
   Table& t = Groups();
   std::lock_guard g(t.lock);
   auto it = t.groups.find(groupId);
   return it != t.groups.end() &&
          std::find(it->second.causes.begin(), it->second.causes.end(), cause) != it->second.causes.end();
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
   o.failures = 0;
   o.causes.clear();
   return ended;
}

} // namespace Tav::PolicyEngine::GroupOutageLog

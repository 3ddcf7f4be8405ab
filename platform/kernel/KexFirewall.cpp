#include "platform/kernel/KexFirewall.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "platform/helpers/HostRoot.h"
#include "platform/kernel/Hsi.h"

struct HSI_ParamList {
   int kind = 0;
   size_t capacity = 0;
   std::vector<std::variant<std::string, int64_t>> entries;
};

namespace {

constexpr const char* kInstance = "kexfw";

std::mutex g_lock; // calls and faults
std::vector<std::string> g_calls;
struct Fault {
   std::string prefix;
   int32_t status;
   int count;
};
std::vector<Fault> g_faults;

std::string StateDir() { return Plat::HostPath("/var/run/kexfw"); }
std::string StatePath() { return StateDir() + "/rulesets"; }

// Holds the state file's lock for the life of the object.
class FileLock {
public:
   explicit FileLock(int how)
   {
      const std::string dir = StateDir();
      ::mkdir(Plat::HostPath("/var/run").c_str(), 0755);
      ::mkdir(dir.c_str(), 0755);
      _fd = ::open((dir + "/rulesets.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      if (_fd >= 0) {
         while (::flock(_fd, how) != 0 && errno == EINTR) {}
      }
   }
   ~FileLock()
   {
      if (_fd >= 0)
         ::close(_fd);
   }
   FileLock(const FileLock&) = delete;
   FileLock& operator=(const FileLock&) = delete;
   bool Held() const { return _fd >= 0; }

private:
   int _fd = -1;
};

// "ruleset <name> <enabled>" and "rule <ruleset> <name> <values...>" lines.
std::vector<KexFw::Ruleset> Load()
{
   std::vector<KexFw::Ruleset> out;
   std::ifstream in(StatePath());
   std::string line;
   while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string what;
      words >> what;
      if (what == "ruleset") {
         KexFw::Ruleset rs;
         int enabled = 0;
         words >> rs.name >> enabled;
         rs.enabled = enabled != 0;
         out.push_back(rs);
      } else if (what == "rule") {
         std::string ruleset;
         KexFw::Rule rule;
         words >> ruleset >> rule.name;
         int64_t v;
         while (words >> v)
            rule.values.push_back(v);
         for (auto& rs : out) {
            if (rs.name == ruleset)
               rs.rules.push_back(rule);
         }
      }
   }
   return out;
}

bool Store(const std::vector<KexFw::Ruleset>& state)
{
   std::ostringstream text;
   for (const auto& rs : state) {
      text << "ruleset " << rs.name << " " << (rs.enabled ? 1 : 0) << "\n";
      for (const auto& rule : rs.rules) {
         text << "rule " << rs.name << " " << rule.name;
         for (int64_t v : rule.values)
            text << " " << v;
         text << "\n";
      }
   }
   const std::string tmp = StatePath() + ".new";
   {
      std::ofstream out(tmp, std::ios::trunc);
      out << text.str();
      if (!out.flush())
         return false;
   }
   return ::rename(tmp.c_str(), StatePath().c_str()) == 0;
}

std::string Join(const HSI_ParamList* list)
{
   std::string out;
   if (!list)
      return out;
   for (const auto& e : list->entries) {
      if (!out.empty())
         out += " ";
      if (const auto* s = std::get_if<std::string>(&e)) {
         out += *s;
      } else {
         out += std::to_string(std::get<int64_t>(e));
      }
   }
   return out;
}

// Records the call; true when a fault matches, with its status in `status`
// (the call then changes nothing, whatever the status).
bool Record(const std::string& text, int32_t& status)
{
   std::lock_guard<std::mutex> g(g_lock);
   // A long-running server keeps only its recent calls.
   if (g_calls.size() >= 4096)
      g_calls.erase(g_calls.begin(), g_calls.begin() + 2048);
   g_calls.push_back(text);
   for (auto it = g_faults.begin(); it != g_faults.end(); ++it) {
      if (text.compare(0, it->prefix.size(), it->prefix) == 0) {
         status = it->status;
         if (--it->count <= 0)
            g_faults.erase(it);
         return true;
      }
   }
   return false;
}

bool IsString(const HSI_ParamList* l, size_t i)
{
   return i < l->entries.size() && std::holds_alternative<std::string>(l->entries[i]);
}
bool IsInt(const HSI_ParamList* l, size_t i)
{
   return i < l->entries.size() && std::holds_alternative<int64_t>(l->entries[i]);
}
const std::string& Str(const HSI_ParamList* l, size_t i) { return std::get<std::string>(l->entries[i]); }

// An argument list ["kexfw", ruleset]: the ruleset's name, or a status.
int32_t RulesetArgument(const HSI_ParamList* args, std::string& ruleset)
{
   if (!args || args->kind != 1 || args->entries.size() != 2 || !IsString(args, 0) || !IsString(args, 1))
      return HSI_STATUS_BAD_PARAM;
   if (Str(args, 0) != kInstance)
      return HSI_STATUS_NOT_FOUND;
   ruleset = Str(args, 1);
   return HSI_STATUS_OK;
}

KexFw::Ruleset* Find(std::vector<KexFw::Ruleset>& state, const std::string& name)
{
   for (auto& rs : state) {
      if (rs.name == name)
         return &rs;
   }
   return nullptr;
}

int32_t RunCommand(const HSI_ParamList* p, std::vector<KexFw::Ruleset>& state)
{
   const size_t n = p->entries.size();
   if (n < 2 || !IsString(p, 0) || !IsString(p, 1))
      return HSI_STATUS_BAD_PARAM;
   const std::string& command = Str(p, 0);
   const std::string& name = Str(p, 1);
   KexFw::Ruleset* rs = Find(state, name);
   if (command == "add") {
      if (n != 8)
         return HSI_STATUS_BAD_PARAM;
      for (size_t i = 2; i < n; ++i) {
         if (!IsInt(p, i))
            return HSI_STATUS_BAD_PARAM;
      }
      if (rs)
         return HSI_STATUS_EXISTS;
      // The second integer is the ruleset's enabled flag.
      state.push_back(KexFw::Ruleset{name, std::get<int64_t>(p->entries[3]) != 0, {}});
      return HSI_STATUS_OK;
   }
   if (command == "enable" || command == "remove") {
      if (n != 2)
         return HSI_STATUS_BAD_PARAM;
      if (!rs)
         return HSI_STATUS_NOT_FOUND;
      if (command == "enable") {
         rs->enabled = true;
      } else {
         state.erase(state.begin() + (rs - state.data()));
      }
      return HSI_STATUS_OK;
   }
   if (command == "addRule") {
      // rule name, then direction, action, protocol, first and last port
      if (n != 8 || !IsString(p, 2))
         return HSI_STATUS_BAD_PARAM;
      KexFw::Rule rule{Str(p, 2), {}};
      for (size_t i = 3; i < n; ++i) {
         if (!IsInt(p, i))
            return HSI_STATUS_BAD_PARAM;
         rule.values.push_back(std::get<int64_t>(p->entries[i]));
      }
      const int64_t first = rule.values[3];
      const int64_t last = rule.values[4];
      if (first < 1 || last > 65535 || first > last)
         return HSI_STATUS_BAD_PARAM;
      if (!rs)
         return HSI_STATUS_NOT_FOUND;
      for (const auto& r : rs->rules) {
         if (r.name == rule.name)
            return HSI_STATUS_EXISTS;
      }
      rs->rules.push_back(rule);
      return HSI_STATUS_OK;
   }
   if (command == "removeRule") {
      if (n != 3 || !IsString(p, 2))
         return HSI_STATUS_BAD_PARAM;
      if (!rs)
         return HSI_STATUS_NOT_FOUND;
      for (auto it = rs->rules.begin(); it != rs->rules.end(); ++it) {
         if (it->name == Str(p, 2)) {
            rs->rules.erase(it);
            return HSI_STATUS_OK;
         }
      }
      return HSI_STATUS_NOT_FOUND;
   }
   return HSI_STATUS_BAD_PARAM;
}

} // namespace

extern "C" HSI_ParamList* HSI_ParamListCreate(int kind, int capacity)
{
   if (capacity <= 0 || (kind != 0 && kind != 1))
      return nullptr;
   auto* list = new HSI_ParamList();
   list->kind = kind;
   list->capacity = static_cast<size_t>(capacity);
   return list;
}

extern "C" int32_t HSI_ParamListAddString(HSI_ParamList* list, const char* value)
{
   if (!list || !value)
      return HSI_STATUS_BAD_PARAM;
   if (list->entries.size() >= list->capacity)
      return HSI_STATUS_LIMIT;
   list->entries.emplace_back(std::string(value));
   return HSI_STATUS_OK;
}

extern "C" int32_t HSI_ParamListAddInt(HSI_ParamList* list, int64_t value)
{
   if (!list)
      return HSI_STATUS_BAD_PARAM;
   if (list->entries.size() >= list->capacity)
      return HSI_STATUS_LIMIT;
   list->entries.emplace_back(value);
   return HSI_STATUS_OK;
}

extern "C" void HSI_ParamListDestroy(HSI_ParamList* list) { delete list; }

extern "C" uint32_t HSI_ParamListUsedCount(const HSI_ParamList* list)
{
   return list ? static_cast<uint32_t>(list->entries.size()) : 0;
}

extern "C" int32_t HSI_Set(uint32_t node, HSI_ParamList* instances, HSI_ParamList* params, int, int)
{
   if (node != HSI_NODE_firewall_command)
      return HSI_STATUS_BAD_NODE;
   if (!params || params->kind != 0)
      return HSI_STATUS_BAD_PARAM;
   if (int32_t status = 0; Record("set:" + Join(params), status))
      return status;
   if (!instances || instances->kind != 1 || instances->entries.size() != 1 || !IsString(instances, 0))
      return HSI_STATUS_BAD_PARAM;
   if (Str(instances, 0) != kInstance)
      return HSI_STATUS_NOT_FOUND;
   FileLock lock(LOCK_EX);
   if (!lock.Held())
      return HSI_STATUS_FAILURE;
   std::vector<KexFw::Ruleset> state = Load();
   if (int32_t status = RunCommand(params, state))
      return status;
   return Store(state) ? HSI_STATUS_OK : HSI_STATUS_FAILURE;
}

int32_t KexFw_GetRuleset(const void* argsIn, void* out, uint32_t outSize)
{
   const auto* args = static_cast<const HSI_ParamList*>(argsIn);
   if (int32_t status = 0; Record("get:" + Join(args), status))
      return status;
   std::string name;
   if (int32_t status = RulesetArgument(args, name))
      return status;
   if (outSize < HSI_FIREWALL_RULESET_RECORD_SIZE)
      return HSI_STATUS_BAD_SIZE;
   FileLock lock(LOCK_SH);
   std::vector<KexFw::Ruleset> state = Load();
   const KexFw::Ruleset* rs = Find(state, name);
   auto* record = static_cast<char*>(out);
   std::memset(record, 0, HSI_FIREWALL_RULESET_RECORD_SIZE);
   if (rs) {
      std::snprintf(record, HSI_FIREWALL_RULESET_ENABLED_OFFSET, "%s", rs->name.c_str());
      record[HSI_FIREWALL_RULESET_ENABLED_OFFSET] = rs->enabled ? 1 : 0;
   }
   return HSI_STATUS_OK;
}

extern "C" int32_t HSI_GetInstanceListAlloc(uint32_t node, HSI_ParamList* args, HSI_ParamList** out)
{
   if (node != HSI_NODE_firewall_ruleset_rules)
      return HSI_STATUS_BAD_NODE;
   if (!out)
      return HSI_STATUS_BAD_PARAM;
   if (int32_t status = 0; Record("rules:" + Join(args), status))
      return status;
   std::string name;
   if (int32_t status = RulesetArgument(args, name))
      return status;
   FileLock lock(LOCK_SH);
   std::vector<KexFw::Ruleset> state = Load();
   const KexFw::Ruleset* rs = Find(state, name);
   if (!rs)
      return HSI_STATUS_NOT_FOUND;
   auto* list = new HSI_ParamList();
   list->kind = 1;
   list->capacity = rs->rules.size();
   for (const auto& rule : rs->rules)
      list->entries.emplace_back(rule.name);
   *out = list;
   return HSI_STATUS_OK;
}

namespace KexFw {

std::vector<Ruleset> ReadRulesets()
{
   FileLock lock(LOCK_SH);
   return Load();
}

void Reset()
{
   FileLock lock(LOCK_EX);
   Store({});
}

std::vector<std::string> Calls()
{
   std::lock_guard<std::mutex> g(g_lock);
   return g_calls;
}

void ClearCalls()
{
   std::lock_guard<std::mutex> g(g_lock);
   g_calls.clear();
}

void FailNext(const std::string& prefix, int32_t status, int count)
{
   std::lock_guard<std::mutex> g(g_lock);
   g_faults.push_back(Fault{prefix, status, count});
}

void ClearFaults()
{
   std::lock_guard<std::mutex> g(g_lock);
   g_faults.clear();
}

} // namespace KexFw

/*
 * Hands out named log channels, feeds the C libraries' messages into them and silences the lines
 * of marked tries. A library message is matched by its leading text against PrefixTable(), which
 * is read without a lock and so must be filled before other threads log; unmatched messages go to
 * the Libs channel. Quiet tries share one token set: BeginQuietTry() adds a token, QuietTryScope
 * puts it into the thread's operation id, KeepLine() drops lines whose id holds a live token, and
 * EndQuietTry() lets them through again.
 */
#include "shared/TavLogger.h"
#include "shared/QuietTry.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "platform/kernix/App.h"
#include "platform/kernix/Exception.h"
#include "platform/kernix/Logger.h"
#include "platform/pemb/Ketra.h"
#include "platform/pemb/Pemb.h"

namespace TavLogger {
namespace {

using Kernix::Service::Logger;

// The logger channels are created under; null while the application is not
// initialised.
Logger* AppLogger()
{
   if (!Kernix::Service::IsAppInitialized()) {
      return nullptr;
   }
   return Kernix::Service::GetApp()->GetLogger();
}

// Sorted by prefix; written once during start-up, read without a lock.
std::vector<std::pair<std::string, Logger*>>& PrefixTable()
{
   static auto* table = new std::vector<std::pair<std::string, Logger*>>();
   return *table;
}

} // namespace

Logger* GetLogger(const char* name, Kernix::StaticSingletonRef<Logger>& slot)
{
   if (Logger* l = slot.Get()) {
      return l;
   }
   Logger* app = AppLogger();
   if (app == nullptr) {
      return Logger::sDefaultLogger;
   }
   Kernix::Ref<Logger> created;
   app->CreateLogger(name, created);
   // Another thread may have installed its logger first, so the result of Install() is returned
   // and not the logger created here.
   return slot.Install(created.get());
}

void SetLevel(const std::string& module, const std::string& level)
{
   Kernix::Service::LogManager::sInstance->SetLogLevel(module, level, false);
}

void GetModules(std::vector<std::string>& modules)
{
   Kernix::Service::LogManager::LoggerList loggers;
   Kernix::Service::LogManager::sInstance->GetLoggers("", loggers);
   for (const auto& entry : loggers) {
      modules.push_back(entry.first);
   }
}

// The table is reached only for 0 to 7, its eight entries; other numbers are clamped. So -1 gives
// 5, 1 gives 2, 6 gives 6 and 12 gives 7.
int MapLibLevel(int libLevel)
{
   static const int kMap[] = {5, 2, 3, 4, 5, 5, 6, 7};
   if (libLevel < 0) {
      return 5;
   }
   if (libLevel > 7) {
      return 7;
   }
   return kMap[libLevel];
}

void FilterLogFunc(int libLevel, char* msg) noexcept
{
   try {
      const auto& table = PrefixTable();
      Logger* channel = nullptr;
      // Lower bound over the prefixes, comparing each prefix with the same
      // number of leading characters of the message.
      auto it = std::lower_bound(table.begin(), table.end(), msg, [](const auto& entry, const char* m) {
         // Relies on the table being sorted in the same byte order. "UQTRAN: up" passes the four
         // smaller prefixes and stops at "UQTRAN", equal over its six characters. If one prefix
         // began another, the shorter one would be found.
         return std::strncmp(entry.first.c_str(), m, entry.first.size()) < 0;
      });
      if (it != table.end() && std::strncmp(it->first.c_str(), msg, it->first.size()) == 0) {
         channel = it->second;
      }
      if (channel == nullptr) {
         channel = LibsLog();
      }
      const int level = MapLibLevel(libLevel);
      // Higher numbers are more detailed levels: a line above the channel's level is dropped
      // before the library's buffer is changed.
      if (channel->GetLevel() < level) {
         return;
      }
      const size_t len = std::strlen(msg);
      if (len > 0 && msg[len - 1] == '\n') {
         msg[len - 1] = '\0';
      }
      // The message is passed as an argument, not as the format, so percent signs in it are not
      // taken for placeholders.
      channel->Log(level, "%1", static_cast<const char*>(msg));
   } catch (...) {
      // An exception must not unwind into the C library that called this hook, so the process ends
      // instead.
      std::terminate();
   }
}

void InitLorimLibLogging()
{
   Pemb_SetProductInfo(Ketra_GetName(), Ketra_GetVersion(), Ketra_GetBuildNumberString(), Ketra_GetCompilationOption());
   Pemb_Handle* handle = Pemb_InitWithCustomInt(nullptr, &FilterLogFunc, 5);
   KERNIX_ASSERT(handle != nullptr);
}

void PrepareLibKernixLoggers()
{
   std::map<std::string, Logger*> prefixes = {
      {"TOSKMGR", UqIpcManagerLog()}, {"UQTRAN", UqTransportLog()},    {"PARVLIB-DSCPTR", ParvLibDescriptorLog()},
      {"GrusLib", GrusLibLog()},      {"MdvCrossfd", MdvCrossFdLog()},
   };
   auto& table = PrefixTable();
   for (const auto& entry : prefixes) {
      table.emplace_back(entry.first, entry.second);
   }
   // FilterLogFunc() searches by halving, so the table must be sorted again after entries are
   // added.
   std::sort(table.begin(), table.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

// Each accessor owns its slot, which is initialised at compile time and so can be used during
// static initialisation. The suffix is added to the name as given: Stats defines StatsLog(), and
// StatsLog defines StatsLogLog().
#define TAV_CHANNEL(name)                                       \
   Logger* name##Log()                                          \
   {                                                            \
      static constinit Kernix::StaticSingletonRef<Logger> slot; \
      return GetLogger(#name, slot);                            \
   }

TAV_CHANNEL(AgentConnection)
TAV_CHANNEL(Asio)
TAV_CHANNEL(Checksum)
TAV_CHANNEL(ConfigManager)
TAV_CHANNEL(Consolidate)
TAV_CHANNEL(Db)
TAV_CHANNEL(Delta)
TAV_CHANNEL(Diag)
TAV_CHANNEL(DiskCopy)
TAV_CHANNEL(ParvLibDescriptor)
TAV_CHANNEL(DiskMove)
TAV_CHANNEL(UqIpcManager)
TAV_CHANNEL(UqTransport)
TAV_CHANNEL(WydConnection)
TAV_CHANNEL(External)
TAV_CHANNEL(Failover)
TAV_CHANNEL(GrusLib)
TAV_CHANNEL(Firewall)
TAV_CHANNEL(GroupErr)
TAV_CHANNEL(Host)
TAV_CHANNEL(HostAgentConnection)
TAV_CHANNEL(HostCreds)
TAV_CHANNEL(HostPicker)
TAV_CHANNEL(Image)
TAV_CHANNEL(IoTrackers)
TAV_CHANNEL(Libs)
TAV_CHANNEL(LocalDisk)
TAV_CHANNEL(MdvCrossFd)
TAV_CHANNEL(Main)
TAV_CHANNEL(Memory)
TAV_CHANNEL(Misc)
TAV_CHANNEL(PersistentCleanup)
TAV_CHANNEL(PolicyEngine)
TAV_CHANNEL(PropertyCollector)
TAV_CHANNEL(Proxy)
TAV_CHANNEL(Recover)
TAV_CHANNEL(RemoteArchive)
TAV_CHANNEL(RemoteStorageTest)
TAV_CHANNEL(RemoteTask)
TAV_CHANNEL(ReplicaTaskManager)
TAV_CHANNEL(SSL)
TAV_CHANNEL(Scheduler)
TAV_CHANNEL(SessionManager)
TAV_CHANNEL(Setup)
TAV_CHANNEL(Silent)
TAV_CHANNEL(Soap)
TAV_CHANNEL(StateExecutor)
TAV_CHANNEL(Stats)
TAV_CHANNEL(StatsLog)
TAV_CHANNEL(StorageManager)
TAV_CHANNEL(StorageMap)
TAV_CHANNEL(Testing)
TAV_CHANNEL(Transport)
TAV_CHANNEL(WireProtocolClient)
TAV_CHANNEL(WireProtocolClientTests)

#undef TAV_CHANNEL

// ---- quiet tries ----

namespace {

constexpr const char* kOpIdKey = "opID";
constexpr const char* kTokenPrefix = "quiet";

// The lock guards tokens. size repeats the set's size so that logging threads can skip the lock
// while no try is quiet. next only grows, so a token is not handed out twice.
struct QuietTries {
   std::shared_mutex lock;
   std::set<std::string, std::less<>> tokens;
   std::atomic<size_t> size{0};
   std::atomic<uint64_t> next{0};
};

QuietTries& Quiet()
{
   static QuietTries* q = new QuietTries(); // used by every thread that logs, until the end
   return *q;
}

// Looks at the form alone, not at whether the try is still live: "quiet12" is a token, "quiet" and
// "quiet1x" are not.
bool IsToken(std::string_view part)
{
   const std::string_view prefix(kTokenPrefix);
   if (part.size() <= prefix.size() || part.substr(0, prefix.size()) != prefix)
      return false;
   return std::all_of(part.begin() + static_cast<std::ptrdiff_t>(prefix.size()), part.end(),
                      [](char c) { return c >= '0' && c <= '9'; });
}

// Calls f on each ':'-separated part of an operation id until it returns
// true; returns whether one did.
template <class F>
bool AnyPart(std::string_view opId, F f)
{
   while (!opId.empty()) {
      const size_t colon = opId.find(':');
      if (f(opId.substr(0, colon)))
         return true;
      // The last part has no colon after it. Without this break, npos + 1 would wrap to 0, nothing
      // would be removed and the loop would not end.
      if (colon == std::string_view::npos)
         break;
      opId.remove_prefix(colon + 1);
   }
   return false;
}

// Returning false drops the line. Panic lines pass in any case, and so do lines without an
// operation id. While "quiet3" is live, a line with the id "op7:quiet3" is dropped.
bool KeepLine(const Kernix::Service::Logger&, int level, const Kernix::Service::LogContextItems& context)
{
   QuietTries& q = Quiet();
   if (q.size.load(std::memory_order_acquire) == 0 || level <= Kernix::Service::Logger::LEVEL_PANIC)
      return true;
   for (const auto& [key, value] : context) {
      if (key == kOpIdKey) {
         std::shared_lock g(q.lock);
         return !AnyPart(value, [&](std::string_view part) { return IsToken(part) && q.tokens.count(part) != 0; });
      }
   }
   return true;
}

} // namespace

std::string BeginQuietTry()
{
   static std::once_flag installed;
   std::call_once(installed, [] { Kernix::Service::LogManager::sInstance->SetLineFilter(&KeepLine); });
   QuietTries& q = Quiet();
   // fetch_add returns the old value, so the first token is "quiet1".
   std::string token = kTokenPrefix + std::to_string(q.next.fetch_add(1) + 1);
   std::unique_lock g(q.lock);
   q.tokens.insert(token);
   // Stored while the lock is held, so that two overlapping calls cannot leave an older count
   // behind.
   q.size.store(q.tokens.size(), std::memory_order_release);
   return token;
}

void EndQuietTry(const std::string& token)
{
   QuietTries& q = Quiet();
   std::unique_lock g(q.lock);
   q.tokens.erase(token);
   q.size.store(q.tokens.size(), std::memory_order_release);
}

bool IsTryQuiet(const std::string& token)
{
   QuietTries& q = Quiet();
   std::shared_lock g(q.lock);
   return q.tokens.count(token) != 0;
}

bool ThisThreadIsQuiet()
{
   QuietTries& q = Quiet();
   if (q.size.load(std::memory_order_acquire) == 0)
      return false;
   const std::string opId = Kernix::Service::GetLogContext(kOpIdKey);
   std::shared_lock g(q.lock);
   return AnyPart(opId, [&](std::string_view part) { return IsToken(part) && q.tokens.count(part) != 0; });
}

QuietTryScope::QuietTryScope(const std::string& token)
{
   if (token.empty())
      return;
   _previous = Kernix::Service::GetLogContext(kOpIdKey);
   // The token is appended, so the operation id stays readable and scopes can nest: "op7" becomes
   // "op7:quiet3". The destructor puts the whole earlier id back, so scopes must end on the same
   // thread in reverse order.
   Kernix::Service::SetLogContext(kOpIdKey, _previous.empty() ? token : _previous + ":" + token);
   _set = true;
}

QuietTryScope::~QuietTryScope()
{
   if (_set)
      Kernix::Service::SetLogContext(kOpIdKey, _previous);
}

// Takes every token out of the thread's operation id for the life of the object, so that its lines
// are written even inside a quiet try: "op7:quiet3:sub" becomes "op7:sub". An id without tokens is
// left alone.
OutsideQuietTries::OutsideQuietTries()
{
   const std::string current = Kernix::Service::GetLogContext(kOpIdKey);
   std::string kept;
   if (!AnyPart(current, [](std::string_view part) { return IsToken(part); }))
      return;
   AnyPart(current, [&](std::string_view part) {
      if (!IsToken(part))
         kept.append(kept.empty() ? "" : ":").append(part);
      // Returning false makes AnyPart() go on to the end, so every part is visited.
      return false;
   });
   _previous = current;
   Kernix::Service::SetLogContext(kOpIdKey, kept);
   _set = true;
}

OutsideQuietTries::~OutsideQuietTries()
{
   if (_set)
      Kernix::Service::SetLogContext(kOpIdKey, _previous);
}

} // namespace TavLogger

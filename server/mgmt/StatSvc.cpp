#include "server/mgmt/StatSvc.h"

#include "platform/kernix/Logger.h"
#include "platform/kernix/SystemFactory.h"
#include "platform/kernix/ThreadPool.h"
#include "platform/zulat/Array.h"
#include "server/core/IoMemoryControl.h"
#include "server/core/IoTracker.h"
#include "server/core/StatsEvents.h"
#include "server/core/TavWorkQueue.h"
#include "server/db/DbEngine.h"
#include "server/db/DbServices.h"
#include "server/mgmt/StatSvcOptions.h"
#include "server/storage/DatastoreIoControl.h"
#include "shared/TavLogger.h"

#include <cstdio>

namespace TavServer {

using Kernix::Service::Logger;

StatEvent StatEvent::From(const StatsEvent& event)
{
   StatEvent out;
   for (const auto& [key, value] : event.fields) {
      if (std::holds_alternative<std::string>(value)) {
         out.Add(key, std::get<std::string>(value));
      } else {
         out.Add(key, std::get<int64_t>(value));
      }
   }
   return out;
}

namespace {

// JSON string escaping; refuses text that is not well-formed UTF-8 (the
// process works in UTF-8, so there is nothing to convert first).
bool JsonEscape(const std::string& in, std::string& out)
{
   const auto* p = reinterpret_cast<const unsigned char*>(in.data());
   const size_t n = in.size();
   for (size_t i = 0; i < n;) {
      const unsigned char c = p[i];
      if (c < 0x80) {
         switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
               if (c < 0x20) {
                  char esc[8];
                  std::snprintf(esc, sizeof(esc), "\\u%04x", c);
                  out += esc;
               } else {
                  out += static_cast<char>(c);
               }
         }
         ++i;
         continue;
      }
      size_t len = 0;
      uint32_t cp = 0;
      if ((c & 0xE0) == 0xC0) {
         len = 2;
         cp = c & 0x1F;
      } else if ((c & 0xF0) == 0xE0) {
         len = 3;
         cp = c & 0x0F;
      } else if ((c & 0xF8) == 0xF0) {
         len = 4;
         cp = c & 0x07;
      } else {
         return false;
      }
      if (i + len > n) {
         return false;
      }
      for (size_t k = 1; k < len; ++k) {
         if ((p[i + k] & 0xC0) != 0x80) {
            return false;
         }
         cp = (cp << 6) | (p[i + k] & 0x3F);
      }
      const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
      if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
         return false;
      }
      out.append(in, i, len);
      i += len;
   }
   return true;
}

const std::string& LocalHostName()
{
   static const std::string name = Kernix::System::GetHostName();
   return name;
}

bool WriteValue(const StatEvent::Value& value, std::string& out)
{
   if (const auto* text = std::get_if<std::string>(&value)) {
      out += '"';
      if (!JsonEscape(*text, out)) {
         return false;
      }
      out += '"';
      return true;
   }
   std::visit(
      [&out](const auto& v) {
         if constexpr (!std::is_same_v<std::decay_t<decltype(v)>, std::string>) {
            out += std::to_string(v);
         }
      },
      value);
   return true;
}

} // namespace

bool WriteEventJson(const StatEvent& event, std::string& out)
{
   out.clear();
   out.reserve(512);
   out += '{';
   std::string name;
   auto entry = [&out](const std::string& key, const StatEvent::Value& value) -> bool {
      out += '"';
      out += key;
      out += "\":";
      return WriteValue(value, out);
   };
   for (const auto& [key, value] : event.Entries()) {
      if (!entry(key, value)) {
         Kernix::Service::Log(TavLogger::StatsLogLog(), Logger::LEVEL_WARNING, "Cannot format value '%1' for event %2",
                              std::get<std::string>(value), name);
         return false;
      }
      if (key == "eventID") {
         if (const auto* text = std::get_if<std::string>(&value)) {
            name = *text;
         }
      }
      out += ',';
   }
   if (name.empty()) {
      entry("eventID", std::string("tavServerStats"));
      out += ',';
   }
   if (!entry("serverID", DbServices::DurableHostId()) || !(out += ',', entry("orvHostName", LocalHostName()))) {
      Kernix::Service::Log(TavLogger::StatsLogLog(), Logger::LEVEL_WARNING, "Cannot format value '%1' for event %2",
                           LocalHostName(), name);
      return false;
   }
   out += ',';
   entry("tavEvent", int64_t{1});
   out += '}';
   return true;
}

void StatSvc::TakeEvents(Zulat::Array<std::string>& out)
{
   std::vector<std::string> texts;
   TakeEvents(texts);
   for (auto& t : texts) {
      out.values.push_back(std::move(t));
   }
}

namespace {
std::mutex gInstallLock;
Kernix::Ref<StatSvcBase> gService;
} // namespace

TavError StatSvc::Create()
{
   Kernix::Ref<StatSvcBase> made;
   if (StatSvcOptions::statServiceEnabled) {
      made = Kernix::Ref<StatSvcBase>(new StatSvcImpl());
   } else {
      Kernix::Service::Log(TavLogger::StatsLog(), Logger::LEVEL_WARNING, "Stat service not enabled, nothing to do");
      made = Kernix::Ref<StatSvcBase>(new StatSvcNoOpImpl());
   }
   {
      std::lock_guard<std::mutex> guard(gInstallLock);
      if (gService) {
         return TavError::NONE; // the installed one stays
      }
      gService = made;
   }
   // Events of the lower layers reach the service from now on.
   StatsEvents::SetSink([](const StatsEvent& event) {
      if (Kernix::Ref<StatSvc> svc = StatSvc::Get()) {
         svc->PostEvent(StatEvent::From(event));
      }
   });
   return made->Start();
}

Kernix::Ref<StatSvc> StatSvc::Get()
{
   std::lock_guard<std::mutex> guard(gInstallLock);
   return Kernix::Ref<StatSvc>(gService.get());
}

void StatSvc::DestroyForTest()
{
   Kernix::Ref<StatSvcBase> svc;
   {
      std::lock_guard<std::mutex> guard(gInstallLock);
      svc = std::move(gService);
      gService = nullptr;
   }
   StatsEvents::SetSink(nullptr);
   if (svc) {
      svc->Stop();
   }
}

void StatSvcImpl::Cache(const StatEvent& event)
{
   std::lock_guard<std::mutex> guard(_lock);
   // A cache of 0 keeps nothing (and counts every event as dropped).
   const size_t limit = StatSvcOptions::maxEventCache;
   bool dropped = false;
   while (!_events.empty() && _events.size() >= limit) {
      _events.pop_front();
      dropped = true;
   }
   if (dropped || limit == 0) {
      ++_missed;
      if (StatSvcOptions::missedEventThreshold != 0 && _missed >= StatSvcOptions::missedEventThreshold) {
         Kernix::Service::Log(TavLogger::StatsLogLog(), Logger::LEVEL_WARNING, "Missed %1 events", _missed);
         _missed = 0;
      }
   }
   if (limit != 0) {
      _events.push_back(event);
   }
}

void StatSvcImpl::PostStats(const StatEvent& event)
{
   if (!_running.load()) {
      return;
   }
   Cache(event);
}

void StatSvcImpl::PostEvent(const StatEvent& event)
{
   if (!_running.load()) {
      return;
   }
   std::string json;
   if (!WriteEventJson(event, json)) {
      return;
   }
   Kernix::Service::Log(TavLogger::StatsLogLog(), Logger::LEVEL_INFO, "TavEvent: %1", json);
   Cache(event);
}

void StatSvcImpl::TakeEvents(std::vector<std::string>& out)
{
   std::list<StatEvent> taken;
   {
      std::lock_guard<std::mutex> guard(_lock);
      taken.swap(_events);
   }
   std::string json;
   for (const StatEvent& e : taken) {
      if (WriteEventJson(e, json)) {
         out.push_back(json);
      }
   }
}

namespace {

uint64_t MinutesUs(uint32_t minutes) { return uint64_t{minutes} * 60000000ull; }

} // namespace

void StatSvcImpl::ScheduleLocked(Report report, int64_t used, int64_t highWater)
{
   uint32_t minutes = 0;
   switch (report) {
      case kThreads: minutes = TavConfigOpts::threadMonitorIntervalMin(); break;
      case kDbMemory: minutes = StatSvcOptions::dbMemMonitorIntervalMin; break;
      case kDatastoreIo: minutes = StatSvcOptions::dsIoControlMonitorIntervalMin; break;
      case kIoMemory: minutes = StatSvcOptions::IOMemoryControlMonitorIntervalMin; break;
      case kQueues: minutes = StatSvcOptions::queuesStatsIntervalMin; break;
      case kPosix: minutes = TavConfigOpts::posixStatsIntervalMin(); break;
      case kReports: return;
   }
   Kernix::Ref<StatSvcImpl> self(this);
   _timers[report] = Kernix::System::GetThreadPool()->ScheduleTimer(
      MinutesUs(minutes),
      [self, report, used, highWater](Kernix::System::ScheduledItem*) { self->RunReport(report, used, highWater); });
}

void StatSvcImpl::RunReport(Report report, int64_t used, int64_t highWater)
{
   if (!_running.load()) {
      return;
   }
   switch (report) {
      case kThreads: ReportThreadUsage(); break;
      case kDbMemory: ReportDbMemUsage(used, highWater); break;
      case kDatastoreIo: DatastoreIoControl::LogAllStats(); break;
      case kIoMemory: IoMemoryControl::LogAllStats(true); break;
      case kQueues: TavWorkQueue::ReportStats(); break;
      case kPosix: IoTracker::ReportPosixStats(); break;
      case kReports: return;
   }
   std::lock_guard<std::mutex> guard(_lock);
   if (_running.load()) {
      ScheduleLocked(report, used, highWater);
   }
}

void StatSvcImpl::ReportThreadUsage()
{
   auto* pool = Kernix::System::GetThreadPool();
   int64_t idle = 0;
   int64_t running = 0;
   if (!pool->GetPerfCounter("/ThreadPool/Kernix/IdleThreads", idle)) {
      idle = 0;
   }
   if (!pool->GetPerfCounter("/ThreadPool/Kernix/RunningThreads", running)) {
      running = 0;
   }
   StatEvent ev;
   ev.Add("eventID", std::string("threadUsage"));
   ev.Add("IdleThreads", static_cast<uint64_t>(idle));
   ev.Add("RunningThreads", static_cast<uint64_t>(running));
   ev.Add("TotalThreads", static_cast<uint64_t>(idle + running));
   PostEvent(ev);
}

void StatSvcImpl::ReportDbMemUsage(int64_t& previousUsed, int64_t& previousHighWater)
{
   int64_t used = 0;
   int64_t highWater = 0;
   DbEngine::GetMemoryUsage(used, highWater);
   const bool changed = used != previousUsed || highWater != previousHighWater;
   previousUsed = used;
   previousHighWater = highWater;
   if (!changed) {
      return;
   }
   StatEvent ev;
   ev.Add("eventID", std::string("dbMemUsage"));
   ev.Add("used", used);
   ev.Add("highWater", highWater);
   PostEvent(ev);
}

TavError StatSvcImpl::Start()
{
   std::lock_guard<std::mutex> guard(_lock);
   _running = true;
   for (int r = 0; r < kReports; ++r) {
      ScheduleLocked(static_cast<Report>(r));
   }
   return TavError::NONE;
}

void StatSvcImpl::Stop()
{
   std::lock_guard<std::mutex> guard(_lock);
   _running = false;
   for (auto& timer : _timers) {
      if (timer) {
         timer->Cancel();
         timer = nullptr;
      }
   }
}

} // namespace TavServer

// StatSvc: the process-wide collector of observability events.
//
// A producer posts an event (a StatEvent whose "eventID" names what
// happened); the service writes it as one JSON line ("TavEvent: {...}") to
// the StatsLog channel and keeps the newest maxEventCache events, which the
// server manager takes as JSON texts (TakeEvents). Statistics log channels
// post their periodic records with PostStats: cached, not logged. The
// service also runs six periodic reports (thread use, database memory,
// datastore IO control, IO memory control, work queues, POSIX calls).
//
// Layers below the service post through StatsEvents::Post (server/core);
// Create installs the service as that sink.
//
// Threads: every operation may be called from any thread. The cache and the
// count of dropped events are guarded by the service's mutex; formatting
// happens outside it. Posting while the service is not running (before Start
// or after Stop) does nothing.
#pragma once

#include "platform/kernix/Object.h"
#include "platform/kernix/WorkQueue.h"
#include "shared/TavError.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

namespace Zulat {
template <class T>
class Array;
}

namespace TavServer {

struct StatsEvent;

// Named values, visited in byte order of their keys; a key occurs once (a
// second Add of a key replaces the value).
class StatEvent {
public:
   using Value = std::variant<std::string, uint32_t, int32_t, uint64_t, int64_t>;

   void Add(const std::string& key, Value value) { _entries[key] = std::move(value); }
   // Keeps the value already there.
   bool AddIfAbsent(const std::string& key, Value value) { return _entries.emplace(key, std::move(value)).second; }
   const std::map<std::string, Value>& Entries() const { return _entries; }
   bool Empty() const { return _entries.empty(); }
   void Clear() { _entries.clear(); }

   // The event a lower layer posted (text and 64-bit values).
   static StatEvent From(const StatsEvent& event);

private:
   std::map<std::string, Value> _entries;
};

// The JSON text of an event: its entries in key order ("eventID"
// "tavServerStats" after them when the event has none), then "serverID",
// "orvHostName" and "tavEvent":1. False (and a warning) when a text value
// cannot be written as JSON.
bool WriteEventJson(const StatEvent& event, std::string& out);

class StatSvc : public Kernix::ObjectImpl {
public:
   virtual void PostStats(const StatEvent& event) = 0;
   virtual void PostEvent(const StatEvent& event) = 0;
   // Moves the cached events out, oldest first, as JSON texts.
   virtual void TakeEvents(std::vector<std::string>& out) = 0;
   void TakeEvents(Zulat::Array<std::string>& out);

   // Makes the service the option statServiceEnabled chooses, installs it
   // (a service already installed stays) and starts it.
   static TavError Create();
   // The installed service, or null before Create.
   static Kernix::Ref<StatSvc> Get();
   // Stops and uninstalls the service (tests; the process keeps its
   // service to the end).
   static void DestroyForTest();
};

class StatSvcBase : public StatSvc {
public:
   virtual TavError Start() = 0;
   virtual void Stop() = 0;
};

class StatSvcNoOpImpl : public StatSvcBase {
public:
   void PostStats(const StatEvent&) override {}
   void PostEvent(const StatEvent&) override {}
   void TakeEvents(std::vector<std::string>&) override {}
   TavError Start() override { return TavError::NONE; }
   void Stop() override {}
};

class StatSvcImpl : public StatSvcBase {
public:
   StatSvcImpl() = default;
   StatSvcImpl(const StatSvcImpl&) = delete;
   StatSvcImpl& operator=(const StatSvcImpl&) = delete;

   void PostStats(const StatEvent& event) override;
   void PostEvent(const StatEvent& event) override;
   void TakeEvents(std::vector<std::string>& out) override;
   TavError Start() override;
   void Stop() override;

   // The periodic reports (run by their timers).
   void ReportThreadUsage();
   // Posts when the pair differs from the previous one, which it then
   // replaces.
   void ReportDbMemUsage(int64_t& previousUsed, int64_t& previousHighWater);

private:
   enum Report { kThreads, kDbMemory, kDatastoreIo, kIoMemory, kQueues, kPosix, kReports };

   void Cache(const StatEvent& event);
   // Under _lock.
   void ScheduleLocked(Report report, int64_t used = 0, int64_t highWater = 0);
   void RunReport(Report report, int64_t used, int64_t highWater);

   std::mutex _lock;
   std::atomic<bool> _running{false};
   std::list<StatEvent> _events;
   uint32_t _missed = 0;
   Kernix::Ref<Kernix::System::ScheduledItem> _timers[kReports];
};

} // namespace TavServer

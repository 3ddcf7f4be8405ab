/*
 * Carries statistics from lower layers to whatever has been installed to receive them. Events go
 * through Post to the current sink, or to the log when there is none. Traffic sums collect in a
 * per-connection record without locking and reach the shared counters in batches. The installed
 * sink, counters and maker share one mutex, which is held only to swap or copy them, so the sink
 * and the maker run outside it.
 */
#include "server/core/StatsEvents.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "platform/kernix/Exception.h"
#include "platform/kernix/Logger.h"
#include "platform/kernix/Time.h"
#include "shared/TavLogger.h"

namespace TavServer {

// Returns the first match, so when Add has stored a name twice the earlier value wins. The pointer
// refers into fields and may dangle once another field is added.
const StatsEvent::Value* StatsEvent::Find(const std::string& name) const
{
   for (const auto& [key, value] : fields) {
      if (key == name) {
         return &value;
      }
   }
   return nullptr;
}

int64_t StatsEvent::Int(const std::string& name, int64_t missing) const
{
   // A field holding text counts as missing here: nothing is converted, so "5" stored as a string
   // gives the fallback.
   const Value* v = Find(name);
   return v != nullptr && std::holds_alternative<int64_t>(*v) ? std::get<int64_t>(*v) : missing;
}

std::string StatsEvent::Text(const std::string& name) const
{
   const Value* v = Find(name);
   return v != nullptr && std::holds_alternative<std::string>(*v) ? std::get<std::string>(*v) : "";
}

namespace {
// Defaults are one second, in microseconds, and 10 MiB (10 * 1024 * 1024). They are atomic because
// connections on other threads read them in Add.
std::atomic<int64_t> gFlushCycleUs{1000000};
std::atomic<int64_t> gFlushBytes{10485760};
} // namespace

void TrafficStatsRecord::SetFlushLimits(int64_t cycleUs, int64_t bytes)
{
   gFlushCycleUs = cycleUs;
   gFlushBytes = bytes;
}

// Also restarts the flush cycle, by taking the current time as the new start.
void TrafficStatsRecord::Reset(uint32_t type)
{
   *this = TrafficStatsRecord();
   _trafficType = type;
   _startTime = static_cast<int64_t>(Kernix::System::GetMonotonicTime());
}

void TrafficStatsRecord::Add(uint32_t type, uint32_t direction, uint64_t bytes, StatsCounters* stats)
{
   if (type != _trafficType) {
      Kernix::Service::Log(TavLogger::StatsLog(), Kernix::Service::Logger::LEVEL_ERROR, "values are %1 and %2", type,
                           _trafficType);
      Kernix::AssertFailed("t == _trafficType", __FILE__, __LINE__);
   }
   const auto n = static_cast<int64_t>(bytes);
   if (direction == kTrafficInbound) {
      _inboundOps += 1;
      _inboundBytes += n;
   } else if (direction == kTrafficOutbound) {
      _outboundOps += 1;
      _outboundBytes += n;
   } else if (direction == kTrafficInboundUncompressed) {
      _inboundUncompressedBytes += n;
   }
   const int64_t now = static_cast<int64_t>(Kernix::System::GetMonotonicTime());
   const int64_t limit = gFlushBytes.load();
   // All limits are inclusive: with the defaults, 10485760 inbound bytes stay in the record and
   // one more flushes it. The check runs only when traffic is added, so an idle connection keeps
   // its sums until the next Add or an explicit Flush.
   if (now - _startTime <= gFlushCycleUs.load() && _inboundBytes <= limit && _outboundBytes <= limit &&
       _inboundUncompressedBytes <= limit) {
      return;
   }
   Flush(stats);
}

void TrafficStatsRecord::Flush(StatsCounters* stats)
{
   if (stats != nullptr) {
      if (_inboundBytes > 0) {
         stats->AddTraffic(_trafficType, kTrafficInbound, static_cast<uint64_t>(_inboundBytes), _inboundOps);
      }
      if (_inboundUncompressedBytes > 0) {
         // Add counts no operations for this direction, hence the 0.
         stats->AddTraffic(_trafficType, kTrafficInboundUncompressed, static_cast<uint64_t>(_inboundUncompressedBytes),
                           0);
      }
      if (_outboundBytes > 0) {
         stats->AddTraffic(_trafficType, kTrafficOutbound, static_cast<uint64_t>(_outboundBytes), _outboundOps);
      }
   }
   // Runs with null stats as well, so the sums start again from zero either way and cannot be
   // reported twice.
   Reset(_trafficType);
}

namespace StatsEvents {
namespace {
std::mutex sinkLock;
std::shared_ptr<std::function<void(const StatsEvent&)>> sink;
Kernix::Ref<StatsCounters> serverCounters;
Kernix::Ref<ServerStatsCounters> serverStats;
HostStatsMaker hostStatsMaker;
} // namespace

void SetHostStatsMaker(HostStatsMaker maker)
{
   std::lock_guard<std::mutex> guard(sinkLock);
   hostStatsMaker = std::move(maker);
}

Kernix::Ref<HostStatsCounters> MakeHostStats(const std::string& hostId)
{
   HostStatsMaker maker;
   {
      std::lock_guard<std::mutex> guard(sinkLock);
      // Copied so that the maker runs without the lock; it may then call the other functions here,
      // which would deadlock on this non-recursive mutex.
      maker = hostStatsMaker;
   }
   return maker ? maker(hostId) : Kernix::Ref<HostStatsCounters>();
}

void SetServerStats(Kernix::Ref<ServerStatsCounters> stats)
{
   std::lock_guard<std::mutex> guard(sinkLock);
   serverStats = std::move(stats);
}

Kernix::Ref<ServerStatsCounters> ServerStats()
{
   std::lock_guard<std::mutex> guard(sinkLock);
   return serverStats;
}

void SetServerCounters(Kernix::Ref<StatsCounters> counters)
{
   std::lock_guard<std::mutex> guard(sinkLock);
   serverCounters = std::move(counters);
}

Kernix::Ref<StatsCounters> ServerCounters()
{
   std::lock_guard<std::mutex> guard(sinkLock);
   return serverCounters;
}

void SetSink(std::function<void(const StatsEvent&)> s)
{
   std::lock_guard<std::mutex> guard(sinkLock);
   // An empty function becomes a null pointer, which sends later events back to the log.
   sink = s ? std::make_shared<std::function<void(const StatsEvent&)>>(std::move(s)) : nullptr;
}

void Post(const StatsEvent& event)
{
   std::shared_ptr<std::function<void(const StatsEvent&)>> current;
   {
      std::lock_guard<std::mutex> guard(sinkLock);
      // Sharing ownership keeps the sink alive for this call even if SetSink replaces it
      // meanwhile. The old sink may thus still be running after SetSink has returned.
      current = sink;
   }
   if (current) {
      (*current)(event);
      return;
   }
   // No statistics service takes events yet: the log keeps them.
   std::string text;
   // Joins the fields in the order they were added: eventID "queue" and depth 3 give
   // "eventID=queue, depth=3".
   for (const auto& [key, value] : event.fields) {
      text += text.empty() ? "" : ", ";
      text += key + "=" +
              (std::holds_alternative<int64_t>(value) ? std::to_string(std::get<int64_t>(value))
                                                      : std::get<std::string>(value));
   }
   Kernix::Service::Log(TavLogger::StatsLog(), Kernix::Service::Logger::LEVEL_INFO, "Event: %1", text);
}

} // namespace StatsEvents
} // namespace TavServer

// StatsEvents: how the layers below the statistics service post
// observability events ("queue", "posixCalls", "ioStats", "deltaSyncStart",
// ...) and change statistics counters without naming the service or the
// statistics classes.
//
// The statistics service installs the sink when it is created; until then
// an event is written to the Stats log channel at info level. The server's
// statistics install their counters at start-up; until then (and in tests
// that install none) ServerCounters is null. Post, SetSink and the counter
// accessors may be called from any thread; the sink runs on the posting
// thread.
#pragma once

#include "platform/kernix/Object.h"
#include "types/TavReplica.h"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace TavServer {

// Field name -> text or 64-bit integer, in the order the fields were added;
// "eventID" names the event.
struct StatsEvent {
   using Value = std::variant<std::string, int64_t>;
   std::vector<std::pair<std::string, Value>> fields;

   void Add(const std::string& name, Value value) { fields.emplace_back(name, std::move(value)); }
   const Value* Find(const std::string& name) const;
   int64_t Int(const std::string& name, int64_t missing = 0) const;
   std::string Text(const std::string& name) const;
};

// Counter numbers of UpdateCounter (the statistics objects know which of
// them they keep).
enum StatsField : uint32_t {
   kStatsMdvInbound = 0,
   kStatsMdvInboundOps = 1,
   kStatsMdvOutbound = 2,
   kStatsMdvOutboundOps = 3,
   kStatsMdvInProgressInbound = 4,
   kStatsMdvInProgressInboundOps = 5,
   kStatsMdvInProgressOutbound = 6,
   kStatsMdvInProgressOutboundOps = 7,
   kStatsInstancesAborted = 8,
   kStatsInstancesCompleted = 9,
   kStatsErrors = 10,
   kStatsDisksConfigured = 11,
   kStatsGroupsAdded = 12,
   kStatsGroupsRemoved = 13,
   kStatsGroups = 14,
   kStatsImagesCreated = 15,
   kStatsSessions = 16,
   kStatsMdvInboundUncompressed = 17,
};

// Traffic type 0 (data path) is the only one the statistics accept.
// Directions: 0 inbound, 1 outbound, 2 inbound before decompression.
enum TrafficDirection : uint32_t { kTrafficInbound = 0, kTrafficOutbound = 1, kTrafficInboundUncompressed = 2 };

// A set of statistics counters (the server's, one group's, one host's).
// Safe on any thread.
class StatsCounters : public virtual Kernix::Object {
public:
   // Adds delta to the counter; a field the object does not keep is logged
   // and changes nothing.
   virtual void UpdateCounter(uint32_t field, int64_t delta) = 0;
   virtual void AddTraffic(uint32_t type, uint32_t direction, uint64_t bytes, uint32_t ops) = 0;

protected:
   ~StatsCounters() override = default;
};

// A managed object that publishes its statistics as a property, found by the
// statistics under its id on the managed-object endpoint.
class StatsReporter : public virtual Kernix::Object {
public:
   virtual void PublishStats() = 0;

protected:
   ~StatsReporter() override = default;
};

// The server's counters as the replication manager reaches them: the copy
// it publishes, and the server id, whose first setting starts the server's
// periodic statistics record.
class ServerStatsCounters : public virtual StatsCounters {
public:
   virtual Kernix::Ref<Tav::Replica::ServerStats> GetStatsCopy() const = 0;
   virtual void SetServerId(const std::string& id) = 0;

protected:
   ~ServerStatsCounters() override = default;
};

// The counters of one host object (errors, sessions) with the record it
// publishes.
class HostStatsCounters : public virtual StatsCounters {
public:
   virtual Kernix::Ref<Tav::Replica::HostStats> GetStatsCopy() const = 0;

protected:
   ~HostStatsCounters() override = default;
};

// Per-connection traffic sums, flushed into a group's counters in batches
// (after the flush cycle or once a byte count passes the flush size). A
// plain value owned by one connection and used under its serialisation.
class TrafficStatsRecord {
public:
   // The limits the statistics options give (set at start-up).
   static void SetFlushLimits(int64_t cycleUs, int64_t bytes);

   void Reset(uint32_t type);
   // REQUIRES: type is the record's type.
   void Add(uint32_t type, uint32_t direction, uint64_t bytes, StatsCounters* stats);
   // Moves the sums into stats; with no stats they are dropped.
   void Flush(StatsCounters* stats);

   int64_t InboundBytes() const { return _inboundBytes; }
   int64_t OutboundBytes() const { return _outboundBytes; }

private:
   uint32_t _trafficType = 0;
   int64_t _inboundBytes = 0;
   int64_t _inboundUncompressedBytes = 0;
   uint32_t _inboundOps = 0;
   int64_t _outboundBytes = 0;
   uint32_t _outboundOps = 0;
   int64_t _startTime = 0; // monotonic microseconds
};

namespace StatsEvents {

void SetSink(std::function<void(const StatsEvent&)> sink);
void Post(const StatsEvent& event);

// The server's counters, or null before the statistics exist.
void SetServerCounters(Kernix::Ref<StatsCounters> counters);
Kernix::Ref<StatsCounters> ServerCounters();
// The same object with its record and id, or null before it exists.
void SetServerStats(Kernix::Ref<ServerStatsCounters> stats);
Kernix::Ref<ServerStatsCounters> ServerStats();

// The statistics of a host object being made, from the installed maker (the
// server statistics'); null when none is installed.
using HostStatsMaker = std::function<Kernix::Ref<HostStatsCounters>(const std::string& hostId)>;
void SetHostStatsMaker(HostStatsMaker maker);
Kernix::Ref<HostStatsCounters> MakeHostStats(const std::string& hostId);

} // namespace StatsEvents
} // namespace TavServer

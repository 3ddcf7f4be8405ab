// IoStatsCollector: where the time of each replicated write goes, for one
// replication group or one replica disk.
//
// Each write's descriptor (the wire server's update buffer) carries a
// reference to the collector of its group or disk and a small timing record
// in its own scratch area; the write path reports each phase (started,
// issued to storage, completed by storage, acknowledged) and the collector
// keeps minimum, maximum, sum and count of seven measures. PostStats posts
// them as an "ioStats" event; the owner calls Reset. Collection can be
// switched off for all entities, or kept for chosen ones only; a collector
// created while it is off is the shared no-op collector.
//
// Threads: phase reports arrive from IO threads, pool threads and
// connections; each real collector serialises them with its own lock.
// Create and SetEnabled share one process-wide mutex. A phase report costs
// one clock read and a short locked update, and allocates nothing.
#pragma once

#include "platform/kernix/Object.h"
#include "server/core/StatsEvents.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace TavServer {

// The fields of an in-flight write that the collector reads and writes. The
// wire server's update buffer holds one (declared here so the collector
// needs nothing from the wire layer).
struct IoTimedBuffer {
   static constexpr size_t kScratchSize = 552;
   alignas(8) unsigned char scratch[kScratchSize];
   size_t scratchUsed = 0;         // bump pointer into scratch
   int64_t creationTimeUs = 0;     // monotonic microseconds
   uint32_t length = 0;            // bytes
   uint32_t transferredLength = 0; // bytes as sent (compressed)
   struct Timing {
      int64_t startUs;
      int64_t lastPhaseUs;
      uint64_t scratchUsedBefore;
      uint64_t zero;
   };
   Timing* timing = nullptr;
};

class IoStatsCollector : public Kernix::ObjectImpl {
public:
   // A real collector when collection is on for entityId, else the shared
   // no-op collector. keyName is the event field naming the entity
   // ("groupID" or "diskID").
   static Kernix::Ref<IoStatsCollector> Create(const std::string& keyName, const std::string& entityId);

   // Switches collection for collectors created afterwards. An empty id
   // switches all entities and clears the selection; enabling an id selects
   // it (only selected entities are then collected); disabling an id stops
   // collection for that id only.
   static void SetEnabled(bool enabled, const std::string& entityId);

   // The periodic statistics log channel: given the entity id, the period and
   // a tick that fills a record, returns a handle whose destruction stops the
   // channel. Installed by the statistics service; without one no channel is
   // made.
   using LogChannelFactory = std::function<std::shared_ptr<void>(const std::string& entityId, uint32_t periodSec,
                                                                 std::function<void(StatsEvent&)> tick)>;
   static void SetLogChannelFactory(LogChannelFactory factory);

   // REQUIRES (IoStarted): the buffer's scratch area has room for the record.
   virtual void IoStarted(IoTimedBuffer& buffer) = 0;
   virtual void IoIssued(IoTimedBuffer& buffer) = 0;
   virtual void IoCompleted(IoTimedBuffer& buffer) = 0;
   virtual void IoAcked(IoTimedBuffer& buffer) = 0;
   virtual void PostStats() = 0;
   virtual void Reset() = 0;
};

} // namespace TavServer

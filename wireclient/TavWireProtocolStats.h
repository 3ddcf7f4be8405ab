// The transfer statistics of one replication group, as the client hands
// them to its caller.
//
// The caller registers one collector per disk, starts collection and records
// through each disk's collector while data moves; a statistics reader asks
// for four derived values, each covering the interval since the previous
// question. Record operations take no lock and allocate nothing; they may
// be called from any thread. A collector must not be used after its group
// is gone.
#pragma once

#include <cstdint>

#include "platform/kernix/Object.h"
#include "wireclient/TavWireType.h"

class TavTransferStatsCollector : public virtual Kernix::Object {
public:
   virtual void StartCollect(uint64_t stampUs) = 0;
   virtual void StopCollect() = 0;
   // A data operation of the disk starts at stampUs (monotonic clock).
   virtual void RecordStartOp(uint64_t stampUs) = 0;
   virtual void RecordFinishOp(uint64_t bytes, bool success) = 0;
   virtual void RecordReadLatency(uint64_t us) = 0;
   virtual void RecordNetLatency(uint64_t us) = 0;

protected:
   ~TavTransferStatsCollector() override = default;
};

class TavWireProtocolStats : public virtual Kernix::Object {
public:
   enum StatCounter {
      kAvgReadLatencyMs = 0,
      kAvgNetLatencyMs = 1,
      kIdleMsPerDisk = 2,
      kKiBPerDisk = 3,
   };

   // Keeps one collector per disk: a second add for a disk changes nothing.
   virtual void AddDiskStatsCollector(const TavWireType::DiskId& disk) = 0;
   virtual void RemoveAllCollectors() = 0;
   // The disk's collector (no reference added), or null.
   virtual TavTransferStatsCollector* GetDiskStatsCollector(const TavWireType::DiskId& disk) = 0;
   // Clears every counter and starts all collectors.
   virtual void StartCollect() = 0;
   virtual void StopCollect() = 0;
   // The value since the previous call; the counter's fields become 0.
   // REQUIRES: counter is one of the four values.
   virtual uint64_t ResetCounter(StatCounter counter) = 0;

protected:
   ~TavWireProtocolStats() override = default;
};

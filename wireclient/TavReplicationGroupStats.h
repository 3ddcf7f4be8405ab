// TavReplicationGroupStats: the statistics object of one group's client.
// All disks of the group add into one set of atomic counters; the lock only
// guards the collector map, the collecting flag and the disk count.
#pragma once

#include <atomic>
#include <unordered_map>

#include "shared/RankLockableObjectImpl.h"
#include "wireclient/TavWireProtocolStats.h"

class TavReplicationGroupStats : public virtual TavWireProtocolStats, public virtual Kernix::ObjectImpl {
public:
   TavReplicationGroupStats();
   TavReplicationGroupStats(const TavReplicationGroupStats&) = delete;
   TavReplicationGroupStats& operator=(const TavReplicationGroupStats&) = delete;

   void AddDiskStatsCollector(const TavWireType::DiskId& disk) override;
   void RemoveAllCollectors() override;
   TavTransferStatsCollector* GetDiskStatsCollector(const TavWireType::DiskId& disk) override;
   void StartCollect() override;
   void StopCollect() override;
   uint64_t ResetCounter(StatCounter counter) override;

   struct Counters {
      std::atomic<uint64_t> outstandingOps{0};
      std::atomic<uint64_t> idleStart{0};
      std::atomic<uint64_t> idleTime{0};
      std::atomic<uint64_t> bytesTransferred{0};
      std::atomic<uint64_t> readLatencySum{0};
      std::atomic<uint64_t> readLatencyCount{0};
      std::atomic<uint64_t> netLatencySum{0};
      std::atomic<uint64_t> netLatencyCount{0};
   };

protected:
   ~TavReplicationGroupStats() override = default;

private:
   Kernix::Ref<RankLockableObjectImpl> _lock;
   std::unordered_map<TavWireType::DiskId, Kernix::Ref<TavTransferStatsCollector>, TavWireType::DiskIdHash> _collectors;
   bool _collecting = false;
   std::atomic<uint32_t> _diskCount{0};
   Counters _counters;
};

// The collector of one disk: it writes into its group's counters.
class TavDiskStatsCollector : public virtual TavTransferStatsCollector, public virtual Kernix::ObjectImpl {
public:
   explicit TavDiskStatsCollector(TavReplicationGroupStats::Counters* counters)
      : _c(counters)
   {}

   void StartCollect(uint64_t stampUs) override;
   void StopCollect() override;
   void RecordStartOp(uint64_t stampUs) override;
   void RecordFinishOp(uint64_t bytes, bool success) override;
   void RecordReadLatency(uint64_t us) override;
   void RecordNetLatency(uint64_t us) override;

protected:
   ~TavDiskStatsCollector() override = default;

private:
   TavReplicationGroupStats::Counters* _c;
   std::atomic<bool> _collecting{false};
};

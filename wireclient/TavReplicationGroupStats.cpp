#include "wireclient/TavReplicationGroupStats.h"

#include "platform/kernix/Time.h"

using Kernix::System::GetMonotonicTime;
using Kernix::System::ScopedLock;

TavReplicationGroupStats::TavReplicationGroupStats()
   : _lock(new RankLockableObjectImpl())
{}

void TavReplicationGroupStats::AddDiskStatsCollector(const TavWireType::DiskId& disk)
{
   ScopedLock g(*_lock);
   if (_collectors.count(disk) != 0) {
      return;
   }
   Kernix::Ref<TavTransferStatsCollector> c(new TavDiskStatsCollector(&_counters));
   _collectors.emplace(disk, c);
   _diskCount = static_cast<uint32_t>(_collectors.size());
   if (_collecting) {
      c->StartCollect(GetMonotonicTime());
   }
}

void TavReplicationGroupStats::RemoveAllCollectors()
{
   ScopedLock g(*_lock);
   _collectors.clear();
   _diskCount = 0;
}

TavTransferStatsCollector* TavReplicationGroupStats::GetDiskStatsCollector(const TavWireType::DiskId& disk)
{
   ScopedLock g(*_lock);
   auto it = _collectors.find(disk);
   return it == _collectors.end() ? nullptr : it->second.get();
}

void TavReplicationGroupStats::StartCollect()
{
   ScopedLock g(*_lock);
   _counters.outstandingOps = 0;
   _counters.idleStart = GetMonotonicTime();
   _counters.idleTime = 0;
   _counters.bytesTransferred = 0;
   _counters.readLatencySum = 0;
   _counters.readLatencyCount = 0;
   _counters.netLatencySum = 0;
   _counters.netLatencyCount = 0;
   uint64_t now = GetMonotonicTime();
   for (auto& [id, c] : _collectors) {
      c->StartCollect(now);
   }
   _collecting = true;
}

void TavReplicationGroupStats::StopCollect()
{
   ScopedLock g(*_lock);
   for (auto& [id, c] : _collectors) {
      c->StopCollect();
   }
   _collecting = false;
}

uint64_t TavReplicationGroupStats::ResetCounter(StatCounter counter)
{
   switch (counter) {
      case kAvgReadLatencyMs: {
         uint64_t count = _counters.readLatencyCount.exchange(0);
         uint64_t sum = _counters.readLatencySum.exchange(0);
         return count == 0 ? 0 : (sum / 1000) / count;
      }
      case kAvgNetLatencyMs: {
         uint64_t count = _counters.netLatencyCount.exchange(0);
         uint64_t sum = _counters.netLatencySum.exchange(0);
         return count == 0 ? 0 : (sum / 1000) / count;
      }
      case kIdleMsPerDisk: {
         uint64_t idle = _counters.idleTime.exchange(0);
         uint32_t disks = _diskCount;
         return disks == 0 ? 0 : (idle / 1000) / disks;
      }
      case kKiBPerDisk: {
         uint64_t bytes = _counters.bytesTransferred.exchange(0);
         uint32_t disks = _diskCount;
         return disks == 0 ? 0 : (bytes / 1024) / disks;
      }
   }
   return 0;
}

void TavDiskStatsCollector::StartCollect(uint64_t stampUs)
{
   if (_collecting) {
      return;
   }
   _c->idleStart = stampUs;
   _collecting = true;
}

void TavDiskStatsCollector::StopCollect() { _collecting = false; }

void TavDiskStatsCollector::RecordStartOp(uint64_t stampUs)
{
   if (!_collecting) {
      return;
   }
   if (_c->outstandingOps.fetch_add(1) == 0) {
      _c->idleTime.fetch_add(stampUs - _c->idleStart.load());
   }
}

void TavDiskStatsCollector::RecordFinishOp(uint64_t bytes, bool success)
{
   if (!_collecting) {
      return;
   }
   if (_c->outstandingOps.fetch_sub(1) == 1) {
      _c->idleStart = GetMonotonicTime();
   }
   if (success) {
      _c->bytesTransferred.fetch_add(bytes);
   }
}

void TavDiskStatsCollector::RecordReadLatency(uint64_t us)
{
   if (!_collecting) {
      return;
   }
   _c->readLatencyCount.fetch_add(1);
   _c->readLatencySum.fetch_add(us);
}

void TavDiskStatsCollector::RecordNetLatency(uint64_t us)
{
   if (!_collecting) {
      return;
   }
   _c->netLatencyCount.fetch_add(1);
   _c->netLatencySum.fetch_add(us);
}

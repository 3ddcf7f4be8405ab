// TavProgressManager: the progress of one group's running sync.
//
// Each copy operation of a sync (one per disk, plus "config" for the
// configuration files of a delta) takes a reporter and feeds it byte counts;
// the manager folds the reporters into one percentage, sent to the transport
// library for the running sync, and into the progress data object that the
// management API shows.
//
// A reporter's percentage is 100 once its operation says it is complete;
// otherwise (transferred + checksum-compared) over expected bytes, never
// above 100, and 0 while nothing is expected. The sync's percentage is the
// sum of the reporters' percentages over the number of operations the sync
// expects; operations without a reporter yet count 0.
//
// Thread safety: reporters count atomically and are updated without the
// manager's lock; Reset and GetProgressReporter take it exclusively,
// ReportProgress and FillProgressInfo shared. A reporter keeps its manager
// alive; Reset drops the manager's reporters (with no handle and 0 when its
// workflow ends).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "platform/kernix/Object.h"
#include "platform/kernix/Sync.h"
#include "platform/uqtransport/UqTransport.h"
#include "types/TavReplica.h"

namespace TavTransport {

class TavProgressManager;

class TavProgressReporter : public Kernix::ObjectImpl {
public:
   TavProgressReporter(std::string name, uint64_t checksumTotalBytes, Kernix::Ref<TavProgressManager> manager);

   void UpdateExpectedBytes(uint64_t bytes);
   void UpdateProcessedBytes(uint64_t transferredBytes, uint64_t checksumComparedBytes, bool complete);

   const std::string& Name() const { return _name; }
   uint8_t Percent() const { return _percent.load(); }
   uint64_t TransferredBytes() const { return _transferred.load(); }
   uint64_t ExpectedBytes() const { return _expected.load(); }
   uint64_t ChecksumComparedBytes() const { return _checksumCompared.load(); }
   uint64_t ChecksumTotalBytes() const { return _checksumTotal; }

private:
   const std::string _name;
   std::atomic<uint8_t> _percent{0};
   std::atomic<uint64_t> _transferred{0};
   std::atomic<uint64_t> _expected{0};
   std::atomic<uint64_t> _checksumCompared{0};
   const uint64_t _checksumTotal;
   Kernix::Ref<TavProgressManager> _manager;
};

class TavProgressManager : public Kernix::ObjectImpl {
public:
   TavProgressManager();

   // Starts the progress of a new sync: forgets every reporter.
   void Reset(UqSyncData* sync, uint32_t expectedOperations);
   // A new reporter; the first one of a name is the one that counts.
   Kernix::Ref<TavProgressReporter> GetProgressReporter(const std::string& name, uint64_t checksumTotalBytes);
   // Sends the sync's percentage to the library (nothing while no operation
   // is expected).
   void ReportProgress();
   // Fills progress, bytesTransferred and bytesToTransfer, and the checksum
   // totals when not 0; leaves info untouched while no operation is expected.
   void FillProgressInfo(Tav::Replica::TavManager::ReplicationVmInfo::ProgressInfo& info);

private:
   uint8_t PercentLocked() const;

   Kernix::Ref<Kernix::System::RWLockableObjectImpl> _lock;
   UqSyncData* _sync = nullptr;
   uint32_t _expected = 0;
   std::unordered_map<std::string, Kernix::Ref<TavProgressReporter>> _reporters;
};

} // namespace TavTransport

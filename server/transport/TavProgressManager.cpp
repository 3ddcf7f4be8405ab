/*
 * Turns byte counts from parallel copy operations into one sync percentage. A reporter adds each
 * count to its atomics, stores its own percentage and then has the manager recompute and send the
 * total, so control runs from reporter to manager on every processed update. The manager's lock
 * guards the reporter map, the sync handle and the operation count. Reset has to supply a nonzero
 * operation count before anything is sent or shown.
 */
#include "server/transport/TavProgressManager.h"

#include <algorithm>

#include "platform/kernix/Logger.h"
#include "shared/TavLogger.h"

using Kernix::Service::Logger;

namespace TavTransport {

TavProgressReporter::TavProgressReporter(std::string name, uint64_t checksumTotalBytes,
                                         Kernix::Ref<TavProgressManager> manager)
   : _name(std::move(name)),
     _checksumTotal(checksumTotalBytes),
     _manager(std::move(manager))
{}

void TavProgressReporter::UpdateExpectedBytes(uint64_t bytes)
{
   // fetch_add returns the value before the addition, so bytes is added again to log the new
   // total. The stored percentage stays as it was until the next UpdateProcessedBytes.
   uint64_t total = _expected.fetch_add(bytes) + bytes;
   Kernix::Service::Log(TavLogger::TransportLog(), Logger::LEVEL_TRIVIA,
                        "UpdateExpectedBytes for %1. Adding %2 for a total of %3", _name, bytes, total);
}

void TavProgressReporter::UpdateProcessedBytes(uint64_t transferredBytes, uint64_t checksumComparedBytes, bool complete)
{
   uint64_t transferred = _transferred.fetch_add(transferredBytes) + transferredBytes;
   uint64_t compared = _checksumCompared.fetch_add(checksumComparedBytes) + checksumComparedBytes;
   uint64_t expected = _expected.load();
   uint64_t percent = 100;
   if (!complete) {
      // An expected total below 100 bytes (an empty region) must not divide
      // by zero, and a count past the expected total is no more than done.
      uint64_t processed = transferred + compared;
      // With 1000 expected and 255 processed, 255 / 10 gives 25. With 50 expected perCent is 0, so
      // 20 processed takes the multiplying branch: 20 * 100 / 50 = 40. Rounding perCent down can
      // overshoot, as 240 of 250 gives 240 / 2 = 120, hence the cap.
      uint64_t perCent = expected / 100;
      if (expected == 0) {
         percent = 0;
      } else if (perCent == 0) {
         percent = std::min<uint64_t>(processed, expected) * 100 / expected;
      } else {
         percent = std::min<uint64_t>(processed / perCent, 100);
      }
   }
   _percent.store(static_cast<uint8_t>(percent));
   // The percentage must be stored first, because ReportProgress reads it back through Percent()
   // when it sums the reporters.
   _manager->ReportProgress();
   Kernix::Service::Log(TavLogger::TransportLog(), Logger::LEVEL_TRIVIA,
                        "UpdateProcessedBytes for %1: %2 + %3 of total %4 bytes. %5", _name, transferred, compared,
                        expected, complete ? "Complete" : "Not yet complete");
}

TavProgressManager::TavProgressManager()
   : _lock(new Kernix::System::RWLockableObjectImpl())
{}

void TavProgressManager::Reset(UqSyncData* sync, uint32_t expectedOperations)
{
   std::unordered_map<std::string, Kernix::Ref<TavProgressReporter>> dropped;
   {
      Kernix::System::ScopedWriteLock g(*_lock);
      _sync = sync;
      _expected = expectedOperations;
      dropped.swap(_reporters);
      _reporters.reserve(expectedOperations);
   }
   // Reporters hold this manager: released outside the lock.
}

Kernix::Ref<TavProgressReporter> TavProgressManager::GetProgressReporter(const std::string& name,
                                                                         uint64_t checksumTotalBytes)
{
   Kernix::Ref<TavProgressReporter> reporter(
      new TavProgressReporter(name, checksumTotalBytes, Kernix::Ref<TavProgressManager>(this)));
   Kernix::System::ScopedWriteLock g(*_lock);
   _reporters.emplace(name, reporter);
   return reporter;
}

// The caller holds the lock and has checked that _expected is not 0, since it is the divisor. Four
// expected operations with reporters at 100 and 50 give 150 / 4 = 37. The cap matters when there
// are more reporters than expected operations.
uint8_t TavProgressManager::PercentLocked() const
{
   uint64_t sum = 0;
   for (const auto& [name, reporter] : _reporters) {
      sum += reporter->Percent();
   }
   return static_cast<uint8_t>(std::min<uint64_t>(sum / _expected, 100));
}

void TavProgressManager::ReportProgress()
{
   Kernix::System::ScopedReadLock g(*_lock);
   if (_expected == 0 || _sync == nullptr) {
      return;
   }
   // Sent under the shared lock, so Reset cannot replace the handle during the call.
   UqTransport_SyncSetProgress(_sync, PercentLocked());
}

void TavProgressManager::FillProgressInfo(Tav::Replica::TavManager::ReplicationVmInfo::ProgressInfo& info)
{
   Kernix::System::ScopedReadLock g(*_lock);
   if (_expected == 0) {
      return;
   }
   uint64_t transferred = 0;
   uint64_t expected = 0;
   uint64_t checksumTotal = 0;
   uint64_t checksumCompared = 0;
   for (const auto& [name, reporter] : _reporters) {
      transferred += reporter->TransferredBytes();
      expected += reporter->ExpectedBytes();
      checksumTotal += reporter->ChecksumTotalBytes();
      checksumCompared += reporter->ChecksumComparedBytes();
   }
   info.progress = PercentLocked();
   info.bytesTransferred = static_cast<long>(transferred);
   info.bytesToTransfer = static_cast<long>(expected);
   if (checksumTotal != 0) {
      info.checksumTotalBytes = static_cast<long>(checksumTotal);
   }
   if (checksumCompared != 0) {
      info.checksumComparedBytes = static_cast<long>(checksumCompared);
   }
}

} // namespace TavTransport

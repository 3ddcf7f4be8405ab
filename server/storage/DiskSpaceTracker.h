// DiskSpaceTracker: how many bytes a replicated disk's files take on their
// datastore. Measured from the disk's redo logs in the background, kept
// current between measurements by counting written bytes, stored in the
// disk's database row (spaceUsed) and reported through a callback when the
// value changes.
//
// A space used of 0 means not yet known: GetSpaceUsed reports 0 and written
// bytes only accumulate as pending bytes until the first measurement.
//
// Thread safety: all operations may be called from any thread. Pending
// bytes are added without a lock; the usage callback runs on a pool thread
// without the tracker's lock. No operation returns an error: failures are
// logged as ignored with the group and disk ids.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "platform/kernix/Object.h"
#include "shared/TavUUID.h"

namespace TavServer {

class DiskSpaceTracker : public Kernix::ObjectImpl {
public:
   using UsageCallback = std::function<void()>;

   // Builds the tracker from the disk's row, registers it (replacing an
   // earlier tracker of the same disk) and queues a measurement when the
   // row holds no value yet.
   static Kernix::Ref<DiskSpaceTracker> Create(const Tav_UUID& groupId, const Tav_DiskUUID& diskId,
                                               UsageCallback callback);

   // Queues a measurement of this disk (at most one queued at a time).
   virtual void Refresh() = 0;
   // Removes the disk's registry entry.
   virtual void Unregister() = 0;
   // 0 while unknown, else the space used plus the pending bytes.
   virtual uint64_t GetSpaceUsed() = 0;
   // Reports a changed value to the callback, in the background.
   virtual void CheckAndFireUsageUpdate() = 0;
   // Merges the pending bytes and stores the value, in the background.
   virtual void ScheduleDbUpdate() = 0;
   // The measurement itself (runs on the measurement queue's thread).
   virtual void RefreshUsage() = 0;

   // Counts bytes written since the last merge; returns the pending total.
   uint64_t AddPendingBytes(uint64_t n) { return pendingBytes.fetch_add(n) + n; }

   std::atomic<uint64_t> pendingBytes{0};
};

// The process-wide registry of trackers and first-in first-out queue of
// disks waiting for a measurement.
class TrackerQueue : public Kernix::ObjectImpl {
public:
   static TrackerQueue& Get();
   Kernix::Ref<DiskSpaceTracker> Find(const Tav_DiskUUID& diskId);
   void Register(const Tav_DiskUUID& diskId, const Kernix::Ref<DiskSpaceTracker>& tracker);
   void Unregister(const Tav_DiskUUID& diskId);
   void Refresh(const Tav_DiskUUID& diskId);

private:
   void Drain();
};

} // namespace TavServer

/*
 * Tracks the space each disk uses: a measured size in _spaceUsed plus the pendingBytes not yet
 * folded into it. A process-wide queue measures disks on the thread pool: Refresh queues an id,
 * Drain finds its tracker, and RefreshUsage sums the instance files. That result goes through
 * UpdateDb to the group database and then through CheckAndFire to the owner's callback. Queue
 * state and each tracker's figures have separate locks, and measurements run with neither held.
 */
#include "server/storage/DiskSpaceTracker.h"

#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/kernix/Logger.h"
#include "platform/kernix/ThreadPool.h"
#include "server/db/DistDb.h"
#include "server/storage/FileSystemDisk.h"
#include "server/storage/MoCallContext.h"
#include "shared/TavLogger.h"

namespace TavServer {

namespace {

// The length is bounded because an id that fills its array has no terminating zero.
std::string Key(const Tav_DiskUUID& d) { return std::string(d.id, strnlen(d.id, sizeof d.id)); }

// A key is in queued exactly while its id waits in queue, so a disk waits at most once. All three
// containers change under lock.
struct QueueState {
   std::mutex lock;
   std::map<std::string, Kernix::Ref<DiskSpaceTracker>> trackers;
   std::deque<Tav_DiskUUID> queue;
   std::set<std::string> queued;
};

QueueState& State()
{
   // Never destroyed, so pool threads can still use it while static objects are torn down at exit.
   static auto* s = new QueueState();
   return *s;
}

// A _spaceUsed of 0 means not yet known: the getter then reports 0, and neither the database nor
// the callback is touched.
class DiskSpaceTrackerImpl : public DiskSpaceTracker {
public:
   DiskSpaceTrackerImpl(const Tav_UUID& g, const Tav_DiskUUID& d, UsageCallback cb)
      : _groupId(g),
        _diskId(d),
        _callback(std::move(cb))
   {
      DbDiskInfo row;
      TavError err = DistDb::RouteAnd(g, [&](DistDb& db) { return db.GetDiskInfo(d, row); });
      // A failed lookup does not fail construction. The size stays 0, which makes Create ask for a
      // measurement.
      if (err) {
         err.SetGroupID(g)
            .SetDiskID(d)
            .Comment("While creating DiskSpaceTracker")
            .Ignored(nullptr, Kernix::Service::Logger::LEVEL_INFO);
      } else {
         _spaceUsed = static_cast<uint64_t>(row.spaceUsed);
      }
   }

   void Refresh() override { TrackerQueue::Get().Refresh(_diskId); }
   void Unregister() override { TrackerQueue::Get().Unregister(_diskId); }

   uint64_t GetSpaceUsed() override
   {
      std::lock_guard<std::mutex> g(_lock);
      // With 1000 bytes measured and 200 pending this gives 1200; with nothing measured it gives 0
      // whatever is pending.
      return _spaceUsed == 0 ? 0 : _spaceUsed + pendingBytes.load();
   }

   void CheckAndFireUsageUpdate() override
   {
      // The captured reference keeps the tracker alive until the pool has run the task, even if it
      // is unregistered meanwhile.
      Kernix::Ref<DiskSpaceTrackerImpl> self(this);
      Kernix::System::GetThreadPool()->Queue([self]() { self->CheckAndFire(); });
   }

   void ScheduleDbUpdate() override
   {
      Kernix::Ref<DiskSpaceTrackerImpl> self(this);
      Kernix::System::GetThreadPool()->Queue([self]() { self->UpdateDb(); });
   }

   void CheckAndFire()
   {
      {
         std::lock_guard<std::mutex> g(_lock);
         if (_spaceUsed == 0) {
            return;
         }
         const uint64_t total = _spaceUsed + pendingBytes.load();
         // Only a changed total is reported, so repeated checks between changes stay silent.
         if (total == _lastReported) {
            return;
         }
         _lastReported = total;
      }
      // Called after _lock is released, because a callback that asks for GetSpaceUsed would
      // otherwise deadlock on the non-recursive mutex.
      if (_callback) {
         _callback();
      }
   }

   // Folds the pending bytes into the measured size and stores the sum. The lock is held across
   // the database write, so updates of one tracker reach the database in order.
   void UpdateDb()
   {
      {
         std::lock_guard<std::mutex> g(_lock);
         if (_spaceUsed == 0) {
            return;
         }
         // The exchange reads and clears in one step, so bytes added concurrently are either in
         // this sum or left for the next. From 1000 and 200 it makes 1200 and 0, and the total
         // shown by GetSpaceUsed does not change.
         _spaceUsed += pendingBytes.exchange(0);
         TavError err = DistDb::RouteAnd(
            _groupId, [&](DistDb& db) { return db.SetDiskSpaceUsed(_diskId, static_cast<int64_t>(_spaceUsed)); });
         if (err) {
            err.SetGroupID(_groupId)
               .SetDiskID(_diskId)
               .Comment("While updating disk space usage")
               .Ignored(nullptr, Kernix::Service::Logger::LEVEL_INFO);
            // The folded sum stays in memory, and a later update writes the whole figure again.
            return;
         }
      }
      CheckAndFire();
   }

   // Measures the disk anew from its instance files. When the rows cannot be read, or there are no
   // instances, the earlier figures stay as they were.
   void RefreshUsage() override
   {
      DistDb db;
      DbDiskInfo row;
      std::vector<DbDiskInstance> instances;
      TavError err = DistDb::Route(db, _groupId);
      if (!err) {
         err = db.GetDiskInfo(_diskId, row);
         if (!err) {
            err = db.GetDiskInstancesForDisk(row, instances);
         }
         if (err) {
            err.Comment("Getting disk info for refreshing disk usage.");
         }
      }
      if (err) {
         err.SetGroupID(_groupId)
            .SetDiskID(_diskId)
            .Comment("While refreshing disk space usage")
            .Ignored(nullptr, Kernix::Service::Logger::LEVEL_INFO);
         return;
      }
      if (instances.empty()) {
         TavLogger::MiscLog()->Log(Kernix::Service::Logger::LEVEL_WARNING,
                                   "No instance found for disk %1. The disk is being removed.", Key(_diskId));
         return;
      }
      uint64_t sum = 0;
      const Path dir(row.dsPath, row.relPath);
      for (const DbDiskInstance& inst : instances) {
         uint64_t bytes = 0;
         TavError e = FileSystemDisk::QuerySpaceUsage(dir.Join(inst.basename), bytes);
         if (e) {
            e.Comment("While refreshing disk space usage").Ignored(nullptr, Kernix::Service::Logger::LEVEL_INFO);
            continue;
         }
         // Instances of 4096 and 8192 bytes make 12288.
         sum += bytes;
      }
      if (sum == 0) {
         TavLogger::MiscLog()->Log(Kernix::Service::Logger::LEVEL_ERROR, "Received space usage of 0 for disk %1",
                                   Key(_diskId));
         // A stored 0 would read as not yet known and block every later update, so a small
         // non-zero size takes its place.
         sum = 1024;
      }
      {
         std::lock_guard<std::mutex> g(_lock);
         // The measured size replaces the old figure together with its pending bytes; both change
         // under one lock so that GetSpaceUsed cannot pair old with new.
         pendingBytes.store(0);
         _spaceUsed = sum;
      }
      TavLogger::MiscLog()->Log(Kernix::Service::Logger::LEVEL_INFO, "Disk usage for disk %1 updated to %2 bytes.",
                                Key(_diskId), sum);
      // Called after the block above has released _lock, which UpdateDb takes itself.
      UpdateDb();
   }

private:
   Tav_UUID _groupId;
   Tav_DiskUUID _diskId;
   UsageCallback _callback;
   std::mutex _lock;
   uint64_t _spaceUsed = 0;
   uint64_t _lastReported = 0;
};

} // namespace

Kernix::Ref<DiskSpaceTracker> DiskSpaceTracker::Create(const Tav_UUID& groupId, const Tav_DiskUUID& diskId,
                                                       UsageCallback callback)
{
   Kernix::Ref<DiskSpaceTracker> t(new DiskSpaceTrackerImpl(groupId, diskId, std::move(callback)));
   // Registered before any refresh, since Drain finds the tracker by its id and skips an id
   // without one.
   TrackerQueue::Get().Register(diskId, t);
   if (t->GetSpaceUsed() == 0) {
      t->Refresh();
   }
   return t;
}

TrackerQueue& TrackerQueue::Get()
{
   static auto* q = [] {
      auto* p = new TrackerQueue();
      // This extra reference is never dropped, so the temporary references taken in Refresh cannot
      // bring the count to zero and delete the queue.
      p->IncRef();
      return p;
   }();
   return *q;
}

Kernix::Ref<DiskSpaceTracker> TrackerQueue::Find(const Tav_DiskUUID& diskId)
{
   QueueState& s = State();
   std::lock_guard<std::mutex> g(s.lock);
   auto it = s.trackers.find(Key(diskId));
   return it != s.trackers.end() ? it->second : nullptr;
}

void TrackerQueue::Register(const Tav_DiskUUID& diskId, const Kernix::Ref<DiskSpaceTracker>& tracker)
{
   // Declared before the guard and so destroyed after it: a replaced tracker whose last reference
   // this is gets deleted outside the queue lock.
   Kernix::Ref<DiskSpaceTracker> old;
   QueueState& s = State();
   std::lock_guard<std::mutex> g(s.lock);
   auto& slot = s.trackers[Key(diskId)];
   old = std::move(slot);
   slot = tracker;
}

// Leaves a waiting id in the queue; Drain later finds no tracker for it and moves on.
void TrackerQueue::Unregister(const Tav_DiskUUID& diskId)
{
   Kernix::Ref<DiskSpaceTracker> old;
   QueueState& s = State();
   std::lock_guard<std::mutex> g(s.lock);
   auto it = s.trackers.find(Key(diskId));
   if (it != s.trackers.end()) {
      old = std::move(it->second);
      s.trackers.erase(it);
   }
}

void TrackerQueue::Refresh(const Tav_DiskUUID& diskId)
{
   QueueState& s = State();
   std::lock_guard<std::mutex> g(s.lock);
   if (!s.queued.insert(Key(diskId)).second) {
      return;
   }
   s.queue.push_back(diskId);
   // Only the step from empty to one entry starts a Drain; later ids are picked up by the one
   // already due or running.
   if (s.queue.size() == 1) {
      Kernix::Ref<TrackerQueue> self(this);
      Kernix::System::GetThreadPool()->Queue([self]() { self->Drain(); });
   }
}

void TrackerQueue::Drain()
{
   // Measurements read the group database and log as a call of their own.
   MoCallContext call;
   QueueState& s = State();
   for (;;) {
      Kernix::Ref<DiskSpaceTracker> t;
      {
         std::lock_guard<std::mutex> g(s.lock);
         if (s.queue.empty()) {
            return;
         }
         const std::string key = Key(s.queue.front());
         // Cleared before the measurement, so a Refresh that arrives while it runs queues the disk
         // again instead of being lost.
         s.queued.erase(key);
         auto it = s.trackers.find(key);
         if (it != s.trackers.end()) {
            // Holding a reference keeps the tracker alive through the measurement, even if
            // Unregister runs meanwhile.
            t = it->second;
         }
         s.queue.pop_front();
      }
      if (t) {
         // Runs without the queue lock, so slow file and database reads do not hold up Register,
         // Find or Refresh.
         t->RefreshUsage();
      }
   }
}

} // namespace TavServer

#include "server/storage/RequestLock.h"

#include <unordered_set>

#include "shared/LockRank.h"

namespace TavServer {

namespace {
// The locks the thread holds shared. A thread holds few locks at a time.
std::unordered_set<const RequestLock*>& HeldSet()
{
   thread_local std::unordered_set<const RequestLock*> held;
   return held;
}
} // namespace

Tav_DiskUUID RequestLock::DiskIdOf(const std::string& text)
{
   Tav_DiskUUID d{};
   text.copy(d.id, kTavIdSize - 1);
   return d;
}

void RequestLock::LockShared(const Tav_DiskUUID& disk)
{
   LockRank::NoteAcquire(LockRank::REQUESTLOCK);
   std::unique_lock<std::mutex> g(_m);
   const bool named = disk.id[0] != '\0';
   _cv.wait(g, [&] {
      return _blocking == 0 && _exclusiveWaiters == 0 && !(named && !_blocked.empty() && _blocked.count(disk) != 0);
   });
   ++_holders;
   HeldSet().insert(this);
}

void RequestLock::LockExclusive()
{
   LockRank::NoteAcquire(LockRank::REQUESTLOCK);
   std::unique_lock<std::mutex> g(_m);
   while (_holders > 0 || _blocking > 0 || !_blocked.empty()) {
      ++_exclusiveWaiters;
      ++_exclusiveWaitersSeen;
      _cv.wait(g);
      --_exclusiveWaiters;
      --_exclusiveWaitersSeen;
   }
   ++_holders;
   _owner.store(std::this_thread::get_id());
   g.release(); // the mutex stays locked for the whole exclusive hold
}

void RequestLock::Unlock()
{
   const bool exclusive = IsMutexOwned();
   if (exclusive) {
      _owner.store(std::thread::id());
   } else {
      _m.lock();
      HeldSet().erase(this);
   }
   // Either way the mutex is held here: the exclusive holder kept it.
   std::unique_lock<std::mutex> g(_m, std::adopt_lock);
   --_holders;
   if (exclusive || (_holders == 0 && (_drainWaiters > 0 || _exclusiveWaiters > 0))) {
      _cv.notify_all();
   }
   g.unlock();
   LockRank::NoteRelease(LockRank::REQUESTLOCK);
}

void RequestLock::BlockDisk(const Tav_DiskUUID& disk)
{
   // The drain waits for every holder as a hold would: it is ranked as one.
   LockRank::NoteAcquire(LockRank::REQUESTLOCK);
   LockRank::NoteRelease(LockRank::REQUESTLOCK);
   std::unique_lock<std::mutex> g(_m);
   ++_blocking;
   while (_holders > 0) {
      ++_drainWaiters;
      _cv.wait(g);
      --_drainWaiters;
   }
   ++_blocked[disk];
   if (--_blocking == 0) {
      _cv.notify_all();
   }
}

void RequestLock::UnblockDisk(const Tav_DiskUUID& disk)
{
   std::lock_guard<std::mutex> g(_m);
   auto it = _blocked.find(disk);
   if (it == _blocked.end()) {
      return;
   }
   if (--it->second == 0) {
      _blocked.erase(it);
      _cv.notify_all();
   }
}

bool RequestLock::IsDiskBlocked(const Tav_DiskUUID& disk)
{
   if (IsMutexOwned()) {
      return _blocked.count(disk) != 0; // the exclusive holder has the mutex already
   }
   std::lock_guard<std::mutex> g(_m);
   return _blocked.count(disk) != 0;
}

bool RequestLock::IsMutexOwned() const { return _owner.load() == std::this_thread::get_id(); }

bool RequestLock::IsHeldByThisThread() const { return HeldSet().count(this) != 0; }

} // namespace TavServer

#include "server/wire/RequestLock.h"

namespace TavServer {

void RequestLock::LockExclusive()
{
   std::unique_lock<std::mutex> g(_m);
   ++_waitingExclusive;
   _cv.wait(g, [&] { return !_exclusive && _shared == 0; });
   --_waitingExclusive;
   _exclusive = true;
   _owner = std::this_thread::get_id();
}

void RequestLock::UnlockExclusive()
{
   {
      std::lock_guard<std::mutex> g(_m);
      _exclusive = false;
      _owner = std::thread::id();
   }
   _cv.notify_all();
}

void RequestLock::LockShared(const std::string& diskId)
{
   std::unique_lock<std::mutex> g(_m);
   _cv.wait(g, [&] {
      return !_exclusive && _waitingExclusive == 0 && (diskId.empty() || _blocked.count(diskId) == 0);
   });
   ++_shared;
   ++_diskHolds[diskId];
   _sharedOwners.insert(std::this_thread::get_id());
}

void RequestLock::UnlockShared(const std::string& diskId)
{
   {
      std::lock_guard<std::mutex> g(_m);
      --_shared;
      if (--_diskHolds[diskId] == 0) {
         _diskHolds.erase(diskId);
      }
      auto it = _sharedOwners.find(std::this_thread::get_id());
      if (it != _sharedOwners.end()) {
         _sharedOwners.erase(it);
      }
   }
   _cv.notify_all();
}

void RequestLock::BlockDisk(const std::string& diskId)
{
   std::unique_lock<std::mutex> g(_m);
   _blocked.insert(diskId);
   _cv.wait(g, [&] { return _diskHolds.count(diskId) == 0; });
}

void RequestLock::UnblockDisk(const std::string& diskId)
{
   {
      std::lock_guard<std::mutex> g(_m);
      _blocked.erase(diskId);
   }
   _cv.notify_all();
}

bool RequestLock::IsDiskBlocked(const std::string& diskId) const
{
   std::lock_guard<std::mutex> g(_m);
   return (_exclusive && _owner == std::this_thread::get_id()) || _blocked.count(diskId) != 0;
}

bool RequestLock::IsOwnedExclusive() const
{
   std::lock_guard<std::mutex> g(_m);
   return _exclusive && _owner == std::this_thread::get_id();
}

bool RequestLock::NeedsLock() const
{
   std::lock_guard<std::mutex> g(_m);
   if (_exclusive && _owner == std::this_thread::get_id()) {
      return false;
   }
   return _sharedOwners.count(std::this_thread::get_id()) == 0;
}

int RequestLock::WaitingExclusive() const
{
   std::lock_guard<std::mutex> g(_m);
   return _waitingExclusive;
}

} // namespace TavServer

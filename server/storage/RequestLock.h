// RequestLock: the per-group order of wire requests.
//
// Disk requests hold it shared (naming their disk), group-level requests
// (session set-up, instance start, extension) hold it exclusively. A waiting
// exclusive request blocks new shared holds, so a stream of writes cannot
// starve an instance change. A disk can be blocked (disk move): shared holds
// naming it wait until it is unblocked, and BlockDisk waits for the holds
// already taken on it to drain.
//
// Threads: every method may be called from any thread. Holds are not
// recursive; a thread that holds the lock exclusively must not ask for it
// again (NeedsLock tells it).
//
// Not copyable.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace TavServer {

class RequestLock {
public:
   RequestLock() = default;
   RequestLock(const RequestLock&) = delete;
   RequestLock& operator=(const RequestLock&) = delete;

   void LockExclusive();
   void UnlockExclusive();
   // diskId empty: a group-level shared hold (state queries).
   void LockShared(const std::string& diskId);
   void UnlockShared(const std::string& diskId);

   void BlockDisk(const std::string& diskId);
   void UnblockDisk(const std::string& diskId);
   bool IsDiskBlocked(const std::string& diskId) const;

   // The calling thread holds the lock exclusively.
   bool IsOwnedExclusive() const;
   // The calling thread holds it neither exclusively nor shared.
   bool NeedsLock() const;
   // Exclusive requests waiting (tests and diagnostics).
   int WaitingExclusive() const;

private:
   mutable std::mutex _m;
   std::condition_variable _cv;
   int _shared = 0;
   bool _exclusive = false;
   std::thread::id _owner;
   int _waitingExclusive = 0;
   std::map<std::string, int> _diskHolds;
   std::set<std::string> _blocked;
   std::multiset<std::thread::id> _sharedOwners;
};

// Scoped holds.
class RequestLockExclusive {
public:
   explicit RequestLockExclusive(RequestLock& l) : _l(l) { _l.LockExclusive(); }
   ~RequestLockExclusive() { _l.UnlockExclusive(); }
   RequestLockExclusive(const RequestLockExclusive&) = delete;
   RequestLockExclusive& operator=(const RequestLockExclusive&) = delete;

private:
   RequestLock& _l;
};
class RequestLockShared {
public:
   RequestLockShared(RequestLock& l, std::string diskId) : _l(l), _disk(std::move(diskId)) { _l.LockShared(_disk); }
   ~RequestLockShared() { _l.UnlockShared(_disk); }
   RequestLockShared(const RequestLockShared&) = delete;
   RequestLockShared& operator=(const RequestLockShared&) = delete;

private:
   RequestLock& _l;
   std::string _disk;
};

} // namespace TavServer

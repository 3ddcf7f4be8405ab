// RequestLock: the per-group order of wire requests.
//
// Disk requests (writes, unmaps, checksums, allocation queries, a disk's
// snapshot, state queries) hold it shared, naming their disk; group-level
// requests (session set-up and tear-down, instance start, full sync start
// and end, generations, extension, file transfer, quiesce) hold it
// exclusively. The exclusive side is preferred: once an exclusive request
// waits, no new shared hold is granted, so a stream of writes cannot starve
// an instance change. A disk move blocks one disk: BlockDisk waits until
// every current hold has drained (granting no new hold meanwhile), then new
// shared holds naming that disk wait until UnblockDisk, while other disks go
// on; exclusive holds wait until no disk is blocked.
//
// The lock covers the submission of a request, not its completion.
//
// Ranked REQUESTLOCK (shared/LockRank.h): holds and the drain of BlockDisk
// are reported to the lock-order checker. A holder waits for no lock of its
// group ranked before it, since a disk prune that holds those drains it.
//
// Threads: every method may be called from any thread. Holds are not
// recursive: a thread holding the lock shared must not ask for a second
// shared hold (it would queue behind a waiting exclusive request), and the
// exclusive holder must not ask for any hold. Code that may run under a hold
// asks NeedsLock first. Every LockShared/LockExclusive is paired with one
// Unlock on the same thread, every BlockDisk with one UnblockDisk. No
// operation fails or times out.
//
// Not copyable.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "platform/kernix/Object.h"
#include "shared/TavUUID.h"

namespace TavServer {

class RequestLock : public Kernix::ObjectImpl {
public:
   RequestLock() = default;
   // Public so that an owner may also hold it as a member.
   ~RequestLock() override = default;
   RequestLock(const RequestLock&) = delete;
   RequestLock& operator=(const RequestLock&) = delete;

   // A shared hold for disk (kNullDiskID: no disk; never held back by a
   // disk block).
   void LockShared(const Tav_DiskUUID& disk);
   // Returns holding the lock alone (its mutex stays locked until Unlock).
   void LockExclusive();
   // Releases one hold of the calling thread, shared or exclusive.
   void Unlock();

   void BlockDisk(const Tav_DiskUUID& disk);
   // REQUIRES: the disk has a block.
   void UnblockDisk(const Tav_DiskUUID& disk);
   bool IsDiskBlocked(const Tav_DiskUUID& disk);

   // The calling thread holds the lock exclusively.
   bool IsMutexOwned() const;
   // The calling thread holds the lock shared.
   bool IsHeldByThisThread() const;
   bool NeedsLock() const { return !IsMutexOwned() && !IsHeldByThisThread(); }

   // Exclusive requests waiting (tests and diagnostics; takes no lock).
   int WaitingExclusive() const { return _exclusiveWaitersSeen.load(); }

   // The text cut to 63 characters in a disk id.
   static Tav_DiskUUID DiskIdOf(const std::string& text);

private:
   std::mutex _m;
   std::condition_variable _cv;
   std::atomic<std::thread::id> _owner{};
   int _blocking = 0;
   std::unordered_map<Tav_DiskUUID, uint32_t, TavUUIDHash> _blocked;
   int _holders = 0;
   int _drainWaiters = 0;
   int _exclusiveWaiters = 0;
   std::atomic<int> _exclusiveWaitersSeen{0};
};

// Scoped holds.
class RequestLockExclusive {
public:
   explicit RequestLockExclusive(RequestLock& l)
      : _l(l)
   {
      _l.LockExclusive();
   }
   ~RequestLockExclusive() { _l.Unlock(); }
   RequestLockExclusive(const RequestLockExclusive&) = delete;
   RequestLockExclusive& operator=(const RequestLockExclusive&) = delete;

private:
   RequestLock& _l;
};

class RequestLockShared {
public:
   RequestLockShared(RequestLock& l, const Tav_DiskUUID& disk)
      : _l(l)
   {
      _l.LockShared(disk);
   }
   ~RequestLockShared() { _l.Unlock(); }
   RequestLockShared(const RequestLockShared&) = delete;
   RequestLockShared& operator=(const RequestLockShared&) = delete;

private:
   RequestLock& _l;
};

} // namespace TavServer

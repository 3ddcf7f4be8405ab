// A reader-writer lock in which a reader may join readers already inside.
//
// The platform's reader-writer lock makes a new reader wait behind a
// waiting writer. Code that read-locks a group while the same group is
// read-locked further up would then wait for a writer that itself waits for
// the outer hold. ReadLock(true) joins readers already inside instead: the
// hold is recorded for the calling thread without taking the underlying
// lock, and the last real reader keeps the underlying lock until every
// joined reader has left, so a writer gets the lock only after all of them.
//
// Thread safety: all operations may be called from any thread. A joined
// hold must be released on the thread that took it; every acquisition is
// paired with exactly one Unlock. Waiting is a busy wait with sched_yield,
// bounded by the holders' progress.
#pragma once

#include <atomic>
#include <cstdint>

#include "shared/RankRWLockableObjectImpl.h"

namespace TavServer {

class SharedReadLock : public RankRWLockableObjectImpl {
public:
   explicit SharedReadLock(LockRank::LockRankNum rank = LockRank::UNRANKED)
      : RankRWLockableObjectImpl(rank)
   {}

   // joinable: join readers already inside instead of queuing.
   void ReadLock(bool joinable);
   void ReadLock() override { ReadLock(false); }
   void Unlock() override;
   // False for a thread holding a joined read.
   bool UpgradeReadLock() override;
   void DowngradeWriteLock() override;
   bool IsReadLocked() const override;
   bool IsUnlocked() const override;

protected:
   ~SharedReadLock() override = default;

private:
   void ReleaseBookkeeping();
   // The calling thread's joined holds of this lock (see the .cpp).
   void AddJoinedHold() const;
   bool HasJoinedHold() const;
   // REQUIRES: HasJoinedHold().
   void DropJoinedHold() const;

   std::atomic<int32_t> _counted{0};
   std::atomic<int32_t> _joined{0};
   std::atomic<int32_t> _releasing{0};
   std::atomic<int32_t> _holding{0};
};

} // namespace TavServer

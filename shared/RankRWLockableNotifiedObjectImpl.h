// A ranked reader-writer lock object with change notification: the
// platform's notified reader-writer lockable object (BeforeWriteLockRelease
// runs with the lock downgraded to read after each write section) whose
// acquisitions report its rank to the lock-order checker
// (shared/LockRank.h).
//
// Safe for concurrent use; not copyable.
#pragma once

#include "platform/kernix/Sync.h"
#include "shared/LockRank.h"

class RankRWLockableNotifiedObjectImpl : public Kernix::System::RWLockableNotifiedObjectImpl {
public:
   explicit RankRWLockableNotifiedObjectImpl(LockRank::LockRankNum rank = LockRank::UNRANKED)
      : _rank(rank)
   {}

   void ReadLock() override
   {
      LockRank::NoteAcquire(_rank);
      Kernix::System::RWLockableNotifiedObjectImpl::ReadLock();
   }
   void WriteLock() override
   {
      LockRank::NoteAcquire(_rank);
      Kernix::System::RWLockableNotifiedObjectImpl::WriteLock();
   }
   void Unlock() override
   {
      Kernix::System::RWLockableNotifiedObjectImpl::Unlock();
      LockRank::NoteRelease(_rank);
   }

   LockRank::LockRankNum GetRank() const noexcept { return _rank; }

protected:
   ~RankRWLockableNotifiedObjectImpl() override = default;

private:
   const LockRank::LockRankNum _rank;
};

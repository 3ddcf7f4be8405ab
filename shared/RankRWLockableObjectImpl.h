// A ranked reader-writer lock object: the platform's reader-writer lockable
// object (any number of readers or one writer) whose acquisitions, read or
// write, report its rank to the lock-order checker (shared/LockRank.h).
// Upgrading or downgrading a lock the thread already holds changes nothing
// in the bookkeeping.
//
// Safe for concurrent use; not copyable.
#pragma once

#include "platform/kernix/Sync.h"
#include "shared/LockRank.h"

class RankRWLockableObjectImpl : public Kernix::System::RWLockableObjectImpl {
public:
   // The platform's lock of kind 3, the kind the system's objects ask for.
   explicit RankRWLockableObjectImpl(LockRank::LockRankNum rank = LockRank::UNRANKED)
      : Kernix::System::RWLockableObjectImpl(Kernix::MakeRef<Kernix::System::RWLock>(3)),
        _rank(rank)
   {}

   void ReadLock() override
   {
      LockRank::NoteAcquire(_rank);
      Kernix::System::RWLockableObjectImpl::ReadLock();
   }
   void WriteLock() override
   {
      LockRank::NoteAcquire(_rank);
      Kernix::System::RWLockableObjectImpl::WriteLock();
   }
   void Unlock() override
   {
      Kernix::System::RWLockableObjectImpl::Unlock();
      LockRank::NoteRelease(_rank);
   }

   LockRank::LockRankNum GetRank() const noexcept { return _rank; }

protected:
   ~RankRWLockableObjectImpl() override = default;

private:
   const LockRank::LockRankNum _rank;
};

// A ranked exclusive lock object: the platform's lockable object (a
// recursive mutex) that reports its rank to the lock-order checker
// (shared/LockRank.h) on every acquisition and release.
//
// Objects that own a lock create it in their constructor with the rank of
// their kind; a lock built without a rank is not checked. Safe for
// concurrent use; not copyable.
#pragma once

#include "platform/kernix/Sync.h"
#include "shared/LockRank.h"

class RankLockableObjectImpl : public Kernix::System::LockableObjectImpl {
public:
   explicit RankLockableObjectImpl(LockRank::LockRankNum rank = LockRank::UNRANKED)
      : Kernix::System::LockableObjectImpl(Kernix::System::CreateSimpleMutex()),
        _rank(rank)
   {}

   void Lock() override
   {
      LockRank::NoteAcquire(_rank);
      Kernix::System::LockableObjectImpl::Lock();
   }
   void Unlock() override
   {
      Kernix::System::LockableObjectImpl::Unlock();
      LockRank::NoteRelease(_rank);
   }
   bool TryLock() override
   {
      if (!Kernix::System::LockableObjectImpl::TryLock()) {
         return false;
      }
      LockRank::NoteAcquire(_rank, false);
      return true;
   }

   LockRank::LockRankNum GetRank() const noexcept { return _rank; }

protected:
   ~RankLockableObjectImpl() override = default;

private:
   const LockRank::LockRankNum _rank;
};

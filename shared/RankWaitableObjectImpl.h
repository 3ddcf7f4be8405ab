// A ranked lock object with a condition to wait on: the platform's waitable
// object whose lock reports its rank to the lock-order checker
// (shared/LockRank.h). Waiting releases and retakes the lock inside the
// platform; the thread still owns the rank throughout, so a wait changes
// nothing in the bookkeeping.
//
// Safe for concurrent use; not copyable.
#pragma once

#include "platform/kernix/Sync.h"
#include "shared/LockRank.h"

class RankWaitableObjectImpl : public Kernix::System::WaitableObjectImpl {
public:
   explicit RankWaitableObjectImpl(LockRank::LockRankNum rank = LockRank::UNRANKED)
      : _rank(rank)
   {}

   void Lock() override
   {
      LockRank::NoteAcquire(_rank);
      Kernix::System::WaitableObjectImpl::Lock();
   }
   void Unlock() override
   {
      Kernix::System::WaitableObjectImpl::Unlock();
      LockRank::NoteRelease(_rank);
   }
   bool TryLock() override
   {
      if (!Kernix::System::WaitableObjectImpl::TryLock()) {
         return false;
      }
      LockRank::NoteAcquire(_rank, false);
      return true;
   }

   LockRank::LockRankNum GetRank() const noexcept { return _rank; }

protected:
   ~RankWaitableObjectImpl() override = default;

private:
   const LockRank::LockRankNum _rank;
};

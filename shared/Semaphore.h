// A counting semaphore.
//
// Safe for concurrent use without outside synchronisation: any number of
// threads may Acquire and Post at once. Acquire blocks without a time limit.
#pragma once

#include <cstdint>

#include "platform/kernix/Object.h"
#include "platform/kernix/Sync.h"

class Semaphore : public virtual Kernix::ObjectImpl {
public:
   explicit Semaphore(uint32_t initialCount);
   Semaphore(const Semaphore&) = delete;
   Semaphore& operator=(const Semaphore&) = delete;

   // Waits until a unit is available and takes it.
   void Acquire();
   // Takes a unit when one is available; never waits.
   bool TryAcquire();
   // Adds one unit and wakes one waiter.
   void Post()
   {
      Kernix::System::ScopedLock g(*_lock);
      ++_count;
      _cond->Signal();
   }

   uint32_t GetInitialCount() const { return _initialCount; }
   // The units available now (a snapshot).
   int32_t GetCount() const;

private:
   Kernix::Ref<Kernix::System::Mutex> _lock;
   Kernix::Ref<Kernix::System::Condition> _cond;
   const uint32_t _initialCount;
   int32_t _count;
};

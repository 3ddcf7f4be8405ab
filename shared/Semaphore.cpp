/*
 * Hands out units of a count kept under one lock, with takers sleeping on a condition while none
 * is left.
 */
#include "shared/Semaphore.h"

Semaphore::Semaphore(uint32_t initialCount)
   : _lock(Kernix::System::CreateSimpleMutex()),
     _cond(new Kernix::System::Condition()),
     _initialCount(initialCount),
     _count(static_cast<int32_t>(initialCount))
{}

void Semaphore::Acquire()
{
   Kernix::System::ScopedLock g(*_lock);
   // Checked again after waking, as another thread may have taken the unit first.
   while (_count <= 0) {
      _cond->Wait(*_lock);
   }
   --_count;
}

bool Semaphore::TryAcquire()
{
   Kernix::System::ScopedLock g(*_lock);
   if (_count <= 0) {
      return false;
   }
   --_count;
   return true;
}

int32_t Semaphore::GetCount() const
{
   Kernix::System::ScopedLock g(*_lock);
   return _count;
}

#include "platform/kernix/Sync.h"

#include "platform/kernix/Exception.h"

#include <chrono>

namespace Kernix::System {

void Mutex::Lock()
{
   auto self = std::this_thread::get_id();
   if (_owner.load(std::memory_order_relaxed) == self) {
      ++_depth;
      return;
   }
   _mutex.lock();
   _owner.store(self, std::memory_order_relaxed);
   _depth = 1;
}

bool Mutex::TryLock()
{
   auto self = std::this_thread::get_id();
   if (_owner.load(std::memory_order_relaxed) == self) {
      ++_depth;
      return true;
   }
   if (!_mutex.try_lock())
      return false;
   _owner.store(self, std::memory_order_relaxed);
   _depth = 1;
   return true;
}

void Mutex::Unlock()
{
   if (_owner.load(std::memory_order_relaxed) != std::this_thread::get_id()) {
      Panic("Mutex unlocked by a thread that does not hold it");
   }
   if (--_depth == 0) {
      _owner.store(std::thread::id(), std::memory_order_relaxed);
      _mutex.unlock();
   }
}

void Condition::Wait(Mutex& m)
{
   if (!m.IsLockedByCurrentThread())
      Panic("Condition wait without holding the mutex");
   int depth = m._depth;
   m._owner.store(std::thread::id(), std::memory_order_relaxed);
   std::unique_lock<std::mutex> lk(m._mutex, std::adopt_lock);
   _cv.wait(lk);
   lk.release();
   m._owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
   m._depth = depth;
}

bool Condition::TimedWait(Mutex& m, uint64_t timeoutUs)
{
   if (!m.IsLockedByCurrentThread())
      Panic("Condition wait without holding the mutex");
   int depth = m._depth;
   m._owner.store(std::thread::id(), std::memory_order_relaxed);
   std::unique_lock<std::mutex> lk(m._mutex, std::adopt_lock);
   bool signalled = _cv.wait_for(lk, std::chrono::microseconds(timeoutUs)) == std::cv_status::no_timeout;
   lk.release();
   m._owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
   m._depth = depth;
   return signalled;
}

void Condition::Signal() { _cv.notify_one(); }
void Condition::Broadcast() { _cv.notify_all(); }

void RWLock::ReadLock()
{
   std::unique_lock<std::mutex> lk(_mutex);
   if (_writeDepth > 0 && _writer == std::this_thread::get_id()) {
      ++_writeDepth; // the writer reads under its own lock
      return;
   }
   _cv.wait(lk, [&] { return _writeDepth == 0; });
   ++_readers;
}

bool RWLock::TryReadLock()
{
   std::lock_guard<std::mutex> lk(_mutex);
   if (_writeDepth > 0) {
      if (_writer != std::this_thread::get_id())
         return false;
      ++_writeDepth;
      return true;
   }
   ++_readers;
   return true;
}

void RWLock::WriteLock()
{
   std::unique_lock<std::mutex> lk(_mutex);
   auto self = std::this_thread::get_id();
   if (_writeDepth > 0 && _writer == self) {
      ++_writeDepth;
      return;
   }
   _cv.wait(lk, [&] { return _writeDepth == 0 && _readers == 0; });
   _writer = self;
   _writeDepth = 1;
}

bool RWLock::TryWriteLock()
{
   std::lock_guard<std::mutex> lk(_mutex);
   auto self = std::this_thread::get_id();
   if (_writeDepth > 0 && _writer == self) {
      ++_writeDepth;
      return true;
   }
   if (_writeDepth > 0 || _readers > 0)
      return false;
   _writer = self;
   _writeDepth = 1;
   return true;
}

void RWLock::Unlock()
{
   std::lock_guard<std::mutex> lk(_mutex);
   if (_writeDepth > 0 && _writer == std::this_thread::get_id()) {
      if (--_writeDepth == 0) {
         _writer = std::thread::id();
         _cv.notify_all();
      }
      return;
   }
   if (_readers <= 0)
      Panic("Reader-writer lock unlocked while not held");
   if (--_readers == 0)
      _cv.notify_all();
}

bool RWLock::UpgradeReadLock()
{
   std::lock_guard<std::mutex> lk(_mutex);
   if (_writeDepth > 0 && _writer == std::this_thread::get_id())
      return true;
   if (_readers != 1 || _writeDepth != 0)
      return false;
   _readers = 0;
   _writer = std::this_thread::get_id();
   _writeDepth = 1;
   return true;
}

void RWLock::DowngradeWriteLock()
{
   std::lock_guard<std::mutex> lk(_mutex);
   if (_writeDepth != 1 || _writer != std::this_thread::get_id()) {
      Panic("Reader-writer lock downgraded without a single write lock");
   }
   _writeDepth = 0;
   _writer = std::thread::id();
   _readers = 1;
   _cv.notify_all();
}

bool RWLock::IsReadLocked() const
{
   std::lock_guard<std::mutex> lk(_mutex);
   return _readers > 0;
}

bool RWLock::IsWriteLocked() const
{
   std::lock_guard<std::mutex> lk(_mutex);
   return _writeDepth > 0;
}

bool RWLock::IsUnlocked() const
{
   std::lock_guard<std::mutex> lk(_mutex);
   return _readers == 0 && _writeDepth == 0;
}

bool RWLock::IsWriteLockedByCurrentThread() const
{
   std::lock_guard<std::mutex> lk(_mutex);
   return _writeDepth > 0 && _writer == std::this_thread::get_id();
}

int RWLock::GetWriteDepth() const
{
   std::lock_guard<std::mutex> lk(_mutex);
   return _writer == std::this_thread::get_id() ? _writeDepth : 0;
}

LockableObjectImpl::LockableObjectImpl()
   : _lock(new Mutex())
{}
LockableObjectImpl::LockableObjectImpl(Ref<Mutex> mutex)
   : _lock(mutex ? std::move(mutex) : Ref<Mutex>(new Mutex()))
{}

WaitableObjectImpl::WaitableObjectImpl()
   : _cond(new Condition())
{}

RWLockableObjectImpl::RWLockableObjectImpl()
   : _lock(new RWLock(3))
{}
RWLockableObjectImpl::RWLockableObjectImpl(Ref<RWLock> lock)
   : _lock(lock ? std::move(lock) : Ref<RWLock>(new RWLock(3)))
{}

void RWLockableNotifiedObjectImpl::Unlock()
{
   RWLock& l = GetRWLock();
   if (l.GetWriteDepth() == 1) {
      l.DowngradeWriteLock();
      BeforeWriteLockRelease();
   }
   l.Unlock();
}

void RWLockableNotifiedObjectImpl::DowngradeWriteLock()
{
   GetRWLock().DowngradeWriteLock();
   BeforeWriteLockRelease();
}

Ref<Mutex> CreateSimpleMutex() { return Ref<Mutex>(new Mutex()); }

} // namespace Kernix::System

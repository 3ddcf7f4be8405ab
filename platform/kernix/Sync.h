// Mutexes, reader-writer locks, conditions and the lockable object bases.
//
// Contract the system relies on:
//  - Mutex is recursive: the owning thread may lock it again and must unlock
//    it as often. Unlock by a thread that does not own it panics.
//  - Condition::Wait/TimedWait take a Mutex locked (once or more) by the
//    caller, release it fully while waiting and hold it again, at the same
//    depth, on return. Wake-ups may be spurious: wait in a predicate loop.
//    TimedWait returns false when the time ran out.
//  - RWLock: any number of readers or one writer. The writer may lock again
//    (read or write) while it holds the write lock. UpgradeReadLock turns the
//    caller's read lock into the write lock only when it is the sole reader,
//    and otherwise returns false leaving the read lock held. Downgrade turns
//    the write lock into a read lock without letting a writer in between.
//    Is*Locked report the lock's state (not the caller's).
//  - Every lock object is safe for concurrent use; none is copyable.
//  - RWLockableNotifiedObjectImpl: when the outermost write lock is released
//    (Unlock or DowngradeWriteLock) the lock is first downgraded to read,
//    then BeforeWriteLockRelease runs, then (for Unlock) the read lock is
//    released; so a hook sees the changes of one write section together.
#pragma once

#include "platform/kernix/Object.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace Kernix::System {

class Lockable : public virtual Object {
public:
   virtual void Lock() = 0;
   virtual void Unlock() = 0;
   virtual bool TryLock() = 0;
};

class Mutex : public ObjectImpl, public Lockable {
public:
   Mutex() = default;
   Mutex(const Mutex&) = delete;
   Mutex& operator=(const Mutex&) = delete;

   void Lock() override;
   void Unlock() override;
   bool TryLock() override;
   bool IsLocked() const noexcept { return _owner.load(std::memory_order_relaxed) != std::thread::id(); }
   bool IsLockedByCurrentThread() const noexcept
   {
      return _owner.load(std::memory_order_relaxed) == std::this_thread::get_id();
   }

private:
   friend class Condition;
   std::mutex _mutex;
   std::atomic<std::thread::id> _owner{};
   int _depth = 0;
};

class Condition : public ObjectImpl {
public:
   Condition() = default;
   Condition(const Condition&) = delete;
   Condition& operator=(const Condition&) = delete;

   // REQUIRES: m is locked by the calling thread.
   void Wait(Mutex& m);
   // REQUIRES: m is locked by the calling thread. Returns false on timeout.
   bool TimedWait(Mutex& m, uint64_t timeoutUs);
   void Signal();
   void Broadcast();

private:
   std::condition_variable _cv;
};

class RWLock : public ObjectImpl {
public:
   // kind is accepted for the callers' sake; every kind behaves the same.
   explicit RWLock(int kind = 0)
      : _kind(kind)
   {}
   RWLock(const RWLock&) = delete;
   RWLock& operator=(const RWLock&) = delete;

   void ReadLock();
   void WriteLock();
   bool TryReadLock();
   bool TryWriteLock();
   // Releases the caller's write lock (one level) or one read lock.
   void Unlock();
   bool UpgradeReadLock();
   // REQUIRES: the caller holds the write lock once (not nested).
   void DowngradeWriteLock();
   bool IsReadLocked() const;
   bool IsWriteLocked() const;
   bool IsUnlocked() const;
   bool IsWriteLockedByCurrentThread() const;
   // Depth of the caller's write lock (0 when it holds none).
   int GetWriteDepth() const;
   int GetKind() const noexcept { return _kind; }

private:
   mutable std::mutex _mutex;
   std::condition_variable _cv;
   int _readers = 0;
   int _writeDepth = 0;
   std::thread::id _writer{};
   int _kind;
};

// A counted object that is its own mutex.
class LockableObjectImpl : public ObjectImpl, public Lockable {
public:
   LockableObjectImpl();
   explicit LockableObjectImpl(Ref<Mutex> mutex);
   LockableObjectImpl(const LockableObjectImpl&) = delete;
   LockableObjectImpl& operator=(const LockableObjectImpl&) = delete;

   void Lock() override { _lock->Lock(); }
   void Unlock() override { _lock->Unlock(); }
   bool TryLock() override { return _lock->TryLock(); }
   bool IsLocked() const noexcept { return _lock->IsLocked(); }
   bool IsLockedByCurrentThread() const noexcept { return _lock->IsLockedByCurrentThread(); }
   Mutex& GetMutex() const noexcept { return *_lock; }

protected:
   ~LockableObjectImpl() override = default;

private:
   Ref<Mutex> _lock;
};

// A counted object that is its own mutex with a condition.
class WaitableObjectImpl : public LockableObjectImpl {
public:
   WaitableObjectImpl();

   // REQUIRES: the caller holds this object's lock.
   void Wait() { _cond->Wait(GetMutex()); }
   // REQUIRES: the caller holds this object's lock. False on timeout.
   bool TimedWait(uint64_t timeoutUs) { return _cond->TimedWait(GetMutex(), timeoutUs); }
   void Signal() { _cond->Signal(); }
   void Broadcast() { _cond->Broadcast(); }

protected:
   ~WaitableObjectImpl() override = default;

private:
   Ref<Condition> _cond;
};

// A lock with a condition, for use on its own.
class WaitableObject final : public WaitableObjectImpl {};

class RWLockable : public virtual Object {
public:
   virtual void ReadLock() = 0;
   virtual void WriteLock() = 0;
   virtual void Unlock() = 0;
   virtual bool UpgradeReadLock() = 0;
   virtual void DowngradeWriteLock() = 0;
   virtual bool IsReadLocked() const = 0;
   virtual bool IsWriteLocked() const = 0;
   virtual bool IsUnlocked() const = 0;
};
using RWLockableObject = RWLockable;

class RWLockableObjectImpl : public ObjectImpl, public RWLockable {
public:
   RWLockableObjectImpl();
   explicit RWLockableObjectImpl(Ref<RWLock> lock);
   RWLockableObjectImpl(const RWLockableObjectImpl&) = delete;
   RWLockableObjectImpl& operator=(const RWLockableObjectImpl&) = delete;

   void ReadLock() override { _lock->ReadLock(); }
   void WriteLock() override { _lock->WriteLock(); }
   void Unlock() override { _lock->Unlock(); }
   bool UpgradeReadLock() override { return _lock->UpgradeReadLock(); }
   void DowngradeWriteLock() override { _lock->DowngradeWriteLock(); }
   bool IsReadLocked() const override { return _lock->IsReadLocked(); }
   bool IsWriteLocked() const override { return _lock->IsWriteLocked(); }
   bool IsUnlocked() const override { return _lock->IsUnlocked(); }
   RWLock& GetRWLock() const noexcept { return *_lock; }

protected:
   ~RWLockableObjectImpl() override = default;

private:
   Ref<RWLock> _lock;
};

class RWLockableNotifiedObjectImpl : public RWLockableObjectImpl {
public:
   RWLockableNotifiedObjectImpl() = default;
   explicit RWLockableNotifiedObjectImpl(Ref<RWLock> lock)
      : RWLockableObjectImpl(std::move(lock))
   {}

   void Unlock() override;
   void DowngradeWriteLock() override;

protected:
   ~RWLockableNotifiedObjectImpl() override = default;
   // Runs with the lock held in read mode, right after a write section.
   virtual void BeforeWriteLockRelease() {}
};

// ---- scoped helpers ---------------------------------------------------------

template <class L>
class ScopedLock {
public:
   explicit ScopedLock(L& l)
      : _l(&l)
   {
      _l->Lock();
   }
   explicit ScopedLock(L* l)
      : _l(l)
   {
      _l->Lock();
   }
   ~ScopedLock()
   {
      if (_l)
         _l->Unlock();
   }
   // Unlocks before the scope ends.
   void Release()
   {
      if (_l)
         _l->Unlock();
      _l = nullptr;
   }
   ScopedLock(const ScopedLock&) = delete;
   ScopedLock& operator=(const ScopedLock&) = delete;

private:
   L* _l;
};

// Releases a held lock for a scope and takes it back at the end.
template <class L>
class ScopedUnlock {
public:
   explicit ScopedUnlock(L& l)
      : _l(&l)
   {
      _l->Unlock();
   }
   explicit ScopedUnlock(L* l)
      : _l(l)
   {
      _l->Unlock();
   }
   ~ScopedUnlock() { _l->Lock(); }
   ScopedUnlock(const ScopedUnlock&) = delete;
   ScopedUnlock& operator=(const ScopedUnlock&) = delete;

private:
   L* _l;
};

template <class L>
class ScopedReadLock {
public:
   explicit ScopedReadLock(L& l)
      : _l(&l)
   {
      _l->ReadLock();
   }
   explicit ScopedReadLock(L* l)
      : _l(l)
   {
      _l->ReadLock();
   }
   ~ScopedReadLock() { _l->Unlock(); }
   ScopedReadLock(const ScopedReadLock&) = delete;
   ScopedReadLock& operator=(const ScopedReadLock&) = delete;

private:
   L* _l;
};

template <class L>
class ScopedWriteLock {
public:
   explicit ScopedWriteLock(L& l)
      : _l(&l)
   {
      _l->WriteLock();
   }
   explicit ScopedWriteLock(L* l)
      : _l(l)
   {
      _l->WriteLock();
   }
   ~ScopedWriteLock() { _l->Unlock(); }
   ScopedWriteLock(const ScopedWriteLock&) = delete;
   ScopedWriteLock& operator=(const ScopedWriteLock&) = delete;

private:
   L* _l;
};

template <class L>
ScopedLock(L&) -> ScopedLock<L>;
template <class L>
ScopedLock(L*) -> ScopedLock<L>;
template <class L>
ScopedUnlock(L&) -> ScopedUnlock<L>;
template <class L>
ScopedUnlock(L*) -> ScopedUnlock<L>;
template <class L>
ScopedReadLock(L&) -> ScopedReadLock<L>;
template <class L>
ScopedWriteLock(L&) -> ScopedWriteLock<L>;

// Short forms.
Ref<Mutex> CreateSimpleMutex();

} // namespace Kernix::System

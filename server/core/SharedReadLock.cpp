/*
 * Adds joinable read holds to the ranked lock through four counters and a per-thread table.
 * _counted covers real readers from before they request the underlying lock, _holding those that
 * have it, _joined the joiners, and _releasing those on their way out. A joiner raises _joined
 * before testing _counted, and a releaser lowers _counted before waiting on _joined, so a joiner
 * that still found the last counted reader is seen by it.
 */
#include "server/core/SharedReadLock.h"

#include <sched.h>

#include <unordered_map>

#include "platform/kernix/Object.h"
#include "platform/kernix/Tls.h"

namespace TavServer {

// The calling thread's joined holds, by lock. The table lives in a platform
// thread-local slot whose key is reserved when the program starts and
// released at exit; a thread's table is made at its first joined read and
// dropped again once it holds no joined read, so a thread that exits holds
// nothing here.
class TlsSharedLockMapObj : public Kernix::ObjectImpl {
public:
   std::unordered_map<const void*, int> holds;

protected:
   ~TlsSharedLockMapObj() override = default;
};

namespace {

struct TlsSharedLockKey {
   Kernix::System::TlsKey key = Kernix::System::ReserveTlsKey();
   ~TlsSharedLockKey() { Kernix::System::ReleaseTlsKey(key); }
};
const TlsSharedLockKey tlsSharedLockKey;

TlsSharedLockMapObj* ThreadTable()
{
   return static_cast<TlsSharedLockMapObj*>(Kernix::System::GetTlsValue(tlsSharedLockKey.key));
}

} // namespace

void SharedReadLock::AddJoinedHold() const
{
   TlsSharedLockMapObj* table = ThreadTable();
   if (!table) {
      table = new TlsSharedLockMapObj;
      table->IncRef(); // the slot's reference
      Kernix::System::SetTlsValue(tlsSharedLockKey.key, table);
   }
   ++table->holds[this];
}

bool SharedReadLock::HasJoinedHold() const
{
   TlsSharedLockMapObj* table = ThreadTable();
   if (!table)
      return false;
   auto it = table->holds.find(this);
   return it != table->holds.end() && it->second > 0;
}

void SharedReadLock::DropJoinedHold() const
{
   TlsSharedLockMapObj* table = ThreadTable();
   auto it = table->holds.find(this);
   if (--it->second > 0)
      return;
   table->holds.erase(it);
   if (!table->holds.empty())
      return;
   // The slot is cleared before its reference is dropped, so it never points to a destroyed table.
   Kernix::System::SetTlsValue(tlsSharedLockKey.key, nullptr);
   table->DecRef();
}

void SharedReadLock::ReadLock(bool joinable)
{
   if (!joinable) {
      _counted.fetch_add(1);
      RankRWLockableObjectImpl::ReadLock();
      _holding.fetch_add(1);
      return;
   }
   _joined.fetch_add(1);
   int32_t expected = 0;
   if (_counted.compare_exchange_strong(expected, 1)) {
      // Nobody to join, so this thread becomes a real reader. It must leave _joined before it can
      // block below, as a departing reader may be spinning until _joined is zero.
      _joined.fetch_sub(1);
      RankRWLockableObjectImpl::ReadLock();
      _holding.fetch_add(1);
      return;
   }
   // A counted reader may itself still be queuing, so wait until one is inside or on its way out.
   while (_holding.load() == 0 && _releasing.load() == 0)
      sched_yield();
   AddJoinedHold();
}

void SharedReadLock::ReleaseBookkeeping()
{
   // Raised before _holding falls; otherwise a joiner could see both at zero and keep waiting
   // while the last holder waits for it.
   _releasing.fetch_add(1);
   _counted.fetch_sub(1);
   if (_holding.fetch_sub(1) == 1) {
      while (_joined.load() != 0)
         sched_yield();
   }
   _releasing.fetch_sub(1);
}

void SharedReadLock::Unlock()
{
   // Joined holds go first: after ReadLock() and ReadLock(true), the first Unlock drops the joined
   // hold and the second releases the real lock.
   if (HasJoinedHold()) {
      DropJoinedHold();
      _joined.fetch_sub(1);
      return;
   }
   if (RankRWLockableObjectImpl::IsReadLocked())
      ReleaseBookkeeping();
   RankRWLockableObjectImpl::Unlock();
}

bool SharedReadLock::UpgradeReadLock()
{
   // A joined hold does not own the underlying lock, so there is nothing to upgrade.
   if (HasJoinedHold())
      return false;
   if (RankRWLockableObjectImpl::IsReadLocked())
      ReleaseBookkeeping();
   return RankRWLockableObjectImpl::UpgradeReadLock();
}

void SharedReadLock::DowngradeWriteLock()
{
   // Counted before the downgrade so that arriving joiners wait for this reader; _holding follows
   // once the read hold is real.
   _counted.fetch_add(1);
   RankRWLockableObjectImpl::DowngradeWriteLock();
   _holding.fetch_add(1);
}

bool SharedReadLock::IsReadLocked() const { return HasJoinedHold() || RankRWLockableObjectImpl::IsReadLocked(); }

bool SharedReadLock::IsUnlocked() const { return !IsReadLocked() && !IsWriteLocked(); }

} // namespace TavServer

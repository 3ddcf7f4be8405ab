#include "server/core/SharedReadLock.h"

#include <sched.h>

#include <unordered_map>

namespace TavServer {

namespace {
// Joined holds of the calling thread, by lock.
thread_local std::unordered_map<const void*, int> tlsJoinedHolds;
}  // namespace

int& SharedReadLock::JoinedHolds() const { return tlsJoinedHolds[this]; }

bool SharedReadLock::HasJoinedHold() const {
  auto it = tlsJoinedHolds.find(this);
  return it != tlsJoinedHolds.end() && it->second > 0;
}

void SharedReadLock::ReadLock(bool joinable) {
  if (!joinable) {
    _counted.fetch_add(1);
    RankRWLockableObjectImpl::ReadLock();
    _holding.fetch_add(1);
    return;
  }
  _joined.fetch_add(1);
  int32_t expected = 0;
  if (_counted.compare_exchange_strong(expected, 1)) {
    _joined.fetch_sub(1);
    RankRWLockableObjectImpl::ReadLock();
    _holding.fetch_add(1);
    return;
  }
  while (_holding.load() == 0 && _releasing.load() == 0) sched_yield();
  ++JoinedHolds();
}

void SharedReadLock::ReleaseBookkeeping() {
  _releasing.fetch_add(1);
  _counted.fetch_sub(1);
  if (_holding.fetch_sub(1) == 1) {
    while (_joined.load() != 0) sched_yield();
  }
  _releasing.fetch_sub(1);
}

void SharedReadLock::Unlock() {
  if (HasJoinedHold()) {
    int& n = JoinedHolds();
    if (--n == 0) tlsJoinedHolds.erase(this);
    _joined.fetch_sub(1);
    return;
  }
  if (RankRWLockableObjectImpl::IsReadLocked()) ReleaseBookkeeping();
  RankRWLockableObjectImpl::Unlock();
}

bool SharedReadLock::UpgradeReadLock() {
  if (HasJoinedHold()) return false;
  if (RankRWLockableObjectImpl::IsReadLocked()) ReleaseBookkeeping();
  return RankRWLockableObjectImpl::UpgradeReadLock();
}

void SharedReadLock::DowngradeWriteLock() {
  _counted.fetch_add(1);
  RankRWLockableObjectImpl::DowngradeWriteLock();
  _holding.fetch_add(1);
}

bool SharedReadLock::IsReadLocked() const { return HasJoinedHold() || RankRWLockableObjectImpl::IsReadLocked(); }

bool SharedReadLock::IsUnlocked() const { return !IsReadLocked() && !IsWriteLocked(); }

}  // namespace TavServer

/*
 * Collects the names of properties assigned under the write lock in _pending and, when the write
 * section ends, hands them as one batch to a copy of the listener list. The write lock guards
 * _pending; the listener list has its own mutex.
 */
#include "server/storage/TavServerManagedObjectImpl.h"

#include <algorithm>
#include <cassert>

namespace TavServer {

TavServerManagedObjectImpl::TavServerManagedObjectImpl(std::string moId)
   : _moId(std::move(moId))
{}

uint64_t TavServerManagedObjectImpl::AddChangeListener(ChangeListener listener)
{
   std::lock_guard<std::mutex> g(_listenersLock);
   uint64_t id = _nextListener++;
   _listeners.emplace_back(id, std::move(listener));
   return id;
}

void TavServerManagedObjectImpl::RemoveChangeListener(uint64_t id)
{
   std::lock_guard<std::mutex> g(_listenersLock);
   _listeners.erase(std::remove_if(_listeners.begin(), _listeners.end(), [id](const auto& l) { return l.first == id; }),
                    _listeners.end());
}

void TavServerManagedObjectImpl::RecordAssign(const std::string& property)
{
   assert(IsWriteLocked());
   // The search drops repeats and keeps first-assigned order: assigning a, b, a leaves {a, b}.
   if (std::find(_pending.begin(), _pending.end(), property) == _pending.end()) {
      _pending.push_back(property);
   }
}

void TavServerManagedObjectImpl::BeforeWriteLockRelease()
{
   // Downgraded to read mode: no writer can add to the list while it is
   // taken, and readers may already enter.
   if (_pending.empty()) {
      return;
   }
   std::vector<std::string> changed;
   // Empties _pending before a listener runs, so the next write section starts afresh.
   changed.swap(_pending);
   std::vector<ChangeListener> listeners;
   {
      // The copy lets listeners run without _listenersLock, so one may add or remove listeners
      // without deadlocking.
      std::lock_guard<std::mutex> g(_listenersLock);
      for (const auto& l : _listeners) {
         listeners.push_back(l.second);
      }
   }
   for (const auto& l : listeners) {
      l(_moId, changed);
   }
}

} // namespace TavServer

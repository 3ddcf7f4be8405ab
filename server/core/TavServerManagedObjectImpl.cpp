/*
 * Connects managed objects to their change listeners and to the object server. Record calls made
 * under the write lock note what changed, and BeforeWriteLockRelease publishes the pending
 * changes. OnPublished then tells each listener the object's id and the changed paths. The
 * listener list has its own mutex, separate from the object's read-write lock.
 */
#include "server/core/TavServerManagedObjectImpl.h"

#include <algorithm>
#include <cassert>

#include "server/core/ManagedObjectServer.h"

namespace TavServer {

TavServerManagedObjectImpl::TavServerManagedObjectImpl(std::string moId, LockRank::LockRankNum rank)
   : Zulat::PropertyProviderMixin(std::move(moId)),
     RankRWLockableNotifiedObjectImpl(rank)
{}

uint64_t TavServerManagedObjectImpl::AddChangeListener(ChangeListener listener)
{
   std::lock_guard<std::mutex> g(_listenersLock);
   // Ids only go up and are not handed out again after a removal, so an outdated id cannot remove
   // someone else's listener.
   uint64_t id = _nextListener++;
   _listeners.emplace_back(id, std::move(listener));
   return id;
}

void TavServerManagedObjectImpl::RemoveChangeListener(uint64_t id)
{
   std::lock_guard<std::mutex> g(_listenersLock);
   // An unknown id removes nothing. A publication that has already copied the list may still call
   // the listener after this returns, so whatever it captures must live long enough.
   _listeners.erase(std::remove_if(_listeners.begin(), _listeners.end(), [id](const auto& l) { return l.first == id; }),
                    _listeners.end());
}

void TavServerManagedObjectImpl::RecordAssign(const std::string& path)
{
   // A change recorded without the write lock could race with the publication. The check exists
   // only in builds with assertions enabled.
   assert(IsWriteLocked());
   Zulat::PropertyProviderMixin::RecordAssign(path);
}

void TavServerManagedObjectImpl::RecordAdd(const std::string& arrayPath, const std::string& key)
{
   assert(IsWriteLocked());
   Zulat::PropertyProviderMixin::RecordAdd(arrayPath, key);
}

void TavServerManagedObjectImpl::RecordRemove(const std::string& arrayPath, const std::string& key)
{
   assert(IsWriteLocked());
   Zulat::PropertyProviderMixin::RecordRemove(arrayPath, key);
}

void TavServerManagedObjectImpl::BeforeWriteLockRelease()
{
   // Downgraded to read mode: no writer can record while the changes are
   // taken, and readers may already enter.
   PublishPendingChanges();
}

void TavServerManagedObjectImpl::OnPublished(const Zulat::PropertyUpdate& update)
{
   // Listeners are copied under the mutex and called without it, so a listener may add or remove
   // listeners; the mutex is not recursive and would otherwise deadlock.
   std::vector<ChangeListener> listeners;
   {
      std::lock_guard<std::mutex> g(_listenersLock);
      if (_listeners.empty()) {
         return;
      }
      for (const auto& l : _listeners) {
         listeners.push_back(l.second);
      }
   }
   std::vector<std::string> paths;
   for (const auto& c : update.changes) {
      // Each path is reported once, in the order of its first change: changes to a, b, a give a,
      // b.
      if (std::find(paths.begin(), paths.end(), c.path) == paths.end()) {
         paths.push_back(c.path);
      }
   }
   for (const auto& l : listeners) {
      l(update.moId, paths);
   }
}

// These free functions pass straight through to ManagedObjectServer, so callers need not include
// its header.
void RegisterServerObject(Zulat::ManagedObject* object) { ManagedObjectServer::RegisterObject(object); }

void UnregisterServerObject(Zulat::ManagedObject* object) { ManagedObjectServer::UnregisterObject(object); }

Kernix::Ref<Zulat::ManagedObject> LookupServerObject(const std::string& id)
{
   return ManagedObjectServer::LookupObject(id);
}

} // namespace TavServer

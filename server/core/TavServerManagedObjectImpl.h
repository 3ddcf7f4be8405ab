// TavServerManagedObjectImpl: the base of every managed object the server
// offers through its SOAP API (replication manager, groups, virtual
// machines, disks, images, tasks, datastores, hosts, the session, server and
// storage managers, the source-side manager, the transport service).
//
// It gives an object:
//  - its managed-object id ("Tav.Replica.Task.<id>", "TavServer", ...);
//  - a ranked reader-writer lock over the object's state (the object IS the
//    lock: ScopedReadLock(*obj), ScopedWriteLock(*obj));
//  - a property provider: a method that changes published state records the
//    change while it holds the write lock (an assignment of a path, or the
//    addition or removal of one keyed element of an array property); the
//    changes of one write section are published together, to the property
//    collector (platform/zulat/PropertyProvider.h) and to this object's own
//    change listeners, when the write section ends (Unlock from write mode,
//    or DowngradeWriteLock), with the lock still held in read mode, so other
//    readers may already enter but no writer can record meanwhile.
//
// Registration: the creator registers a finished object on the managed-
// object endpoint with RegisterServerObject and unregisters it with
// UnregisterServerObject when the object is retired; a registered object is
// reachable by id (LookupServerObject) and answers SOAP calls.
//
// Threads: safe for concurrent use. Record* REQUIRE the caller to hold the
// write lock. Listeners run on the thread that ends the write section and
// must not take the object's write lock.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/zulat/ManagedObject.h"
#include "platform/zulat/PropertyProvider.h"
#include "shared/RankRWLockableNotifiedObjectImpl.h"

namespace TavServer {

class TavServerManagedObjectImpl : public Zulat::PropertyProviderMixin, public RankRWLockableNotifiedObjectImpl {
public:
   // The managed-object id and the paths changed in one write section, each
   // once, in the order first recorded.
   using ChangeListener = std::function<void(const std::string& moId, const std::vector<std::string>& properties)>;

   explicit TavServerManagedObjectImpl(std::string moId, LockRank::LockRankNum rank = LockRank::UNRANKED);
   TavServerManagedObjectImpl(const TavServerManagedObjectImpl&) = delete;
   TavServerManagedObjectImpl& operator=(const TavServerManagedObjectImpl&) = delete;

   const std::string& GetMoId() const { return GetProviderId(); }

   // Returns an id for RemoveChangeListener.
   uint64_t AddChangeListener(ChangeListener listener);
   void RemoveChangeListener(uint64_t id);

protected:
   ~TavServerManagedObjectImpl() override = default;

   // REQUIRE: the write lock is held.
   void RecordAssign(const std::string& path);
   void RecordAdd(const std::string& arrayPath, const std::string& key);
   void RecordRemove(const std::string& arrayPath, const std::string& key);

   void BeforeWriteLockRelease() override;
   void OnPublished(const Zulat::PropertyUpdate& update) override;

private:
   std::mutex _listenersLock;
   uint64_t _nextListener = 1;
   std::vector<std::pair<uint64_t, ChangeListener>> _listeners;
};

// Registers object on the managed-object endpoint under the id of its
// reference. When the id is still taken by an object that was not
// unregistered, that one is unregistered first (with a log line naming it)
// and the registration retried. REQUIRES: object is not null.
void RegisterServerObject(Zulat::ManagedObject* object);
// Removes object; an id now held by another object is left alone.
void UnregisterServerObject(Zulat::ManagedObject* object);
// Null when no object is registered under id.
Kernix::Ref<Zulat::ManagedObject> LookupServerObject(const std::string& id);

} // namespace TavServer

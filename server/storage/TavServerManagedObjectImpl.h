// TavServerManagedObjectImpl: the base of the server's managed objects. It
// gives an object its managed-object id and a reader-writer lock over the
// object's state, and records the property assignments made while the write
// lock is held; when the outermost write section ends (Unlock, or
// DowngradeWriteLock) the recorded property names are handed to the object's
// change listeners together, with the lock still held in read mode.
//
// This is the least the storage objects need; registration with the SOAP
// adapter and the platform's property collector are not part of it.
//
// Threads: safe for concurrent use. RecordAssign REQUIRES the caller to hold
// the write lock. Listeners run on the thread that ends the write section and
// must not take the object's write lock.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernix/Sync.h"

namespace TavServer {

class TavServerManagedObjectImpl : public Kernix::System::RWLockableNotifiedObjectImpl {
public:
   // The managed-object id and the names of the properties assigned in one
   // write section, each once, in the order first assigned.
   using ChangeListener = std::function<void(const std::string& moId, const std::vector<std::string>& properties)>;

   explicit TavServerManagedObjectImpl(std::string moId);
   TavServerManagedObjectImpl(const TavServerManagedObjectImpl&) = delete;
   TavServerManagedObjectImpl& operator=(const TavServerManagedObjectImpl&) = delete;

   const std::string& GetMoId() const { return _moId; }

   // Returns an id for RemoveChangeListener.
   uint64_t AddChangeListener(ChangeListener listener);
   void RemoveChangeListener(uint64_t id);

protected:
   ~TavServerManagedObjectImpl() override = default;

   // REQUIRES: the write lock is held.
   void RecordAssign(const std::string& property);

   void BeforeWriteLockRelease() override;

private:
   const std::string _moId;
   std::vector<std::string> _pending; // under the write lock
   std::mutex _listenersLock;
   uint64_t _nextListener = 1;
   std::vector<std::pair<uint64_t, ChangeListener>> _listeners;
};

} // namespace TavServer

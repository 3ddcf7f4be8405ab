// DatastoreImpl: the managed object of one datastore in the management API:
// its uuid, whether it is accessible, and its last error. The storage manager
// makes one per configured datastore and keeps on it a use count and a cached
// capabilities word.
//
// Threads: the API methods and SetAccessible are safe for concurrent use (the
// object's read and write lock). AddUse, RemoveUse, IsUnused and the
// capabilities cache take no lock: REQUIRES the storage manager's lock.
#pragma once

#include <cstdint>
#include <string>

#include "server/core/TavServerManagedObjectImpl.h"
#include "types/TavReplica.h"

namespace TavServer {

class DatastoreImpl : public virtual Tav::Replica::Datastore, public TavServerManagedObjectImpl {
public:
   static constexpr const char* kMoIdPrefix = "Tav.Replica.Datastore.";

   explicit DatastoreImpl(const std::string& uuid);

   std::string GetUuid() override;
   bool IsAccessible() override;
   // Null: nothing in this server sets a datastore's last error.
   void GetLastError(Kernix::Ref<Zulat::MethodFault>& result) override;
   Kernix::Ref<Zulat::MoRef> _GetRef() const override;

   // A change is published as the property "accessible"; storing the value
   // the object already has publishes nothing.
   void SetAccessible(bool accessible);

   void AddUse() { ++_useCount; }
   // Never below 0.
   void RemoveUse()
   {
      if (_useCount > 0) {
         --_useCount;
      }
   }
   bool IsUnused() const { return _useCount == 0; }
   uint32_t GetUseCount() const { return _useCount; }

   bool HasCapabilities() const { return _capabilitiesKnown; }
   // REQUIRES: HasCapabilities().
   uint32_t GetCapabilities() const { return _capabilities; }
   void SetCapabilities(uint32_t capabilities)
   {
      _capabilities = capabilities;
      _capabilitiesKnown = true;
   }

protected:
   ~DatastoreImpl() override = default;

private:
   const std::string _uuid;
   Kernix::Ref<Zulat::MethodFault> _lastError;
   bool _accessible = false;
   uint32_t _useCount = 0;
   bool _capabilitiesKnown = false;
   uint32_t _capabilities = 0;
};

} // namespace TavServer

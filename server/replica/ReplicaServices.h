// What the replication group objects need from the services above them (the
// session manager, the storage manager and the local host object), reached
// through hooks that those services install at start-up, so that this layer
// never includes them.
//
// Until a hook is installed it does the least a caller may rely on, as noted
// per hook. Install before the first management call reaches a group object;
// reading the hooks is then safe from any thread (a copy is taken under a
// lock).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/kernix/Object.h"
#include "platform/zulat/MoRef.h"
#include "shared/TavError.h"

namespace TavServer::ReplicaServices {

// What the maintenance-mode check sees of the local host.
enum class LocalHostState { NoStorageManager, NoLocalHost, Serving, InMaintenance };

// The service id of the current call's session. Default: "".
using SessionUserFn = std::function<std::string()>;
// The capability word of a datastore (bit 0: the distributed storage's newer
// architecture); 88 while the datastore is not accessible. Default: 0.
using DatastoreCapabilitiesFn = std::function<TavError(const std::string& datastore, uint32_t& capabilities)>;
// Whether the local host has the datastore (a group may be made on it).
// Default: a folder of that name stands under the volumes root.
using LocalHostReachesFn = std::function<bool(const std::string& datastore)>;
// A datastore a group uses joins (or leaves) the configured datastores.
// Default: nothing happens.
using ConfiguredDatastoreFn = std::function<void(const std::string& datastore)>;
// The storage manager's reference. Default: the object registered as
// "TavStorageManager", else null.
using StorageManagerRefFn = std::function<Kernix::Ref<Zulat::MoRef>()>;
// Default: NoStorageManager without "TavStorageManager", NoLocalHost without
// "Tav.Replica.Host.local-host" on the endpoint, else the maintenance flag
// below.
using LocalHostStateFn = std::function<LocalHostState()>;

struct Hooks {
   SessionUserFn sessionUser;
   DatastoreCapabilitiesFn datastoreCapabilities;
   LocalHostReachesFn localHostReaches;
   ConfiguredDatastoreFn addConfiguredDatastore;
   ConfiguredDatastoreFn removeConfiguredDatastore;
   StorageManagerRefFn storageManagerRef;
   LocalHostStateFn localHostState;
};

// Replaces the hooks that are set in hooks; empty members leave the
// installed ones.
void Install(const Hooks& hooks);
Hooks Get();

std::string SessionUser();
TavError DatastoreCapabilities(const std::string& datastore, uint32_t& capabilities);
bool LocalHostReaches(const std::string& datastore);
void AddConfiguredDatastore(const std::string& datastore);
void RemoveConfiguredDatastore(const std::string& datastore);
Kernix::Ref<Zulat::MoRef> StorageManagerRef();
LocalHostState GetLocalHostState();
// The local host's maintenance mode as its last state-change message told.
void SetLocalHostInMaintenance(bool inMaintenance);

} // namespace TavServer::ReplicaServices

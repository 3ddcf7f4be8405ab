/*
 * Forwards each request to the installed hook, or to a built-in fallback when that hook is empty.
 * Every forwarding function takes its own copy of the hooks through Get and calls the hook after
 * g_lock is released, so a hook may itself call Install or Get without deadlock. A call already
 * under way keeps the hooks it copied, even if Install replaces them meanwhile.
 */
#include "server/replica/ReplicaServices.h"

#include <atomic>
#include <filesystem>
#include <mutex>

#include "server/core/HostStateChange.h"
#include "server/core/TavServerManagedObjectImpl.h"
#include "shared/Path.h"
#include "types/TavReplica.h"

namespace TavServer::ReplicaServices {

namespace {

constexpr const char* kStorageManagerId = "TavStorageManager";

std::mutex g_lock;
Hooks g_hooks;
std::atomic<bool> g_inMaintenance{false};

} // namespace

void Install(const Hooks& hooks)
{
   std::lock_guard<std::mutex> g(g_lock);
   // Merges member by member: a second Install that sets only sessionUser keeps the other six
   // hooks. An installed hook can be replaced but not cleared.
   if (hooks.sessionUser)
      g_hooks.sessionUser = hooks.sessionUser;
   if (hooks.datastoreCapabilities)
      g_hooks.datastoreCapabilities = hooks.datastoreCapabilities;
   if (hooks.localHostReaches)
      g_hooks.localHostReaches = hooks.localHostReaches;
   if (hooks.addConfiguredDatastore)
      g_hooks.addConfiguredDatastore = hooks.addConfiguredDatastore;
   if (hooks.removeConfiguredDatastore)
      g_hooks.removeConfiguredDatastore = hooks.removeConfiguredDatastore;
   if (hooks.storageManagerRef)
      g_hooks.storageManagerRef = hooks.storageManagerRef;
   if (hooks.localHostState)
      g_hooks.localHostState = hooks.localHostState;
}

Hooks Get()
{
   std::lock_guard<std::mutex> g(g_lock);
   return g_hooks;
}

std::string SessionUser()
{
   Hooks h = Get();
   return h.sessionUser ? h.sessionUser() : std::string();
}

TavError DatastoreCapabilities(const std::string& datastore, uint32_t& capabilities)
{
   // Cleared first, so the caller reads 0 with NONE when no hook is installed.
   capabilities = 0;
   Hooks h = Get();
   return h.datastoreCapabilities ? h.datastoreCapabilities(datastore, capabilities) : TavError::NONE;
}

bool LocalHostReaches(const std::string& datastore)
{
   Hooks h = Get();
   if (h.localHostReaches)
      return h.localHostReaches(datastore);
   std::error_code ec;
   // An empty name would test the volumes root itself and pass as a datastore. With ec, a file
   // system error gives false instead of an exception.
   return !datastore.empty() && std::filesystem::is_directory(Path::VolumesRoot() + datastore, ec);
}

void AddConfiguredDatastore(const std::string& datastore)
{
   Hooks h = Get();
   if (h.addConfiguredDatastore)
      h.addConfiguredDatastore(datastore);
}

void RemoveConfiguredDatastore(const std::string& datastore)
{
   Hooks h = Get();
   if (h.removeConfiguredDatastore)
      h.removeConfiguredDatastore(datastore);
}

Kernix::Ref<Zulat::MoRef> StorageManagerRef()
{
   Hooks h = Get();
   if (h.storageManagerRef)
      return h.storageManagerRef();
   if (!LookupServerObject(kStorageManagerId))
      return {};
   return Kernix::Ref<Zulat::MoRef>(
      Zulat::MakeMoRef(Zulat::GetMoType<Tav::Replica::StorageManager>()->GetName(), kStorageManagerId));
}

LocalHostState GetLocalHostState()
{
   Hooks h = Get();
   if (h.localHostState)
      return h.localHostState();
   // The order decides the answer: with neither object registered the result is NoStorageManager,
   // and the maintenance flag counts only once both exist.
   if (!LookupServerObject(kStorageManagerId))
      return LocalHostState::NoStorageManager;
   if (!LookupServerObject(std::string("Tav.Replica.Host.") + kLocalHostId))
      return LocalHostState::NoLocalHost;
   return g_inMaintenance.load() ? LocalHostState::InMaintenance : LocalHostState::Serving;
}

// Has no effect on GetLocalHostState while a localHostState hook is installed, since that hook
// answers first.
void SetLocalHostInMaintenance(bool inMaintenance) { g_inMaintenance.store(inMaintenance); }

} // namespace TavServer::ReplicaServices

// StorageMap: the process-wide picture of which hosts reach which configured
// datastores.
//
// Hosts report the datastores they see and their capabilities (UpdateHost);
// the storage manager adds and removes the configured datastores. The map
// answers whether a datastore is configured and reached, whether a host
// reaches some datastores, which host should carry out work that touches
// given datastores and needs given capabilities (PickHost), and which
// datastores a host reported. It also keeps, per datastore, the other
// datastores that one capable host reaches together with it
// (singleHostDsMap), recomputed 5 s after the first of a burst of host
// updates that touched it: any number of updates in that time cause one run,
// which only recomputes the stale datastores.
//
// When a datastore gains its first host or loses its last one, the
// connectivity listener (the storage manager's refresh of its datastore
// objects) runs on the thread pool; client connections paused on a
// datastore that the local host newly reports are resumed there too.
//
// Ids are texts: a datastore's uuid, a host's id ("local-host" for this
// host). Errors: PickHost gives 88 when a datastore has no host or the
// datastores share none, 89 when no common host has the capabilities;
// GetHostDatastores gives 89 for a host that never reported.
//
// Threads: safe for concurrent use. The map's reader-writer lock (rank
// STORAGEMAP) guards every field; the recompute's timer lock is taken after
// it, and the listener and the pushes run without it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/host/HostAgentConnection.h"
#include "server/host/HostPicker.h"
#include "server/mgmt/SingleScheduledCallback.h"
#include "shared/RankRWLockableObjectImpl.h"
#include "shared/TavError.h"

namespace TavServer {

class StorageMap : public RankRWLockableObjectImpl {
public:
   using DatastoreSet = std::set<std::string>;
   using SingleHostMap = std::map<std::string, DatastoreSet>;
   static constexpr const char* kLocalHostId = "local-host";
   static constexpr uint64_t kRecheckDelayUs = 5000000;

   // Called on the thread pool after a connectivity change.
   using ConnectivityListener = std::function<void(const std::vector<std::string>& changed)>;

   explicit StorageMap(SingleScheduledCallback::Timer timer = {}, SingleScheduledCallback::Clock now = {});

   // Makes the process-wide map (replacing an earlier one); never fails.
   static TavError CreateStorageMap();
   // REQUIRES: CreateStorageMap has run (else the process ends).
   static Kernix::Ref<StorageMap> Get();
   // Null before CreateStorageMap.
   static Kernix::Ref<StorageMap> GetIfCreated();

   void SetConnectivityListener(ConnectivityListener listener);

   void AddDatastore(const std::string& datastore);
   void RemoveDatastore(const std::string& datastore);
   bool ContainsDatastore(const std::string& datastore);
   bool DatastoreHasHost(const std::string& datastore);
   bool HostCanAccessDatastore(const std::string& datastore, const std::string& host);
   bool HostCanAccessDatastores(const std::string& host, const std::vector<std::string>& datastores);
   // Fills host only on success.
   TavError PickHost(const std::vector<std::string>& datastores, HostCapabilities required, HostPicker* picker,
                     std::string& host);
   TavError GetHostDatastores(const std::string& host, DatastoreSet& out);
   // Whether the datastore is among those the local host last reported
   // (configured or not: the local host serves what it sees). Until the
   // local host's agent has reported a datastore once (a host without an
   // agent reports none), whether the datastore's folder is mounted under
   // the volumes root; a folder found is taken as mounted for
   // kMountedFolderHoldMs without looking again (one that goes is seen that
   // much later, one that comes at once).
   bool LocalHostReaches(const std::string& datastore);
   static constexpr int kMountedFolderHoldMs = 1000;
   // The datastores LocalHostReaches answers true for.
   DatastoreSet LocalHostDatastores();
   void GetSingleHostMap(const DatastoreSet& datastores, SingleHostMap& out);

   // Replaces what the map knows of host. A host that is gone reports an
   // empty set and no capabilities.
   void UpdateHost(const std::string& host, const DatastoreSet& datastores, HostCapabilities capabilities, bool force);
   // What the host last reported; 0 for a host the map does not know.
   HostCapabilities GetHostCapabilities(const std::string& host);
   // The recompute; run by the map's timer only (public for it).
   void ComputeSingleHostDsMap();

protected:
   ~StorageMap() override = default;

private:
   // REQUIRES: lock held (either mode).
   DatastoreSet UnreachedLocked() const;

   std::unordered_map<std::string, DatastoreSet> _connectionMap;
   std::unordered_map<std::string, DatastoreSet> _datastoresByHost;
   std::unordered_map<std::string, DatastoreSet> _singleHostDsMap;
   DatastoreSet _staleDsWithSingleHostMap;
   Kernix::Ref<SingleScheduledCallback> _recheckCallback;
   std::unordered_map<std::string, HostCapabilities> _hostCapabilities;
   bool _localHostReported = false;
   // When each datastore's folder was last found mounted (its own lock:
   // taken on the data path without the map's).
   std::mutex _mountedLock;
   std::unordered_map<std::string, std::chrono::steady_clock::time_point> _mountedSeen;
   std::mutex _listenerLock;
   ConnectivityListener _listener;
};

} // namespace TavServer

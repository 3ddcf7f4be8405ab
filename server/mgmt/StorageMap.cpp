/*
 * Keeps track of which hosts reach which configured datastores, and answers reachability questions
 * and host choices from that. UpdateHost feeds it: each report replaces the host's earlier one
 * under the map's write lock, and datastores that may be affected are marked stale for a delayed
 * ComputeSingleHostDsMap. That recompute works out where a single host could move data to and
 * passes the result to the replica disks and virtual machines. Listeners, resumed connections and
 * these notifications run after the map's lock is released. A datastore must have been added
 * before a host's report can link to it.
 */
#include "server/mgmt/StorageMap.h"

#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <mutex>

#include "platform/kernix/Exception.h"
#include "platform/kernix/Logger.h"
#include "platform/kernix/Sync.h"
#include "platform/kernix/Time.h"
#include "server/core/NetworkListeners.h"
#include "server/core/OpIdUtil.h"
#include "server/core/TavServerManagedObjectImpl.h"
#include "server/db/DistDb.h"
#include "server/db/GroupMapCache.h"
#include "server/host/DurableHostId.h"
#include "server/replica/ReplicaDiskImpl.h"
#include "server/replica/ReplicaVirtualMachineImpl.h"
#include "server/wire/PausedConnections.h"
#include "shared/Path.h"
#include "shared/TavLogger.h"

namespace TavServer {

namespace {

using Kernix::Service::Logger;

template <class... A>
void Log(int level, std::string_view fmt, const A&... args)
{
   Kernix::Service::Log(TavLogger::StorageMapLog(), level, fmt, args...);
}

// Guards the g_storageMap reference alone; the contents of the map have their own reader/writer
// lock.
std::mutex g_instanceLock;
Kernix::Ref<StorageMap> g_storageMap;

// The groups of this host on a datastore, each with its database bound.
template <class F>
bool ForEachLocalGroup(const std::string& ds, F&& use)
{
   // False means there is no group cache. A datastore without groups still gives true, with use
   // not called at all.
   Kernix::Ref<GroupMapCache> maps = GroupMapCache::Get();
   if (!maps)
      return false;
   std::vector<Tav_UUID> groups;
   maps->GetGroupsOnDatastore(ds, GetDurableHostId(), groups);
   for (const Tav_UUID& group : groups) {
      DistDb db;
      // A routing failure is passed on as the third argument instead of skipping the group, so use
      // must check it before touching db.
      use(group, db, DistDb::Route(db, group));
   }
   return true;
}

// Lets every replica disk on a datastore recompute what one host could move
// it to.
void NotifyDisksOfSingleHostMove(const StorageMap::SingleHostMap& result)
{
   for (const auto& [ds, set] : result) {
      // The init-captures give the lambda plain references to ds and set, because C++17 does not
      // let a lambda capture structured bindings directly.
      const bool found = ForEachLocalGroup(ds, [&, &ds = ds, &set = set](const Tav_UUID& group, DistDb& db,
                                                                         TavError routed) {
         if (routed) {
            Log(Logger::LEVEL_ERROR,
                "Get disks for dsPath %1 , group '%2' failed (routing db). Skip sending PC updates for "
                "datastoresForSingleHostMove.",
                ds, ::ToString(group));
            // Leaves the lambda only, so the datastore's remaining groups are still handled.
            return;
         }
         std::vector<DbDiskInfo> disks;
         if (db.GetAllDisksForDsPath(ds, disks)) {
            Log(Logger::LEVEL_ERROR,
                "Get disks for dsPath %1 , group '%2' failed (getting disks). Skip sending PC updates for "
                "datastoresForSingleHostMove.",
                ds, ::ToString(group));
            return;
         }
         for (const DbDiskInfo& disk : disks) {
            const std::string id = ::ToString(disk.diskID);
            Kernix::Ref<Zulat::ManagedObject> object = LookupServerObject(MakeDiskMoRef(id)->GetId());
            // The cast gives null both when no object was found and when the object is of another
            // type. The object reference must outlive replicaDisk, which is a bare pointer into
            // it.
            auto* replicaDisk = dynamic_cast<ReplicaDiskImpl*>(object.get());
            if (replicaDisk == nullptr) {
               Log(Logger::LEVEL_WARNING,
                   "No disk object found for diskID %1. Skip sending PC updates for datastoresForSingleHostMove.", id);
               continue;
            }
            Log(Logger::LEVEL_INFO, "Get disk object %1 for dsPath %2. Sending PC updates for singleHost.", id, ds);
            replicaDisk->UpdateKplInfo(set);
         }
      });
      if (!found) {
         Log(Logger::LEVEL_ERROR,
             "Get disks for dsPath %1 failed (getting groups). Skip sending PC updates for "
             "datastoresForSingleHostMove.",
             ds);
      }
   }
}

// The same for the replicated virtual machines whose configuration folder
// is on the datastore.
void NotifyVmsOfSingleHostMove(const StorageMap::SingleHostMap& result)
{
   for (const auto& [ds, set] : result) {
      const bool found =
         ForEachLocalGroup(ds, [&, &ds = ds, &set = set](const Tav_UUID& group, DistDb& db, TavError routed) {
            if (routed) {
               Log(Logger::LEVEL_ERROR,
                   "Get VMs for dsPath %1 group '%2' failed (routing db).Skip sending PC updates for "
                   "datastoresForSingleHostMove.",
                   ds, ::ToString(group));
               return;
            }
            std::vector<DbGroupInfo> vms;
            if (db.GetAllVmsForDsPath(ds, vms)) {
               Log(Logger::LEVEL_ERROR,
                   "Get VMs for dsPath %1 failed. Skip sending PC updates for datastoresForSingleHostMove.", ds);
               return;
            }
            // A virtual machine is identified by its group ID here, so that ID, not a disk ID,
            // leads to the managed object.
            for (const DbGroupInfo& vm : vms) {
               const std::string id = ::ToString(vm.groupID);
               Kernix::Ref<Zulat::ManagedObject> object = LookupServerObject(MakeVirtualMachineMoRef(id)->GetId());
               auto* replicaVm = dynamic_cast<ReplicaVirtualMachineImpl*>(object.get());
               if (replicaVm == nullptr) {
                  Log(Logger::LEVEL_WARNING,
                      "No group object found for groupID %1. Skip sending PC updates for datastoresForSingleHostMove.",
                      id);
                  continue;
               }
               Log(Logger::LEVEL_INFO, "Get VM object %1 for dsPath %2. Sending PC updates for singleHost.", id, ds);
               replicaVm->UpdateKplInfo(set);
            }
         });
      if (!found) {
         Log(Logger::LEVEL_ERROR,
             "Get VMs for dsPath %1 failed. (getting groups)Skip sending PC updates for datastoresForSingleHostMove.",
             ds);
      }
   }
}

// Puts sep between items only: "a" and "b" with " AND " give "a AND b", and an empty list gives an
// empty string.
std::string Join(const std::vector<std::string>& items, const char* sep)
{
   std::string out;
   for (size_t i = 0; i < items.size(); ++i)
      out += (i == 0 ? "" : sep) + items[i];
   return out;
}

// Microseconds in, whole milliseconds out, rounded down: 2500 elapsed microseconds are reported as
// 2.
uint64_t ElapsedMs(uint64_t startUs) { return (Kernix::System::GetMonotonicTime() - startUs) / 1000; }

} // namespace

StorageMap::StorageMap(SingleScheduledCallback::Timer timer, SingleScheduledCallback::Clock now)
   : RankRWLockableObjectImpl(LockRank::STORAGEMAP)
{
   // The callback holds the map: a pending recompute keeps it alive.
   Kernix::Ref<StorageMap> self(this);
   // The timer and clock are passed straight through, so whoever constructs the map decides what
   // drives the delayed recompute.
   _recheckCallback =
      new SingleScheduledCallback([self] { self->ComputeSingleHostDsMap(); }, std::move(timer), std::move(now));
}

// A second call replaces the instance. Code that still holds a reference from Get keeps using the
// earlier map, which does not share its contents with the new one.
TavError StorageMap::CreateStorageMap()
{
   Kernix::Ref<StorageMap> map(new StorageMap());
   std::lock_guard<std::mutex> g(g_instanceLock);
   g_storageMap = map;
   return TavError::NONE;
}

// For callers that need the map to exist: a missing map is an assertion failure here, whereas
// GetIfCreated hands back null.
Kernix::Ref<StorageMap> StorageMap::Get()
{
   Kernix::Ref<StorageMap> map = GetIfCreated();
   if (!map)
      Kernix::AssertFailed("_storageMap != nullptr", __FILE__, __LINE__);
   return map;
}

Kernix::Ref<StorageMap> StorageMap::GetIfCreated()
{
   std::lock_guard<std::mutex> g(g_instanceLock);
   return g_storageMap;
}

// UpdateHost copies the listener under this same lock, so a replacement applies to later reports
// while notices already queued keep the listener they copied.
void StorageMap::SetConnectivityListener(ConnectivityListener listener)
{
   std::lock_guard<std::mutex> g(_listenerLock);
   _listener = std::move(listener);
}

// A host that has not reported gives 0, the same answer as a host that reported no capabilities.
HostCapabilities StorageMap::GetHostCapabilities(const std::string& host)
{
   Kernix::System::ScopedReadLock lock(*this);
   auto it = _hostCapabilities.find(host);
   return it == _hostCapabilities.end() ? 0 : it->second;
}

void StorageMap::AddDatastore(const std::string& datastore)
{
   Kernix::System::ScopedWriteLock lock(*this);
   if (_connectionMap.count(datastore) != 0) {
      Log(Logger::LEVEL_VERBOSE, "Datastore %1 already present in storage map", datastore);
      return;
   }
   // Indexing creates the entry with an empty host set. Hosts are linked by their next UpdateHost,
   // even if an earlier report already named this datastore. The early return above matters
   // because a repeated add must keep the hosts already linked.
   _connectionMap[datastore];
   Log(Logger::LEVEL_VERBOSE, "Adding configured datastore %1 to storage map", datastore);
}

void StorageMap::RemoveDatastore(const std::string& datastore)
{
   Kernix::System::ScopedWriteLock lock(*this);
   if (_connectionMap.erase(datastore) == 0) {
      Log(Logger::LEVEL_VERBOSE, "Datastore %1 not in storage map", datastore);
      return;
   }
   // The derived set goes along with the entry, but the hosts' own reports in _datastoresByHost
   // stay as they were. A stale mark may stay too; ComputeSingleHostDsMap skips names that are no
   // longer configured.
   _singleHostDsMap.erase(datastore);
   Log(Logger::LEVEL_VERBOSE, "Datastore %1 removed from storage map", datastore);
}

bool StorageMap::ContainsDatastore(const std::string& datastore)
{
   Kernix::System::ScopedReadLock lock(*this);
   return _connectionMap.count(datastore) != 0;
}

// An unknown datastore and a configured one that no host reaches both give false;
// ContainsDatastore tells them apart.
bool StorageMap::DatastoreHasHost(const std::string& datastore)
{
   Kernix::System::ScopedReadLock lock(*this);
   auto it = _connectionMap.find(datastore);
   return it != _connectionMap.end() && !it->second.empty();
}

bool StorageMap::HostCanAccessDatastore(const std::string& datastore, const std::string& host)
{
   Kernix::System::ScopedReadLock lock(*this);
   auto it = _connectionMap.find(datastore);
   return it != _connectionMap.end() && it->second.count(host) != 0;
}

// One lock spans the whole loop, so the answer describes a single moment, which separate
// HostCanAccessDatastore calls could not promise. An empty list gives true, and an unconfigured
// datastore gives false.
bool StorageMap::HostCanAccessDatastores(const std::string& host, const std::vector<std::string>& datastores)
{
   Kernix::System::ScopedReadLock lock(*this);
   for (const std::string& ds : datastores) {
      auto it = _connectionMap.find(ds);
      if (it == _connectionMap.end() || it->second.count(host) == 0)
         return false;
   }
   return true;
}

// Starts from all hosts that have reported and narrows them by datastore, then by capability. With
// hosts h1, h2 and h3, a datastore reached by h1 and h2 and another reached by h2 and h3, the
// candidates shrink to h1 and h2, then to h2. The error code tells the stages apart:
// StorageNotAccessible for missing reachability, NoCapableHost for missing capabilities.
TavError StorageMap::PickHost(const std::vector<std::string>& datastores, HostCapabilities required, HostPicker* picker,
                              std::string& host)
{
   Kernix::System::ScopedReadLock lock(*this);
   HostIdSet candidates;
   for (const auto& entry : _hostCapabilities)
      candidates.insert(entry.first);
   const std::string joined = Join(datastores, " AND ");
   for (const std::string& ds : datastores) {
      auto it = _connectionMap.find(ds);
      if (it == _connectionMap.end() || it->second.empty()) {
         TavError err = TavError::New().Comment("No accessible host for datastore '%1'", ds);
         err.SetCode(TavErrorCode::StorageNotAccessible);
         err.SetDatastore(ds);
         return err;
      }
      HostIdSet common;
      // Needs both ranges sorted in the same order, which the host sets provide. The result goes
      // to a separate set because the output may not overlap the inputs.
      std::set_intersection(candidates.begin(), candidates.end(), it->second.begin(), it->second.end(),
                            std::inserter(common, common.end()));
      candidates.swap(common);
      if (candidates.empty()) {
         TavError err = TavError::New().Comment("No accessible host for all datastores '%1'", joined);
         err.SetCode(TavErrorCode::StorageNotAccessible);
         err.SetDatastore(joined);
         return err;
      }
   }
   if (required != 0) {
      for (auto it = candidates.begin(); it != candidates.end();) {
         auto caps = _hostCapabilities.find(*it);
         // All required bits must be present, not just one: with required 6, a host with 7 stays
         // and a host with 4 goes. Since erase returns the following iterator, the loop header has
         // no increment.
         it = caps != _hostCapabilities.end() && (caps->second & required) == required ? std::next(it)
                                                                                       : candidates.erase(it);
      }
   }
   // With required 0 this is reached only when no datastores were given and no host has reported,
   // as the loop above returns as soon as the candidates run out.
   if (candidates.empty()) {
      TavError err = TavError::New().Comment("No accessible host for datastore(s) '%1' with capabilities '%2'", joined,
                                             HostCapabilitiesToString(required));
      err.SetCode(TavErrorCode::NoCapableHost);
      err.SetDatastore(joined);
      return err;
   }
   // The picker runs under the read lock, so it must not call back into anything that takes the
   // map's write lock. It is handed at least one candidate.
   return picker->Pick(&candidates, host);
}

// Returns the host's last report as it came, unconfigured datastores included. The error is for a
// host that has not reported at all; one that reported an empty set gets success and an empty out.
TavError StorageMap::GetHostDatastores(const std::string& host, DatastoreSet& out)
{
   Kernix::System::ScopedReadLock lock(*this);
   out.clear();
   auto it = _datastoresByHost.find(host);
   if (it == _datastoresByHost.end())
      return TavError::NewTav(TavErrorCode::NoCapableHost).Comment("This host has no accessible datastores");
   out = it->second;
   return TavError::NONE;
}

// Once the local host has reported a non-empty set, the map alone decides. Until then the answer
// comes from whether a folder of that name exists under the volumes root.
bool StorageMap::LocalHostReaches(const std::string& datastore)
{
   {
      Kernix::System::ScopedReadLock lock(*this);
      if (_localHostReported) {
         auto it = _datastoresByHost.find(kLocalHostId);
         return it != _datastoresByHost.end() && it->second.count(datastore) != 0;
      }
   }
   // An empty name would make the path below the volumes root itself, an existing directory, and
   // so pass as a reachable datastore.
   if (datastore.empty()) {
      return false;
   }
   // The data path asks for every request it reads: a folder just found is
   // not looked up again at once.
   const auto now = std::chrono::steady_clock::now();
   {
      // Only positive findings are held, so a folder that was missing is looked up again on the
      // next request and a new mount is noticed at once. The lock is dropped before stat, which
      // keeps a slow volume from blocking requests for other datastores.
      std::lock_guard<std::mutex> g(_mountedLock);
      auto it = _mountedSeen.find(datastore);
      if (it != _mountedSeen.end() && now - it->second < std::chrono::milliseconds(kMountedFolderHoldMs)) {
         return true;
      }
   }
   struct stat st {};
   const bool mounted = ::stat((Path::VolumesRoot() + datastore).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
   std::lock_guard<std::mutex> g(_mountedLock);
   if (mounted) {
      _mountedSeen[datastore] = now;
   } else {
      // Drops an expired finding once the folder is gone, so the table does not keep names that
      // are no longer mounted.
      _mountedSeen.erase(datastore);
   }
   return mounted;
}

// Follows the same switch as LocalHostReaches, so both move from the mounted folders to the
// reported set at the same moment.
StorageMap::DatastoreSet StorageMap::LocalHostDatastores()
{
   {
      Kernix::System::ScopedReadLock lock(*this);
      if (_localHostReported) {
         auto it = _datastoresByHost.find(kLocalHostId);
         return it != _datastoresByHost.end() ? it->second : DatastoreSet();
      }
   }
   return Path::MountedDatastores();
}

void StorageMap::GetSingleHostMap(const DatastoreSet& datastores, SingleHostMap& out)
{
   Kernix::System::ScopedReadLock lock(*this);
   out.clear();
   for (const std::string& ds : datastores) {
      auto it = _singleHostDsMap.find(ds);
      // A datastore whose set has not been computed is left out, while one with an empty set was
      // computed and has nowhere to move to. Callers can tell the two apart by the missing key.
      if (it != _singleHostDsMap.end())
         out[ds] = it->second;
   }
}

// The caller must already hold the map's lock; UpdateHost calls it twice under one write lock to
// compare the state before and after.
StorageMap::DatastoreSet StorageMap::UnreachedLocked() const
{
   DatastoreSet out;
   for (const auto& entry : _connectionMap) {
      if (entry.second.empty())
         out.insert(entry.first);
   }
   return out;
}

void StorageMap::UpdateHost(const std::string& host, const DatastoreSet& datastores, HostCapabilities capabilities,
                            bool force)
{
   const uint64_t start = Kernix::System::GetMonotonicTime();
   std::vector<std::string> changed;
   std::vector<std::string> reached; // by the local host, newly
   {
      Kernix::System::ScopedWriteLock lock(*this);
      Kernix::Service::Log(TavLogger::HostLog(), Logger::LEVEL_INFO,
                           "Updating storage map with datastores for host '%1', datastores: %2", host,
                           datastores.size());
      _hostCapabilities[host] = capabilities;
      // Has to be taken before the host is unlinked below. The host is removed everywhere and then
      // added back, and comparing only the end states hides that passing gap from the listener.
      const DatastoreSet before = UnreachedLocked();
      DatastoreSet left;
      for (auto& entry : _connectionMap) {
         if (entry.second.erase(host) != 0) {
            left.insert(entry.first);
            Log(Logger::LEVEL_VERBOSE, "Host %1 removed from datastore %2", host, entry.first);
         }
      }
      for (const std::string& ds : datastores) {
         auto it = _connectionMap.find(ds);
         if (it != _connectionMap.end()) {
            it->second.insert(host);
            Log(Logger::LEVEL_VERBOSE, "Host %1 added for datastore %2", host, ds);
         } else {
            Log(Logger::LEVEL_TRIVIA, "Ignoring host %1 access to unconfigured datastore %2", host, ds);
         }
      }
      DatastoreSet& reported = _datastoresByHost[host];
      if (host == kLocalHostId) {
         // Stays true once set, so a later empty report means the local host reaches nothing,
         // rather than sending LocalHostReaches back to looking at folders.
         _localHostReported = _localHostReported || !datastores.empty();
         // Must run before reported is overwritten below, as it still holds the previous report
         // here. A previous report of a and a new one of a and b put b into reached.
         std::set_difference(datastores.begin(), datastores.end(), reported.begin(), reported.end(),
                             std::back_inserter(reached));
      }
      reported = datastores;
      const DatastoreSet after = UnreachedLocked();
      // Keeps the names found in just one of the two sets, that is, datastores that gained their
      // first host or lost their last. If a and b were unreached before, and b and c are now,
      // changed is a and c.
      std::set_symmetric_difference(before.begin(), before.end(), after.begin(), after.end(),
                                    std::back_inserter(changed));
      for (const std::string& ds : changed)
         Log(Logger::LEVEL_INFO, "Connectivity change triggered for datastore: %1", ds);

      DatastoreSet touched = left;
      touched.insert(datastores.begin(), datastores.end());
      // As touched is the union of left and datastores, equal sizes mean both sets are the same.
      // Left a, b and reported b, c make a union of 3 against 2 and 2, so an update follows.
      // Capabilities are not compared: with equal sets, a change in them alone leads to a
      // recompute only through force.
      if (left.size() == touched.size() && touched.size() == datastores.size() && !force) {
         Log(Logger::LEVEL_VERBOSE, "No update needed for singleHostDsMap for host %1", host);
      } else {
         bool added = false;
         // Both the datastores the host had and those it has now are marked, since the host's
         // report feeds the computed set of each datastore it reaches.
         for (const std::string& ds : touched) {
            if (_connectionMap.count(ds) != 0) {
               _staleDsWithSingleHostMap.insert(ds);
               added = true;
               Log(Logger::LEVEL_TRIVIA, "Added %1 to _staleDsWithSingleHostMap", ds);
            } else {
               Log(Logger::LEVEL_VERBOSE,
                   "Datastore %1 is not in connectionMap. Ignored for computing singleHostDsMap.", ds);
            }
         }
         // Reports arriving during the delay add to the same stale set, and one recompute takes
         // them all.
         if (added)
            _recheckCallback->Schedule(kRecheckDelayUs);
         Log(Logger::LEVEL_VERBOSE, "Update host took %1 ms for host %2", ElapsedMs(start), host);
      }
   }
   // Work is queued only if a datastore changed state or the local host reached a new one; a plain
   // repeat of a report ends here.
   if (changed.empty() && reached.empty())
      return;
   ConnectivityListener listener;
   {
      std::lock_guard<std::mutex> g(_listenerLock);
      listener = _listener;
   }
   // The lambda owns copies because it may run after this method has returned. No lock of the map
   // is held by then, so the listener may query the map.
   QueuePreservingOpId([listener, changed, reached] {
      if (listener && !changed.empty())
         listener(changed);
      // A connection paused because its datastore was out of reach goes on
      // once the local host reports the datastore again.
      if (!reached.empty())
         PausedConnections::Get().ResumeConnections(reached);
   });
}

void StorageMap::ComputeSingleHostDsMap()
{
   const uint64_t start = Kernix::System::GetMonotonicTime();
   DatastoreSet stale;
   SingleHostMap result;
   {
      Kernix::System::ScopedWriteLock lock(*this);
      // Takes the whole set in one step. Datastores marked after this belong to a later run, and a
      // run that finds nothing left returns without notifying anyone.
      stale.swap(_staleDsWithSingleHostMap);
      if (stale.empty())
         return;
      for (const std::string& ds : stale) {
         auto it = _connectionMap.find(ds);
         if (it == _connectionMap.end()) {
            Log(Logger::LEVEL_VERBOSE, "Datastore %1 is not in connectionMap. Ignored in ComputeSingleHostDsMap.", ds);
            continue;
         }
         Log(Logger::LEVEL_TRIVIA, "Computing singleHostMap for datastore %1.", ds);
         // The set is rebuilt from scratch as the union of what the datastore's hosts report. If a
         // is reached by h1 with a and b, and by h2 with a and c, the union is a, b and c, and the
         // result for a is b and c.
         DatastoreSet& entry = _singleHostDsMap[ds];
         entry.clear();
         for (const std::string& host : it->second) {
            auto caps = _hostCapabilities.find(host);
            // A host without capabilities could not carry out a move, so what it reaches adds
            // nothing.
            if (caps == _hostCapabilities.end() || caps->second == 0) {
               Log(Logger::LEVEL_VERBOSE, "Skip host %1 with no capability.", host);
               continue;
            }
            auto seen = _datastoresByHost.find(host);
            if (seen != _datastoresByHost.end())
               entry.insert(seen->second.begin(), seen->second.end());
         }
         // The datastore appears in its own hosts' reports, and it is no destination for itself.
         entry.erase(ds);
         result[ds] = entry;
      }
   }
   Log(Logger::LEVEL_VERBOSE, "Computing singleHostMap for %1 datastores took %2 ms", stale.size(), ElapsedMs(start));
   // Works on the copy in result with the lock released, because the notifications query databases
   // and call into other objects, which would otherwise stall users of the map.
   NotifyDisksOfSingleHostMove(result);
   NotifyVmsOfSingleHostMove(result);
}

} // namespace TavServer

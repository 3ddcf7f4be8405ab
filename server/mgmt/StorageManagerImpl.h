// The storage manager ("TavStorageManager"): the process-wide owner of the
// server's hosts and the door through which datastore work reaches a host.
//
// It keeps the hosts by id (the local host "local-host" is made at start),
// publishes them as enabledHostsList, refreshes the accessible flag of its
// datastore objects when the storage map reports a connectivity change,
// checks the local host's datastores for duplicate service folders every
// hostDupFolderCheckFrequency seconds, and runs operations on a host that
// reaches the datastores involved (DispatchToHost: a host picked through the
// storage map, the same host again for the same directory where it can,
// another one after a failure, as long as the thread's retry class allows).
// It answers the data path's two questions: a datastore's capacity and a
// disk's host requirement.
//
// While the local host is in maintenance mode every datastore operation
// fails with 89 (retriable) and does nothing.
//
// Removing a host always finishes (the host leaves the table, the storage
// map and the endpoint) before the database errors of dropping its rows are
// reported.
//
// Locks, in order: the manager's own lock (rank STORAGEMANAGER), the
// datastores lock, the hosts lock, then the storage map's. No lock of the
// manager is held while a host runs an operation.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "server/host/HostAgentConnection.h"
#include "server/host/HostPicker.h"
#include "server/mgmt/StorageMap.h"
#include "server/storage/FileSystemDisk.h"
#include "server/storage/DatastoreImpl.h"
#include "server/storage/TavServerManagedObjectImpl.h"
#include "shared/Path.h"
#include "shared/RankRWLockableObjectImpl.h"
#include "shared/TavError.h"
#include "shared/TavUUID.h"
#include "types/TavReplica.h"

namespace TavServer {

class HostImpl;
struct HostCredsSpec;

using Datastores = std::vector<std::string>;

// What kind of host a disk needs: 1 basic, 2 large (over 62 TiB), 4
// copy-on-write snapshots; 0 not known yet.
using DiskHostRequirement = uint32_t;
inline constexpr DiskHostRequirement kDiskReqBasic = 1;
inline constexpr DiskHostRequirement kDiskReqLarge = 2;
inline constexpr DiskHostRequirement kDiskReqCopyOnWrite = 4;
inline constexpr uint64_t kLargeDiskBytes = 68169720922112ull; // 62 TiB

class StorageManagerImpl : public virtual Tav::Replica::StorageManager, public TavServerManagedObjectImpl {
public:
   static constexpr const char* kMoId = "TavStorageManager";
   using HostOperation = std::function<TavError(HostImpl& host)>;

   explicit StorageManagerImpl(Kernix::Ref<StorageMap> storageMap);

   // REQUIRES: CreateStorageManager has run (else the process ends).
   static Kernix::Ref<StorageManagerImpl> Get();
   static Kernix::Ref<StorageManagerImpl> GetIfCreated();

   Kernix::Ref<Zulat::MoRef> _GetRef() const override;

   // The managed-object interface.
   void GetEnabledHostsList(Kernix::Ref<Zulat::DataArray<Zulat::MoRef>>& result) override;
   void GetExpectedDatastoresList(Kernix::Ref<Zulat::DataArray<Zulat::MoRef>>& result) override;
   void EnableHost(Tav::Replica::HostSpec* spec, Kernix::Ref<Zulat::MoRef>& result) override;
   void EnableHostAsync(Tav::Replica::HostSpec* spec, Kernix::Ref<Zulat::MoRef>& result) override;
   void GetOrphanedDsPathsFromPersistanceCleanups(Kernix::Ref<Zulat::Array<std::string>>& result) override;
   void DeleteDsFromPersistanceCleanups(Zulat::Array<std::string>* dsPaths) override;

   // Hosts.
   Kernix::Ref<HostImpl> GetHost(const std::string& hostId);
   // Null when the id is taken.
   Kernix::Ref<HostImpl> CreateHost(const Tav_UUID& groupId, const HostCredsSpec& spec);
   void RemoveHost(HostImpl* host);

   // Configured datastores, counted by use. The first use makes the
   // datastore's object (registered, published in expectedDatastoresList)
   // and adds it to the storage map; the last removal takes both away.
   // AddConfiguredDatastore returns true when this call made the object.
   bool AddConfiguredDatastore(const std::string& datastore);
   // REQUIRES: the datastore is configured (else the process ends).
   void RemoveConfiguredDatastore(const std::string& datastore);
   // The capability mask of a configured datastore, asked of a host while
   // it is not known yet; 88 for a datastore no host reaches.
   TavError GetDatastoreCapabilities(const std::string& datastore, uint32_t& out);
   // Asks a host for the datastore's capabilities and keeps them on the
   // object. REQUIRES: the datastores lock held (either mode).
   TavError QueryDatastoreCapabilities(DatastoreImpl* datastore);

   // Sets every datastore object's accessible flag from the storage map.
   void RefreshDatastoreConnectivity();
   // The duplicate-folder check of the local host's datastores; scheduled
   // runs reschedule themselves.
   void PeriodicDuplicateCheck(bool scheduled);
   // Drops every host and datastore (shutdown).
   void Cleanup();

   // Datastore work on a capable host.
   TavError MaintenanceGuard();
   TavError FindHostForDatastores(const Path& path, HostCapabilities required, HostPicker* picker,
                                  Kernix::Ref<HostImpl>& out);
   TavError DispatchToHost(const std::string& name, const HostOperation& op, const Path& first, const Path* second,
                           HostCapabilities required);
   TavError QueryDatastoreCapacity(const std::string& datastore, uint64_t& capacity, uint64_t& freeBytes);

   // Disk requirements.
   TavError ProbeDiskCapacity(const Path& disk, uint64_t& capacity);
   TavError GetDiskType(const Path& disk, bool flag, FileSystemDisk::HierarchySummary& out);
   TavError GetDiskHostRequirement(const Path& disk, DiskHostRequirement& out);

   // The requirement of a disk of these hierarchy kinds, path and capacity.
   static DiskHostRequirement RequirementOf(const FileSystemDisk::HierarchySummary& kinds, const Path& disk,
                                            uint64_t capacity);

protected:
   ~StorageManagerImpl() override = default;

private:
   const Kernix::Ref<StorageMap> _storageMap;
   const Kernix::Ref<RankRWLockableObjectImpl> _hostsLock;
   const Kernix::Ref<RankRWLockableObjectImpl> _datastoresLock;
   std::map<std::string, Kernix::Ref<HostImpl>> _hosts;                     // under _hostsLock
   std::map<std::string, std::set<std::string>> _hostGroups;                // under _hostsLock
   std::map<std::string, Kernix::Ref<DatastoreImpl>> _configuredDatastores; // under _datastoresLock
   Kernix::Ref<HostImpl> _localHost;                                        // under _hostsLock
};

// Start-up: makes the process-wide manager (and installs what the host
// objects and the data path ask of it), then loads the local host. The
// manager exists even when loading fails; the error is returned.
TavError CreateStorageManager();

} // namespace TavServer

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
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/olt/Olt.h"
#include "server/core/TavServerManagedObjectImpl.h"
#include "server/host/HostAgentConnection.h"
#include "server/host/HostPicker.h"
#include "server/mgmt/StorageMap.h"
#include "server/storage/FileSystemDisk.h"
#include "server/storage/DatastoreImpl.h"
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

// Host capability bits.
inline constexpr HostCapabilities kHostCapDisksOver64TB = 1u << 0;
inline constexpr HostCapabilities kHostCapOltMultiHost = 1u << 1;
inline constexpr HostCapabilities kHostCapOltDeferredZero = 1u << 2;
inline constexpr HostCapabilities kHostCapQarnNativeSnapshot = 1u << 4;

// The disk-operation flags of a child disk made or a disk deleted with no
// special wishes.
inline constexpr uint32_t kDefaultDiskOpFlags = 1;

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
   // Adds each in turn; out: the names that were configured before the
   // call.
   void AddConfiguredDatastores(const Datastores& datastores, std::set<std::string>& out);
   // Configures the path's datastore and gives its capability mask, asking
   // a host for it once more while it is unknown.
   TavError EnsureDatastoreConfigured(const Path& path, uint32_t& capabilities);
   // REQUIRES: the datastore is configured (else the process ends).
   void RemoveConfiguredDatastore(const std::string& datastore);
   void RemoveConfiguredDatastores(const Datastores& datastores);
   // The capability mask of a configured datastore, asked of a host while
   // it is not known yet; 88 for a datastore no host reaches.
   TavError GetDatastoreCapabilities(const std::string& datastore, uint32_t& out);
   // Asks a host that reaches the datastore for its capabilities; keeps
   // nothing. It waits on a remote host: the datastores lock is held across
   // it only while a datastore is configured for the first time.
   TavError QueryDatastoreCapabilities(const std::string& datastore, uint32_t& capabilities);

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
   // A host that reaches both datastores (no maintenance check of the host).
   TavError FindHostForTwoDatastores(const Path& source, const Path& destination, HostCapabilities required,
                                     HostPicker* picker, Kernix::Ref<HostImpl>& out);
   TavError DispatchToHost(const std::string& name, const HostOperation& op, const Path& first, const Path* second,
                           HostCapabilities required);
   TavError QueryDatastoreCapacity(const std::string& datastore, uint64_t& capacity, uint64_t& freeBytes);
   TavError MoveFile(const Path& source, const Path& destination);
   TavError MakeNewDirectory(const Path& path, bool createParents);

   // Network file copies. datastores: at least one (else the process ends);
   // the first two are the source and the destination. With two or more
   // and no host that reaches both, the copy runs from a source host to a
   // destination host only when allowMultipleHosts is set (else 110).
   using CopyProgress = std::function<bool(int percent)>;
   TavError OltManagerCopy(const std::vector<Path>& datastores, const std::vector<Olt::CopySpec>& specs,
                           const CopyProgress& progress, bool allowMultipleHosts);
   TavError OltManagerCopySingle(const Path& datastore, const std::vector<Olt::CopySpec>& specs,
                                 const CopyProgress& progress, HostCapabilities required);
   TavError OltManagerCopyMulti(const std::vector<Path>& datastores, const std::vector<Olt::CopySpec>& specs,
                                const CopyProgress& progress, HostCapabilities required, bool allowMultipleHosts);

   // Disk and file operations on the local host. Each fails with 89
   // (retriable, "Local host is in maintenance mode") and does nothing
   // while the local host is in maintenance mode, and with 89 when there is
   // no local host; otherwise it is the local host's operation.
   TavError ProbeDiskCapacity(const Path& disk, uint64_t& capacity);
   TavError GetDiskType(const Path& disk, bool flag, FileSystemDisk::HierarchySummary& out);
   TavError CopyVirtualDisk(const Path& source, const Path& destination);
   // A child that could not be made is handed to the persistent cleanup of
   // the owner (a group id).
   TavError CreateChildDisk(const std::string& cleanupOwner, const Path& child, const Path& parent, uint32_t options,
                            const FileSystemDisk::ChildDiskParams& params);
   TavError RevertChildDisk(const Path& child, const Path& parent, const FileSystemDisk::ProgressFn& progress);
   // The completion runs exactly once, on a work-queue thread when the
   // guard refuses.
   void CombineDisks(const Path& child, const Path& parent, std::function<void(TavError)> completion,
                     std::function<bool(int)> progress);
   TavError ReparentDisk(const Path& child, const Path& newParent, const FileSystemDisk::ProgressFn& progress);
   TavError DeleteDisk(const Path& disk, uint32_t flags, const FileSystemDisk::DeleteDiskParams& params,
                       const std::function<bool(int)>& progress);
   TavError CopyFile(const Path& source, const Path& destination);
   // destination becomes a copy of source, whole or not at all across a
   // crash (written aside, flushed, renamed over it, the folder flushed).
   TavError ReplaceFile(const Path& source, const Path& destination);
   TavError SetDiskDescriptorBatch(const Path& disk, const std::map<std::string, std::optional<std::string>>& batch);
   TavError CheckFileExists(const Path& path);
   // viaFileSystem: this server's own file system rather than the agent.
   TavError DeleteFile(const Path& path, bool viaFileSystem);
   TavError DeleteDirectory(const Path& path, bool viaFileSystem);
   TavError GetDiskHostRequirement(const Path& disk, DiskHostRequirement& out);
   // Adds to capabilities the bits the disk needs, computing its
   // requirement first when it is 0 (and writing it back).
   TavError GetHostCapabilitiesForDisk(const Path& disk, DiskHostRequirement& requirement,
                                       const std::optional<bool>& nativeSnapshotHint, HostCapabilities& capabilities);
   // The host capabilities a disk of this requirement on this path needs.
   static HostCapabilities CapabilitiesForRequirement(DiskHostRequirement requirement, const Path& disk);
   // After a failed datastore operation on path: an error flagged
   // pick-new-host makes the next operation in the path's folder choose its
   // host afresh.
   static void ForgetHostAffinityOnError(const TavError& error, const Path& path);

   // The requirement of a disk of these hierarchy kinds, path and capacity.
   static DiskHostRequirement RequirementOf(const FileSystemDisk::HierarchySummary& kinds, const Path& disk,
                                            uint64_t capacity);

protected:
   ~StorageManagerImpl() override = default;

private:
   // The local host, or the guard's error. REQUIRES: no lock of the manager held.
   TavError LocalHostForOp(Kernix::Ref<HostImpl>& out);
   // The capability mask of a configured datastore, asked of a host (without
   // the datastores lock) while it is unknown and kept on its object.
   // REQUIRES: no lock of the manager held.
   TavError KnownOrQueriedCapabilities(const std::string& datastore, uint32_t& out);

   const Kernix::Ref<StorageMap> _storageMap;
   const Kernix::Ref<RankRWLockableObjectImpl> _hostsLock;
   const Kernix::Ref<RankRWLockableObjectImpl> _datastoresLock;
   std::map<std::string, Kernix::Ref<HostImpl>> _hosts;                     // under _hostsLock
   std::map<std::string, std::set<std::string>> _hostGroups;                // under _hostsLock
   std::map<std::string, Kernix::Ref<DatastoreImpl>> _configuredDatastores; // under _datastoresLock
   // Cleanup dropped every configured datastore (under _datastoresLock).
   bool _datastoresDropped = false;
   Kernix::Ref<HostImpl> _localHost; // under _hostsLock
};

// Start-up: makes the process-wide manager (and installs what the host
// objects and the data path ask of it), then loads the local host. The
// manager exists even when loading fails; the error is returned.
TavError CreateStorageManager();

} // namespace TavServer

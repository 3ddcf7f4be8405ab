// HostImpl: the server's object for one hypervisor host whose datastores it
// uses: the local host ("local-host") and every host the storage manager was
// told about.
//
// It is at once the managed object the API publishes for the host
// ("Tav.Replica.Host.<id>", properties "accessible", "lastError",
// "hostStatsSet"), the owner of the connection to the host's management
// agent, the keeper of the host's accessibility, last connection fault,
// maintenance-mode state, capabilities and usable datastores, and the object
// through which every disk, file, copy and inventory operation on the host
// runs.
//
// Life: constructed, registered, Init (first connection attempt, first
// datastore fetch when the agent answers; on the local host with the source
// side on, its data-protection connections and its transport service
// client) -> in service -> OnHostRemoved
// (removed for good: the agent connection stopped and dropped, the
// datastores withdrawn from the storage map) -> destroyed with its last
// reference. After removal every agent operation fails with code 100
// (retriable) from CheckNotRemoved's exception; SetLastError, PublishStats
// and CheckConnectionNow do nothing.
//
// Locks: hostLock (connection pointer, datastore set, maintenance flag,
// refresh generation) is also the agent connection's connection lock; the
// object lock (this object, the managed-object base) guards accessible,
// lastError, removed and property recording. When both are needed hostLock
// comes first. Agent calls run with hostLock held shared; waits for remote
// tasks run without it. activeTasks has its own mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/kernix/Object.h"
#include "server/core/StatsEvents.h"
#include "server/core/TavServerManagedObjectImpl.h"
#include "server/host/HostConnectionOwner.h"
#include "server/host/HostCreds.h"
#include "server/host/RemoteTask.h"
#include "server/storage/FileSystemDisk.h"
#include "shared/Path.h"
#include "shared/RankRWLockableObjectImpl.h"
#include "shared/TavError.h"
#include "types/TavReplica.h"

namespace Olt {
struct CopySpec;
}

namespace TavServer {

class HostAgentConnection;
class TavZwConnection;
class TransportServiceClient;
class WydConnection;

using ProgressCallback = std::function<bool(int percent)>;
using CompletionCallback = std::function<void(TavError)>;

// Bit set of one datastore's capabilities.
using DatastoreCapabilities = uint32_t;

// What a datastore's summary says about its usability.
struct DatastoreSummaryView {
   std::string url;
   bool accessible = false;
   std::optional<std::string> maintenanceMode; // unset: the agent gave none
};

// The flags of a datastore's capability record the bit set is made of, and
// its file-system type's number.
struct DatastoreCapabilityRecord {
   bool flags[7] = {};
   bool fifthFlagSet = false; // the fifth flag is optional
   int fileSystemType = 0;
};
DatastoreCapabilities MakeDatastoreCapabilities(const DatastoreCapabilityRecord& record);

// The datastore a summary's url names ("ds:///kvol/volumes/<name>/", the
// scheme optional), or "" when the url names none.
std::string DatastoreOfUrl(const std::string& url);

class HostImpl : public virtual Tav::Replica::Host,
                 public virtual StatsReporter,
                 public TavServerManagedObjectImpl,
                 public HostConnectionOwner {
public:
   // The storage manager makes the host from its login details.
   explicit HostImpl(const HostCredsSpec& spec);

   // The first connection attempt; then, when the agent answers, the first
   // datastore fetch. Failures are retried by the connection's heartbeat.
   void Init();

   // The host interface of the API.
   std::string GetId() override { return _hostId; }
   std::string GetId() const override { return _hostId; }
   void GetAddresses(Kernix::Ref<Zulat::Array<std::string>>& result) override;
   bool IsAccessible() override;
   void GetLastError(Kernix::Ref<Zulat::MethodFault>& result) override;
   void GetHostStatsSet(Kernix::Ref<Zulat::DataArray<Tav::Replica::HostStats>>& result) override;
   // Refused for the local host with a log line only.
   void Remove() override;
   Kernix::Ref<Zulat::MoRef> _GetRef() const override;

   bool IsLocalHost() const { return _hostId == "local-host"; }
   bool IsInMaintenanceMode();
   // The local host's data-protection daemon connection; null with the
   // source side off (no lock taken then) and on other hosts.
   Kernix::Ref<WydConnection> GetWydConnection();
   // The local host's connection to the in-process data-protection manager
   // and the transport service client made from it at Init; null with the
   // source side off, on other hosts and before Init.
   Kernix::Ref<TavZwConnection> GetZwConnection();
   Kernix::Ref<TransportServiceClient> GetTransportClient();
   bool IsRemoved() const override { return _removed.load(); }
   // Throws Kernix::InvalidStateException "Host <id> has been removed".
   // REQUIRES: hostLock held.
   void CheckNotRemoved();

   // The connection's callback after each connection or heartbeat pass.
   void UpdateConnectivity(bool connected, TavError error) override;
   void HostPropertyCallback(const std::string& filterId, const PropertyCollectorManager::ObjectUpdates& updates,
                             Zulat::MethodFault* fault) override;
   std::string QueryQarnSystemText() override;
   // The addresses on which the host takes replication traffic (local host).
   TavError GetMdvIpAddresses(std::vector<std::string>& out);
   // Records the API fault of error as lastError unless removed or success;
   // a success never clears it. Takes the object lock unless held.
   void SetLastError(const TavError& error);
   void CheckConnectionNow(uint64_t generation);
   void OnHostRemoved();
   void PublishStats() override;
   TavError ErrorFromHostFault(const Kernix::Exception& e, uint64_t generation);

   RankRWLockableObjectImpl& HostLock() { return *_hostLock; }
   // The agent connection, for a call this object has no operation for.
   // REQUIRES: hostLock held, not removed.
   Kernix::Ref<HostAgentConnection> GetAgentConnectionLocked() const;

   // Datastores.
   void RefreshDatastores();
   void UpdateStorageMap();
   void PushDatastores(const std::set<std::string>& datastores, uint32_t capabilities, bool force);
   // REQUIRES: hostLock held exclusively.
   void ClearDatastoresOnReconnect() override;
   TavError GetDatastoreCapabilities(const std::string& datastore, DatastoreCapabilities& out);
   TavError GetDatastoreCapacity(const std::string& datastore, int64_t& capacity, int64_t& freeSpace);
   // One "summary" change of the datastore moid; true when the set changed.
   // REQUIRES: hostLock held exclusively.
   bool ApplyDatastoreSummary(const std::string& moid, const DatastoreSummaryView& summary);
   // A leave update of the datastore moid; true when the set changed.
   // REQUIRES: hostLock held exclusively.
   bool ApplyDatastoreLeave(const std::string& moid);
   // A maintenance-mode report; true when the flag changed. Posts the record
   // on "/tavd/HostManager" either way. REQUIRES: hostLock held exclusively.
   bool ApplyMaintenanceMode(bool inMaintenance);
   // The end of one property-collector callback: pushes the set (empty in
   // maintenance mode) when something changed and, on the local host, hands
   // the datastores to the IO control, the mapping cache and the paused
   // connections. REQUIRES: hostLock held exclusively.
   void FinishPropertyUpdateLocked(bool changed);
   std::set<std::string> GetDatastores();
   // REQUIRES: hostLock held.
   const std::set<std::string>& GetDatastoresLocked() const { return _datastores; }
   uint64_t RefreshGenerationForTest();

   // Disk operations (through this server's virtual-disk layer).
   TavError GetDiskType(const Path& disk, bool flag, FileSystemDisk::HierarchySummary& out);
   TavError CopyVirtualDisk(const Path& source, const Path& destination);
   TavError RevertChildDisk(const Path& child, const Path& parent, const FileSystemDisk::ProgressFn& progress);
   TavError ReparentDisk(const Path& disk, const Path& newParent, const FileSystemDisk::ProgressFn& progress);
   TavError DeleteDisk(const Path& disk, const FileSystemDisk::DeleteDiskParams& params,
                       const ProgressCallback& progress);
   // Flag bit 4: an existing child is acceptable after a failure.
   static constexpr uint32_t kChildMayExist = 4;
   TavError CreateChildDisk(const Path& child, const Path& parent, uint32_t flags,
                            const FileSystemDisk::ChildDiskParams& params);
   TavError SetDiskDescriptorBatch(const Path& disk, const std::map<std::string, std::optional<std::string>>& batch);
   void CombineLinksInt(const Path& child, const Path& parent, CompletionCallback completion,
                        ProgressCallback progress);

   // File operations that run on this server's view of the file system.
   TavError DeleteViaFileSystem(const Path& path, bool isDirectory);
   TavError CheckFileExists(const Path& path);
   // destination becomes a copy of source, whole or not at all across a
   // crash (LocalFile::ReplaceWithCopy).
   TavError ReplaceFile(const Path& source, const Path& destination);

   // File operations through the host agent's file manager; each follows
   // the agent's task to its end.
   struct FileOpOptions {
      bool viaFileSystem = false;
   };
   TavError DeleteFile(const Path& path, const FileOpOptions& options);
   TavError DeleteDirectory(const Path& path, const FileOpOptions& options);
   TavError DeleteEntry(const Path& path, const FileOpOptions& options, bool isDirectory);
   TavError MoveFile(const Path& source, const Path& destination);
   TavError CopyFile(const Path& source, const Path& destination);
   TavError MakeDirectory(const Path& path, bool createParents);

   // Copies the descriptions: on this server for the local host (to no or
   // the same host), else through the agent's network file copy to another
   // host. A copy from a remote host to no or the same host is refused.
   struct Datastores {
      std::string source;
      std::string destination;
   };
   TavError OltManagerCopy(const Datastores& datastores, const std::vector<Olt::CopySpec>& specs,
                           const ProgressCallback& progress, HostImpl* destinationHost);
   // sessionId is a credential: it is never logged.
   struct OltTicket {
      std::string host;
      int32_t port = 443;
      std::string sessionId;
      std::string sslThumbprint;
   };
   TavError GetOltSystemTicket(const Path& path, OltTicket& out);

   // Inventory, events and property filters of the host agent.
   TavError FindVmByInstanceUuid(const std::string& uuid, Kernix::Ref<Zulat::MoRef>& out);
   TavError GetRootFolder(Kernix::Ref<Zulat::MoRef>& out);
   TavError GetVmName(Zulat::MoRef* vm, std::string& out);
   // An extended event about the virtual machine ("unknownVmName" when the
   // agent cannot name it); the caller fills in the rest. Never fails.
   Zulat::SoapNode NewVmEvent(Zulat::MoRef* vm);
   TavError PostEvent(const Zulat::SoapNode& event);
   // The callback keeps the host alive while the filter exists.
   TavError CreatePropertyCollectorFilter(const Zulat::Core::FilterSpec& spec, bool partialUpdates,
                                          PropertyCollectorManager::FilterCallback callback, std::string& filterId);
   // Failures (a removed host included) are only logged.
   void DestroyPropertyCollectorFilter(const std::string& filterId);

   // Remote tasks: a task the agent started, followed until it ends.
   // REQUIRES (StartRemoteTask): hostLock held shared, not removed.
   Kernix::Ref<RemoteTask> StartRemoteTask(Zulat::MoRef* task, std::vector<RemoteTask::DatastoreDependency> deps,
                                           bool followHost, ProgressCallback progress);
   Kernix::Ref<RemoteTask> StartRemoteTask(Zulat::MoRef* task, const std::vector<std::string>& datastores,
                                           bool followHost, ProgressCallback progress);
   // Throws what the wait throws. REQUIRES: hostLock not held.
   void WaitRemoteTask(RemoteTask* task, RemoteTask::Result& out);
   TavError WaitRemoteTaskChecked(RemoteTask* task, RemoteTask::Result& out);
   size_t ActiveTaskCountForTest();

protected:
   ~HostImpl() override;

private:
   // The capability bits the connection determined at login.
   uint32_t ConnectionCapabilities();
   // Stops and drops the agent connection. REQUIRES: hostLock held exclusively.
   void StopConnectionLocked();
   void SetLastErrorLocked(const TavError& error);
   // REQUIRES: hostLock held exclusively.
   bool RemoveDatastoreLocked(const std::string& name);
   void SignalActiveTasks();

   TavError LocalCopy(const std::vector<Olt::CopySpec>& specs, const ProgressCallback& progress);
   TavError RetrieveDatastores(std::map<std::string, std::string>& out);
   bool OnHostSystemUpdate(const Zulat::Core::ObjectUpdate& update);
   void OnVmUpdate(const Zulat::Core::ObjectUpdate& update);
   bool OnDatastoreUpdate(const Zulat::Core::ObjectUpdate& update);
   TavError RunFileTask(const char* what, const std::function<Kernix::Ref<Zulat::MoRef>(HostAgentConnection&)>& start,
                        const std::vector<std::string>& datastores);

   const std::string _hostId;
   const Kernix::Ref<HostCredsContainer> _creds;
   Kernix::Ref<Zulat::MethodFault> _lastError;
   bool _accessible = false;
   uint32_t _capabilities = 0;
   std::atomic<bool> _removed{false};
   // The statistics' counters of this host; without statistics the host
   // counts its errors itself.
   const Kernix::Ref<HostStatsCounters> _stats;
   int64_t _hostErrorCount = 0;
   const Zulat::DateTime _statsStart;
   const Kernix::Ref<RankRWLockableObjectImpl> _hostLock;
   Kernix::Ref<HostAgentConnection> _kelpdConnection;
   std::set<std::string> _datastores;
   uint64_t _refreshGeneration = 0;
   std::mutex _activeTasksLock;
   std::unordered_set<RemoteTask*> _activeTasks;
   void AddActiveTask(RemoteTask* task);
   void RemoveActiveTask(RemoteTask* task);
   bool _inMaintenanceMode = false;
   // With the source side on: the local host's data-protection connections.
   const bool _sourceSide;
   Kernix::Ref<RankRWLockableObjectImpl> _wydLock;
   Kernix::Ref<WydConnection> _wydConnection;
   Kernix::Ref<RankRWLockableObjectImpl> _zwLock;
   Kernix::Ref<TavZwConnection> _zwConnection;     // under _zwLock
   Kernix::Ref<TransportServiceClient> _transport; // under _zwLock
};

} // namespace TavServer

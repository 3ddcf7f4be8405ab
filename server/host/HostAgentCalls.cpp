// The host object's calls to its management agent: the connection's life,
// the datastore fetch and the property-collector callback, the replication
// addresses, remote tasks and the file manager's operations.
//
// Every call holds hostLock shared, checks the host is not removed, reads
// the connection's generation, calls, releases hostLock before any wait,
// and turns a thrown platform exception into an error with
// ErrorFromHostFault.

#include "platform/kernix/Exception.h"
#include "platform/kernix/Logger.h"
#include "server/core/HostStateChange.h"
#include "server/host/HostAddresses.h"
#include "server/host/HostAgentConnection.h"
#include "server/host/HostImpl.h"
#include "server/host/TavZwConnection.h"
#include "server/host/TransportServiceClient.h"
#include "server/host/WydConnection.h"
#include "server/storage/DatastoreMoIdMap.h"
#include "shared/TavLogger.h"

namespace TavServer {

using Kernix::Service::Logger;
using Zulat::SoapNode;

namespace {

Logger* Log() { return TavLogger::HostLog(); }

DatastoreSummaryView SummaryOf(const SoapNode& summary)
{
   DatastoreSummaryView view;
   view.url = summary.Get("url");
   view.accessible = summary.GetBool("accessible");
   if (const SoapNode* mm = summary.Find("maintenanceMode"))
      view.maintenanceMode = mm->text;
   return view;
}

DatastoreMoIdMap* MoIdMap()
{
   DatastoreMoIdMap::Create();
   return DatastoreMoIdMap::GetInstance();
}

} // namespace

HostImpl::~HostImpl()
{
   // A host dropped without removal still has its agent connection; its
   // heartbeat must not reach this object once it is gone.
   if (_kelpdConnection) {
      Kernix::System::ScopedWriteLock lock(*_hostLock);
      StopConnectionLocked();
   }
   if (_wydConnection) {
      Kernix::System::ScopedWriteLock lock(*_wydLock);
      _wydConnection->Stop();
   }
   if (_zwConnection) {
      Kernix::System::ScopedWriteLock lock(*_zwLock);
      _zwConnection->Stop();
   }
}

Kernix::Ref<WydConnection> HostImpl::GetWydConnection()
{
   if (!_sourceSide)
      return Kernix::Ref<WydConnection>();
   Kernix::System::ScopedReadLock lock(*_wydLock);
   return _wydConnection;
}

Kernix::Ref<TavZwConnection> HostImpl::GetZwConnection()
{
   if (!_sourceSide)
      return Kernix::Ref<TavZwConnection>();
   Kernix::System::ScopedReadLock lock(*_zwLock);
   return _zwConnection;
}

Kernix::Ref<TransportServiceClient> HostImpl::GetTransportClient()
{
   if (!_sourceSide)
      return Kernix::Ref<TransportServiceClient>();
   Kernix::System::ScopedReadLock lock(*_zwLock);
   return _transport;
}

void HostImpl::Init()
{
   {
      Kernix::Ref<HostAgentConnection> connection(new HostAgentConnection(_creds.get(), _hostLock.get(), this));
      Kernix::System::ScopedWriteLock lock(*_hostLock);
      _kelpdConnection = connection;
   }
   _kelpdConnection->HeartbeatHandler();
   if (IsAccessible()) {
      Kernix::Service::Log(Log(), Logger::LEVEL_INFO,
                           "Host '%1' initializing, proactively fetch datastore set from kelpd", _hostId);
      RefreshDatastores();
   }
   if (!_sourceSide || !IsLocalHost())
      return;
   Kernix::Ref<WydConnection> wyd(new WydConnection(_wydLock.get(), this));
   {
      Kernix::System::ScopedWriteLock lock(*_wydLock);
      _wydConnection = wyd;
   }
   wyd->HeartbeatHandler();
   try {
      Kernix::Ref<TavZwConnection> zw(new TavZwConnection(_zwLock.get(), this));
      {
         Kernix::System::ScopedWriteLock lock(*_zwLock);
         _zwConnection = zw;
      }
      zw->HeartbeatHandler();
   } catch (const Kernix::Exception& e) {
      // Without the transport service the source side's own start reports
      // its absence; the client below then holds no service.
      Kernix::Service::Log(Log(), Logger::LEVEL_WARNING, "No local data-protection manager connection: %1", e.what());
   }
   try {
      Kernix::Ref<TransportServiceClient> client(new TransportServiceClient(this));
      Kernix::System::ScopedWriteLock lock(*_zwLock);
      _transport = client;
   } catch (const Kernix::Exception& e) {
      Kernix::Service::Log(Log(), Logger::LEVEL_WARNING, "No local transport service client: %1", e.what());
   }
}

void HostImpl::StopConnectionLocked()
{
   if (!_kelpdConnection)
      return;
   _kelpdConnection->Stop();
   _kelpdConnection.Reset();
}

Kernix::Ref<HostAgentConnection> HostImpl::GetAgentConnectionLocked() const { return _kelpdConnection; }

uint32_t HostImpl::ConnectionCapabilities() { return _kelpdConnection ? _kelpdConnection->GetCapabilities() : 0; }

void HostImpl::CheckConnectionNow(uint64_t generation)
{
   Kernix::Ref<HostAgentConnection> connection;
   {
      Kernix::System::ScopedReadLock lock(*_hostLock);
      if (_removed)
         return;
      connection = _kelpdConnection;
   }
   if (connection)
      connection->CheckConnectionNow(generation);
}

std::string HostImpl::QueryQarnSystemText()
{
   Kernix::System::ScopedReadLock lock(*_hostLock);
   CheckNotRemoved();
   return _kelpdConnection->GetQarnSystem()->QueryText();
}

TavError HostImpl::RetrieveDatastores(std::map<std::string, std::string>& out)
{
   Kernix::Service::Log(Log(), Logger::LEVEL_INFO, "Retrieving accessible datastores for host '%1'", _hostId);
   Zulat::Core::ObjectContentArray contents;
   TavError err = _kelpdConnection->FetchContents(contents);
   if (err)
      return err.Comment("Failed to retrieve datastores from host '%1'", _hostId);
   out.clear();
   for (const auto& object : contents) {
      const std::string& type = object.obj ? object.obj->GetTypeName() : std::string();
      if (type == Orv::HostSystem::kTypeName) {
         const SoapNode* mm = object.Find("runtime.inMaintenanceMode");
         if (mm && mm->AsBool()) {
            Kernix::Service::Log(Log(), Logger::LEVEL_INFO,
                                 "Host '%1' is in maintenance mode, clearing datastores accumulated so far", _hostId);
            out.clear();
            return TavError::NONE;
         }
      } else if (type == Orv::Datastore::kTypeName) {
         const SoapNode* summary = object.Find("summary");
         if (!summary)
            continue;
         const DatastoreSummaryView view = SummaryOf(*summary);
         const std::string name = DatastoreOfUrl(view.url);
         const bool usable =
            !name.empty() && view.accessible && (!view.maintenanceMode || *view.maintenanceMode == "normal");
         if (usable) {
            Kernix::Service::Log(Log(), Logger::LEVEL_INFO, "Host '%1', using datastore '%2'", _hostId, name);
            out.emplace(name, object.obj->GetId());
         } else {
            Kernix::Service::Log(Log(), Logger::LEVEL_INFO,
                                 "Host '%1', datastore '%2' not usable: \n\t url valid: %3\n\t datastore accessible: "
                                 "%4\n\t datastore maintenance mode: %5",
                                 _hostId, object.obj->GetId(), !name.empty(), view.accessible,
                                 view.maintenanceMode.value_or(std::string()));
         }
      }
   }
   return TavError::NONE;
}

void HostImpl::RefreshDatastores()
{
   _hostLock->WriteLock();
   const uint64_t generation = ++_refreshGeneration;
   _hostLock->DowngradeWriteLock();
   std::map<std::string, std::string> fetched;
   if (!_kelpdConnection) {
      _hostLock->Unlock();
      Kernix::Service::Log(Log(), Logger::LEVEL_INFO, "Failed to refresh datastore for host: %1", _hostId);
      return;
   }
   TavError err = RetrieveDatastores(fetched);
   _hostLock->Unlock();
   if (err) {
      err.Comment("Failed to refresh datastore for host: %1", _hostId).Ignored(Log(), Logger::LEVEL_INFO);
      return;
   }
   Kernix::System::ScopedWriteLock lock(*_hostLock);
   if (!_kelpdConnection) {
      Kernix::Service::Log(Log(), Logger::LEVEL_INFO, "Failed to refresh datastore for host: %1", _hostId);
      return;
   }
   if (_refreshGeneration != generation) {
      Kernix::Service::Log(Log(), Logger::LEVEL_INFO, "Ignoring stale datastore refresh (%1 vs %2)", generation,
                           _refreshGeneration);
      return;
   }
   std::set<std::string> names;
   for (const auto& [name, moid] : fetched)
      names.insert(name);
   if (names == _datastores) {
      Kernix::Service::Log(Log(), Logger::LEVEL_INFO,
                           "Host '%1' already contains the latest datastores, ignoring refresh", _hostId);
      return;
   }
   _datastores = names;
   MoIdMap()->AddRefAll(fetched);
   PushDatastores(_datastores, _capabilities, true);
}

void HostImpl::HostPropertyCallback(const std::string& filterId, const PropertyCollectorManager::ObjectUpdates& updates,
                                    Zulat::MethodFault* fault)
{
   Kernix::Service::Log(Log(), Logger::LEVEL_INFO, "HostPropertyCallback for host: '%1', moId: '%2', Fault: %3",
                        _hostId, filterId, fault ? fault->GetMessage() : std::string("<unset>"));
   Kernix::System::ScopedWriteLock lock(*_hostLock);
   ++_refreshGeneration;
   bool changed = false;
   if (updates) {
      for (const auto& update : *updates) {
         const std::string& type = update.obj ? update.obj->GetTypeName() : std::string();
         if (type == Orv::HostSystem::kTypeName) {
            if (update.kind != Zulat::Core::ObjectUpdate::Kind::leave)
               changed = OnHostSystemUpdate(update) || changed;
         } else if (type == Orv::Datastore::kTypeName) {
            changed = OnDatastoreUpdate(update) || changed;
         } else if (type == Orv::VirtualMachine::kTypeName) {
            OnVmUpdate(update);
         }
      }
   }
   FinishPropertyUpdateLocked(changed);
}

bool HostImpl::OnHostSystemUpdate(const Zulat::Core::ObjectUpdate& update)
{
   Kernix::Service::Log(Log(), Logger::LEVEL_INFO, "Handling 'HostSystem' PC update for host '%1'", _hostId);
   bool changed = false;
   for (const auto& change : update.changeSet) {
      if (!change.val)
         continue;
      if (change.name == "runtime.inMaintenanceMode") {
         changed = ApplyMaintenanceMode(change.val->AsBool()) || changed;
      } else if (change.name == "config.virtualNicManagerInfo.netConfig") {
         auto configs = std::make_shared<const HostNetConfigChange::NetConfigArray>(
            Orv::Host::VirtualNicManager::ParseNetConfigs(*change.val));
         Kernix::Ref<HostNetConfigChange> message(new HostNetConfigChange(_hostId, configs));
         PostHostManagerChange(message.get());
      } else if (change.name == "summary.config.name" && IsLocalHost()) {
         const std::string previous = SetLocalHostName(change.val->text);
         Kernix::Service::Log(Log(), Logger::LEVEL_INFO, "Local host name changing from '%1' to '%2'", previous,
                              change.val->text);
      }
   }
   return changed;
}

void HostImpl::OnVmUpdate(const Zulat::Core::ObjectUpdate& update)
{
   const std::string vm = update.obj ? update.obj->GetId() : std::string();
   Kernix::Service::Log(Log(), Logger::LEVEL_TRIVIA, "Handling 'Virtual Machine' PC update for VM '%1', host '%2'", vm,
                        _hostId);
   if (update.kind == Zulat::Core::ObjectUpdate::Kind::leave)
      return;
   for (const auto& change : update.changeSet) {
      if (!change.val)
         continue;
      static const char* const kStates[] = {"poweredOff", "poweredOn", "suspended"};
      int32_t state = static_cast<int32_t>(change.val->AsInt(-1));
      for (int32_t i = 0; i < 3; ++i) {
         if (change.val->text == kStates[i])
            state = i;
      }
      Kernix::Ref<VmPowerStateChange> message(new VmPowerStateChange(vm, state));
      PostVmEvent(message.get());
   }
}

bool HostImpl::OnDatastoreUpdate(const Zulat::Core::ObjectUpdate& update)
{
   const std::string moid = update.obj ? update.obj->GetId() : std::string();
   Kernix::Service::Log(Log(), Logger::LEVEL_VERBOSE, "Handling 'Datastore' PC update for datastore '%1', host '%2'",
                        moid, _hostId);
   if (update.kind == Zulat::Core::ObjectUpdate::Kind::leave)
      return ApplyDatastoreLeave(moid);
   bool changed = false;
   for (const auto& change : update.changeSet) {
      if (change.name == "summary" && change.val)
         changed = ApplyDatastoreSummary(moid, SummaryOf(*change.val)) || changed;
   }
   return changed;
}

TavError HostImpl::GetMdvIpAddresses(std::vector<std::string>& out)
{
   out.clear();
   Kernix::System::ScopedReadLock lock(*_hostLock);
   try {
      if (!_kelpdConnection)
         throw Kernix::InvalidStateException("Host " + _hostId + " has been removed");
      // The host's virtual-nic manager information, as the host system
      // object publishes it.
      const SoapNode value = _kelpdConnection->GetHostSystem()->GetProperty("config.virtualNicManagerInfo.netConfig");
      out = SelectMdvAddresses(Orv::Host::VirtualNicManager::ParseNetConfigs(value));
      return TavError::NONE;
   } catch (const Kernix::Exception& e) {
      return TavError::New(e).Comment("Retrieving mdv IP addresses");
   }
}

TavError HostImpl::GetDatastoreCapabilities(const std::string& datastore, DatastoreCapabilities& out)
{
   std::string moid;
   TavError err = MoIdMap()->GetMoId(datastore, moid);
   if (err)
      return err.Comment("Failed to get capabilities for datastore '%1'", datastore);
   try {
      Kernix::System::ScopedReadLock lock(*_hostLock);
      CheckNotRemoved();
      Kernix::Ref<Zulat::MoRef> ref(Zulat::MakeMoRef(Orv::Datastore::kTypeName, moid));
      auto stub = Orv::CreateStub<Orv::Datastore>(ref.get(), _kelpdConnection->GetStubAdapter().get());
      const SoapNode summary = stub->GetProperty("summary");
      const SoapNode caps = stub->GetProperty("capability");
      DatastoreCapabilityRecord record;
      static const char* const kFlags[7] = {"directoryHierarchySupported",
                                            "rawDiskMappingsSupported",
                                            "perFileThinProvisioningSupported",
                                            "storageIORMSupported",
                                            "nativeSnapshotSupported",
                                            "topLevelDirectoryCreateSupported",
                                            "seSparseSupported"};
      for (int i = 0; i < 7; ++i)
         record.flags[i] = caps.GetBool(kFlags[i]);
      record.fifthFlagSet = caps.Find(kFlags[4]) != nullptr;
      const std::string fsType = summary.Get("type");
      record.fileSystemType = fsType == "NFS" ? 4 : fsType == "qarn" ? 6 : fsType == "NFS41" ? 5 : 1;
      out = MakeDatastoreCapabilities(record);
      return TavError::NONE;
   } catch (const Kernix::Exception& e) {
      return TavError::New(e).Comment("Failed to get caps for datastore %1 (%2)", datastore, moid);
   }
}

TavError HostImpl::GetDatastoreCapacity(const std::string& datastore, int64_t& capacity, int64_t& freeSpace)
{
   std::string moid;
   TavError err = MoIdMap()->GetMoId(datastore, moid);
   if (err)
      return err.Comment("Failed to get capacity for datastore '%1'", datastore);
   try {
      Kernix::System::ScopedReadLock lock(*_hostLock);
      CheckNotRemoved();
      Kernix::Ref<Zulat::MoRef> ref(Zulat::MakeMoRef(Orv::Datastore::kTypeName, moid));
      auto stub = Orv::CreateStub<Orv::Datastore>(ref.get(), _kelpdConnection->GetStubAdapter().get());
      const SoapNode summary = stub->GetProperty("summary");
      capacity = summary.GetInt("capacity");
      freeSpace = summary.GetInt("freeSpace");
      return TavError::NONE;
   } catch (const Kernix::Exception& e) {
      return TavError::New(e).Comment("Failed to get capacity for datastore %1 (%2)", datastore, moid);
   }
}

Kernix::Ref<RemoteTask> HostImpl::StartRemoteTask(Zulat::MoRef* task, std::vector<RemoteTask::DatastoreDependency> deps,
                                                  bool followHost, ProgressCallback progress)
{
   auto stub = Orv::CreateStub<Orv::Task>(task, _kelpdConnection->GetStubAdapter().get());
   Kernix::Ref<Orv::TaskInfo> info = stub->GetInfo();
   Kernix::Service::Log(Log(), Logger::LEVEL_TRIVIA, "Creating remote for task %1", task->GetId());
   Kernix::Ref<RemoteTask> remote(new RemoteTask(Kernix::Ref<Zulat::MoRef>(task), info, std::move(deps),
                                                 Kernix::Ref<AgentConnection>(_kelpdConnection.get()), followHost,
                                                 std::move(progress)));
   remote->StartMonitoring();
   return remote;
}

Kernix::Ref<RemoteTask> HostImpl::StartRemoteTask(Zulat::MoRef* task, const std::vector<std::string>& datastores,
                                                  bool followHost, ProgressCallback progress)
{
   std::vector<RemoteTask::DatastoreDependency> deps;
   deps.push_back({Kernix::Ref<HostImpl>(this), datastores});
   return StartRemoteTask(task, std::move(deps), followHost, std::move(progress));
}

void HostImpl::WaitRemoteTask(RemoteTask* task, RemoteTask::Result& out)
{
   AddActiveTask(task);
   try {
      task->WaitForResult(out);
   } catch (...) {
      RemoveActiveTask(task);
      throw;
   }
   RemoveActiveTask(task);
}

TavError HostImpl::WaitRemoteTaskChecked(RemoteTask* task, RemoteTask::Result& out)
{
   try {
      WaitRemoteTask(task, out);
      return TavError::NONE;
   } catch (const Kernix::Exception& e) {
      return ErrorFromHostFault(e, task->Generation());
   }
}

TavError HostImpl::RunFileTask(const char* what,
                               const std::function<Kernix::Ref<Zulat::MoRef>(HostAgentConnection&)>& start,
                               const std::vector<std::string>& datastores)
{
   uint64_t generation = 0;
   Kernix::Ref<RemoteTask> task;
   try {
      {
         Kernix::System::ScopedReadLock lock(*_hostLock);
         CheckNotRemoved();
         generation = _kelpdConnection->GetGeneration();
         Kernix::Ref<Zulat::MoRef> ref = start(*_kelpdConnection);
         task = StartRemoteTask(ref.get(), datastores, false, ProgressCallback());
      }
      RemoteTask::Result ignored;
      WaitRemoteTask(task.get(), ignored);
      return TavError::NONE;
   } catch (const Kernix::Exception& e) {
      return ErrorFromHostFault(e, generation).Comment(what);
   }
}

namespace {

SoapNode PathArg(const char* name, const Path& path) { return SoapNode(name, path.BracketPath()); }

Kernix::Ref<Zulat::MoRef> TaskOf(const SoapNode& returned) { return returned.AsRef(); }

} // namespace

TavError HostImpl::DeleteFile(const Path& path, const FileOpOptions& options)
{
   return DeleteEntry(path, options, false);
}

TavError HostImpl::DeleteDirectory(const Path& path, const FileOpOptions& options)
{
   return DeleteEntry(path, options, true);
}

TavError HostImpl::DeleteEntry(const Path& path, const FileOpOptions& options, bool isDirectory)
{
   const char* kind = isDirectory ? "directory" : "file";
   if (options.viaFileSystem) {
      Kernix::Service::Log(TavLogger::StorageManagerLog(), Logger::LEVEL_VERBOSE, "Deleting %1 %2 using file system",
                           kind, path.BracketPath());
      return DeleteViaFileSystem(path, isDirectory);
   }
   // The agent's file manager deletes a directory as it deletes a file.
   const std::string what = std::string("Failed to delete ") + kind + " " + path.BracketPath();
   return RunFileTask(what.c_str(),
                      [&](HostAgentConnection& c) {
                         return TaskOf(c.GetFileManager()->Call("DeleteDatastoreFile_Task",
                                                                {PathArg("name", path), SoapNode("fileType", "File")}));
                      },
                      {path.Datastore()});
}

TavError HostImpl::MoveFile(const Path& source, const Path& destination)
{
   const std::string what = "Failed to move file from " + source.BracketPath() + " to " + destination.BracketPath();
   return RunFileTask(
      what.c_str(),
      [&](HostAgentConnection& c) {
         return TaskOf(c.GetFileManager()->Call(
            "MoveDatastoreFile_Task",
            {PathArg("sourceName", source), PathArg("destinationName", destination), SoapNode("force", "true")}));
      },
      {source.Datastore(), destination.Datastore()});
}

TavError HostImpl::CopyFile(const Path& source, const Path& destination)
{
   const std::string what = "Failed to copy file " + source.BracketPath() + " to " + destination.BracketPath();
   return RunFileTask(
      what.c_str(),
      [&](HostAgentConnection& c) {
         return TaskOf(c.GetFileManager()->Call("CopyDatastoreFile_Task",
                                                {PathArg("sourceName", source), PathArg("destinationName", destination),
                                                 SoapNode("force", "true"), SoapNode("fileType", "File")}));
      },
      {source.Datastore(), destination.Datastore()});
}

TavError HostImpl::MakeDirectory(const Path& path, bool createParents)
{
   uint64_t generation = 0;
   try {
      Kernix::System::ScopedReadLock lock(*_hostLock);
      CheckNotRemoved();
      generation = _kelpdConnection->GetGeneration();
      _kelpdConnection->GetFileManager()->Call(
         "MakeDirectory",
         {PathArg("name", path), SoapNode("createParentDirectories", createParents ? "true" : "false")});
      return TavError::NONE;
   } catch (const Kernix::Exception& e) {
      return ErrorFromHostFault(e, generation).Comment("Failed to create new directory %1", path.BracketPath());
   }
}

} // namespace TavServer

// The kelpd simulator's object model: the fixed inventory skeleton and the
// objects the inventory file adds. Handler files of this folder (Kelpd*.cpp)
// register their methods with PeerSim::Registrar (SimServer.h).
//
// Inventory keys read here (all optional):
//   "apiVersions": ["orv.version.version27"]  the agent's API versions
//   "oltVersions": ["nfc.version.version13"]  [] makes discovery fail
//   "host": {"<property path>": value, ...}   properties of host-1, e.g.
//       "runtime.inMaintenanceMode": false, "summary.config.name": "esx1",
//       "config.virtualNicManagerInfo.netConfig": {"NetConfig": [...]}
//   "datastores": [{"id": "ds-1", "<property>": value, ...}]  e.g. "summary"
//   "vms": [{"id": "vm-1", "<property>": value, ...}]  e.g.
//       "runtime.powerState", "config.uuid", "name"
//   "tasks": [{"id": "task-1", "info": {...}}]  Orv::TaskInfo members
//   "objects": [{"id": "x", "type": "T", "<property>": value}]  any others
//   "qarnText": "..."                          QueryText's answer
//   "localUser": "zfruser-1"                   the local ticket's user
// Fixed objects: ServiceInstance "ServiceInstance", SessionManager
// "SessionManager", PropertyCollector "propertyCollector", Folder "group-d1"
// (root) -> Datacenter "datacenter-1" (vmFolder "group-v1", hostFolder
// "group-h1") -> ComputeResource "cr-1" -> HostSystem "host-1" with its
// configManager objects "datastoreSystem-1", "serviceSystem-1",
// "vnicManager-1", "qarnSystem-1"; FileManager "FileManager",
// VirtualDiskManager "virtualDiskManager", TaskManager "TaskManager",
// SearchIndex "SearchIndex", EventManager "EventManager", ProxyService
// "proxyService", OltService "oltService", OltManager "ha-olt-manager".
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/peers/kelpd/SimServer.h"

namespace Kelpd {

PeerSim::ObjectModel BuildModel(const rapidjson::Document& inventory);
std::vector<std::string> Versions(const rapidjson::Document& inventory, const std::string& ns);

// Adds objects of a handler file's own (tasks its calls start, say) to the
// model every call and wait sees. Call from a static initialiser.
void AddModelHook(std::function<void(PeerSim::ObjectModel&)> hook);

// The host folder path of a datastore path "[<datastore>] <relative path>"
// (or "[] <absolute path>"); an ill-formed one is the InvalidDatastorePath
// fault.
std::string LocalDatastorePath(const std::string& datastorePath);
// A file task that has ended: success, or the file fault ec names for path.
Zulat::SoapNode FinishedFileTask(const std::string& method, const std::error_code& ec, const std::string& path);
// A file task that has ended with the fault of that type for path.
Zulat::SoapNode FailedFileTask(const std::string& method, const std::string& faultType, const std::string& path,
                               const std::string& message);
// The task the inventory's "fileTasks" entry for method asks for, when it
// has one (overridden is then set).
Zulat::SoapNode OverriddenFileTask(const std::string& method, bool& overridden);

// The network file copy service's tickets: a ticket this agent gave, for
// one datastore (by its local folder) or, given for the whole system (no
// folder), for every one; a ticket allows a local path inside its folder.
void RecordTicket(const std::string& ticket, const std::optional<std::string>& folder);
bool TicketAllows(const std::string& ticket, const std::string& localPath);
// The local folder of the model's datastore object moid, or "".
std::string DatastoreFolder(const std::string& moid);
// The thumbprint ("AA:BB:...", SHA-1) of the certificate this agent
// presents through its tunnel, or "" without one.
std::string OwnThumbprint();

void SetServer(PeerSim::Server* server);
PeerSim::Server& GetServer();

} // namespace Kelpd

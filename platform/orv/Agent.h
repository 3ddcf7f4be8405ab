// Stubs of the host management agent's objects (the platform's management
// API, Orv) and of its network-file-copy namespace (Olt), as far as the
// replication server calls them.
//
// Every stub is a RemoteObject: a reference and the remote stub adapter of
// a connection (Zulat/Remote.h). Calls are SOAP calls named after the
// method; property reads use "RetrieveProperty" with the property path.
// Typed helpers below cover what the connection code reads; other calls go
// through Call with SOAP argument nodes.
//
// Contract the system relies on:
//  - CreateStub<T>(ref, adapter) gives a stub when ref's type is T's wire
//    type (T::kTypeName) and throws Kernix::TypeMismatchException otherwise;
//    a null ref throws Kernix::InvalidArgumentException; an adapter that is
//    not a remote stub adapter throws Kernix::InvalidArgumentException.
//  - A call throws the agent's fault as its own exception class (the faults
//    of Orv/Fault.h and Orv/FileFault.h and the runtime's faults are
//    registered when this library loads), and transport failures as
//    Kernix::Exception.
//  - The login results carry secrets (the session key, the local ticket's
//    password file content): none of them has a text form.
//  - Stubs are immutable: safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/kernix/Exception.h"
#include "platform/kernix/Object.h"
#include "platform/zulat/MethodFault.h"
#include "platform/zulat/Remote.h"

namespace Orv {

class RemoteObject : public Kernix::ObjectImpl {
public:
   RemoteObject(Zulat::MoRef* ref, Zulat::StubAdapter* adapter);
   Kernix::Ref<Zulat::MoRef> GetRef() const { return _ref; }
   Zulat::Soap::RemoteStubAdapter* GetAdapter() const { return _adapter.get(); }
   Zulat::SoapNode Call(const std::string& method, const std::vector<Zulat::SoapNode>& args = {}) const;
   // One property of the object, by path ("childEntity", "summary").
   Zulat::SoapNode GetProperty(const std::string& path) const;

private:
   Kernix::Ref<Zulat::MoRef> _ref;
   Kernix::Ref<Zulat::Soap::RemoteStubAdapter> _adapter;
};

// Checks the reference's type; see the header comment.
void CheckStubType(const Zulat::MoRef* ref, const char* typeName, const std::type_info& stubType);

template <class T>
Kernix::Ref<T> CreateStub(Zulat::MoRef* ref, Zulat::StubAdapter* adapter)
{
   CheckStubType(ref, T::kTypeName, typeid(T));
   return Kernix::Ref<T>(new T(ref, adapter));
}

#define ORV_STUB_COMMON(Wire)                     \
   static constexpr const char* kTypeName = Wire; \
   using RemoteObject::RemoteObject;

class ManagedEntity : public RemoteObject {
public:
   ORV_STUB_COMMON("ManagedEntity")
};
class Folder : public RemoteObject {
public:
   ORV_STUB_COMMON("Folder")
};
class Datacenter : public RemoteObject {
public:
   ORV_STUB_COMMON("Datacenter")
};
class ComputeResource : public RemoteObject {
public:
   ORV_STUB_COMMON("ComputeResource")
};
class HostSystem : public RemoteObject {
public:
   ORV_STUB_COMMON("HostSystem")
};
class Datastore : public RemoteObject {
public:
   ORV_STUB_COMMON("Datastore")
};
class VirtualMachine : public RemoteObject {
public:
   ORV_STUB_COMMON("VirtualMachine")
};
class FileManager : public RemoteObject {
public:
   ORV_STUB_COMMON("FileManager")
};
class VirtualDiskManager : public RemoteObject {
public:
   ORV_STUB_COMMON("VirtualDiskManager")
   // The texts of a file-backed disk spec ("FileBackedVirtualDiskSpec":
   // diskType, adapterType, capacityKb) that CreateVirtualDisk_Task takes.
   static constexpr const char* VIRTUALDISKTYPE_THICK = "thick";
   static constexpr const char* VIRTUALDISKTYPE_THIN = "thin";
   static constexpr const char* VIRTUALDISKADAPTERTYPE_PARALLELSCSI = "lsiLogic";
};
class TaskManager : public RemoteObject {
public:
   ORV_STUB_COMMON("TaskManager")
};
class SearchIndex : public RemoteObject {
public:
   ORV_STUB_COMMON("SearchIndex")
};

struct ServiceContent {
   Kernix::Ref<Zulat::MoRef> sessionManager, propertyCollector, rootFolder, virtualDiskManager, fileManager,
      taskManager, searchIndex, eventManager;
};
struct InternalServiceContent {
   Kernix::Ref<Zulat::MoRef> proxyService, oltService;
};

class ServiceRoot : public RemoteObject {
public:
   ORV_STUB_COMMON("ServiceInstance")
   ServiceContent RetrieveContent() const;
   InternalServiceContent RetrieveInternalContent() const;
   // The agent's clock: the argument-less query a heartbeat makes.
   std::string CurrentTime() const;
};

// The result of a login. key is the session's secret id.
struct UserSession {
   std::string key;
   std::string userName;
};
// A one-time local ticket: the user it names and the file holding the
// password.
struct LocalTicket {
   std::string userName;
   std::string passwordFilePath;
};

class SessionManager : public RemoteObject {
public:
   ORV_STUB_COMMON("SessionManager")
   UserSession LoginBySSLThumbprint(const std::string& locale) const;
   UserSession Login(const std::string& userName, const std::string& password, const std::string& locale) const;
   LocalTicket AcquireLocalTicket(const std::string& userName) const;
};

namespace Host {
class DatastoreSystem : public RemoteObject {
public:
   ORV_STUB_COMMON("HostDatastoreSystem")
};
class ServiceSystem : public RemoteObject {
public:
   ORV_STUB_COMMON("HostServiceSystem")
};
class QarnSystem : public RemoteObject {
public:
   ORV_STUB_COMMON("HostQarnSystem")
   // The host's text for logins to the data-protection daemon.
   std::string QueryText() const;
};

class VirtualNicManager : public RemoteObject {
public:
   ORV_STUB_COMMON("HostVirtualNicManager")
   struct CandidateVnic {
      std::string key;                        // "key-vim.host.VirtualNic-vmk0"
      std::string device;                     // "vmk0"
      std::string ipAddress;                  // IPv4, or ""
      std::vector<std::string> ipv6Addresses; // may be empty
   };
   // One kind of tagged traffic and the interfaces selected for it.
   struct NetConfig {
      std::string nicType;                   // "tavReplication", "management", ...
      std::vector<std::string> selectedVnic; // keys of candidateVnic
      std::vector<CandidateVnic> candidateVnic;
   };
   // The value of "config.virtualNicManagerInfo.netConfig".
   static std::vector<NetConfig> ParseNetConfigs(const Zulat::SoapNode& value);
};
} // namespace Host

namespace Event {
class EventManager : public RemoteObject {
public:
   ORV_STUB_COMMON("EventManager")
};
} // namespace Event

// The host's reverse proxy: named-pipe services reached under a namespace.
struct NamedPipeServiceSpec {
   std::string serverNamespace; // "/tav"
   std::string accessMode;      // kHttpsWithRedirect, ...
   std::string pipeName;        // "/var/run/korvan/proxy-tav"
};
inline constexpr const char* kHttpsWithRedirect = "httpsWithRedirect";

class ProxyService : public RemoteObject {
public:
   ORV_STUB_COMMON("ProxyService")
   std::vector<NamedPipeServiceSpec> GetEndpointList() const;
   void AddEndpoint(const NamedPipeServiceSpec& spec) const;
   void RemoveEndpoint(const NamedPipeServiceSpec& spec) const;
};

class OltService : public RemoteObject {
public:
   ORV_STUB_COMMON("OltService")
   std::string GetServerVersion() const;
};

// What a task of the agent reports. state: 0 queued, 1 running, 2 success,
// 3 error.
struct TaskInfo : public Kernix::ObjectImpl {
   enum State : int32_t { queued = 0, running = 1, success = 2, error = 3 };
   std::string key;
   std::string descriptionId;
   int32_t state = queued;
   std::optional<int32_t> progress;
   bool cancelable = false;
   std::optional<Zulat::SoapNode> result;
   Kernix::Ref<Zulat::MethodFault> fault; // state error
   std::string queueTime;
   static Kernix::Ref<TaskInfo> FromNode(const Zulat::SoapNode& node);
   Zulat::SoapNode ToNode(const std::string& name) const;
};

class Task : public RemoteObject {
public:
   ORV_STUB_COMMON("Task")
   Kernix::Ref<TaskInfo> GetInfo() const;
   void Cancel() const;
};

#undef ORV_STUB_COMMON

} // namespace Orv

namespace Olt {
class OltManager : public Orv::RemoteObject {
public:
   static constexpr const char* kTypeName = "OltManager";
   using Orv::RemoteObject::RemoteObject;
};
} // namespace Olt

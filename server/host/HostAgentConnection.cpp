/*
 * Turns a host's credentials into a logged-in set of remote stubs, and takes that set apart again
 * when the connection ends. The connection steps build on each other through member fields:
 * CreateLoginSpec picks address and transport, CreateStubAdapter finds the protocol versions and
 * the service root, Login opens the session, CreateStubs resolves the remote objects, and
 * RegisterFilters subscribes to their properties. Each step needs what the one before it stored,
 * so the order is fixed. The version tables at the top are filled by a runtime callback and
 * consulted in CreateStubAdapter. Getters hand out counted copies of the stubs, and only while
 * connected.
 */
#include "server/host/HostAgentConnection.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <initializer_list>
#include <sstream>

#include "platform/kernix/Logger.h"
#include "platform/orv/Fault.h"
#include "server/core/HostStateChange.h"
#include "server/core/TavSSL.h"
#include "server/host/HostAgentConnectionOptions.h"
#include "shared/TavLogger.h"

#include "platform/orv/VStorageObjectManager.h"
#include "platform/orv/Version.h"
#include "platform/zulat/TypeInfoLoader.h"

namespace TavServer {

namespace {

constexpr HostCapabilitySet Capabilities(std::initializer_list<int> caps)
{
   HostCapabilitySet set = 0;
   for (int c : caps)
      set |= HostCapabilitySet{1} << c;
   return set;
}

// Defined before the callback's registration: when the runtime's types are
// already initialised the callback runs at once, during this file's own
// static initialisation.
HostCapabilityTable gCapabilityTable;
NfcVersionMap gNfcVersions;
const Zulat::ManagedObjectType* gVStorageObjectManagerType = nullptr;

// Static objects in one source file are initialised in the order they are declared. Moved above
// gNfcVersions, this line could run the callback against a map that is not constructed yet.
const Zulat::TypeInfoCallback gInitCallback(&InitHostCapabilityTable);

} // namespace

void InitHostCapabilityTable()
{
   // The platform's lists are newest first: a host speaking position 24
   // does not speak 23, so it gets the second slot.
   const auto& api = Orv::officialVersions.all;
   const auto& nfc = Orv::Nfc::officialVersions.all;
   // The three sets are the bit masks 30, 14 and 6. CreateStubAdapter stops at the first slot the
   // host's version includes, so the slots must stay ordered from newest to oldest. With the
   // oldest slot first, a host that includes all three versions would get 6 instead of 30.
   gCapabilityTable[0] = {api.at(23), Capabilities({1, 2, 3, 4})};
   gCapabilityTable[1] = {api.at(24), Capabilities({1, 2, 3})};
   gCapabilityTable[2] = {api.at(25), Capabilities({1, 2})};
   // These pairs are only a fallback for hosts on which discovery of the "nfc" namespace throws.
   // The lookup is for the exact version pointer, not for an included version, so a host at
   // position 24 finds no entry here.
   gNfcVersions[api.at(25)] = nfc.at(11);
   gNfcVersions[api.at(26)] = nfc.at(12);
   gVStorageObjectManagerType = Zulat::GetMoType<Orv::Vslm::Host::VStorageObjectManager>();
}

const HostCapabilityTable& GetHostCapabilityTable() { return gCapabilityTable; }

const NfcVersionMap& GetNfcVersionMap() { return gNfcVersions; }

const Zulat::ManagedObjectType* GetVStorageObjectManagerType() { return gVStorageObjectManagerType; }


namespace {

using Kernix::Service::Logger;

// The index in this array is the bit number, so a new name must go at the position of its bit.
// Bits beyond the last name are left out of the printed text.
constexpr const char* kCapabilityNames[] = {"disks-over-64TB", "olt-manager-multihost", "olt-manager-deferred-zero-opt",
                                            "olt-get-server-version", "qarn-native-snapshot"};
// Bit 3, value 8, the same position as "olt-get-server-version" in the name list above. It is set
// in the first two slots of the capability table and clear in the third.
constexpr HostCapabilities kOltGetServerVersion = HostCapabilities{1} << 3;

// The server's managed-object pipe as the host's reverse proxy publishes it.
const Orv::NamedPipeServiceSpec kReverseProxyEntry{"/tav", Orv::kHttpsWithRedirect, "/var/run/korvan/proxy-tav"};

bool IsIpLiteral(const std::string& s)
{
   // Sixteen bytes hold an IPv6 address, the larger of the two binary forms inet_pton writes. The
   // function returns 1 only when the text parses; 0 and -1 both count as not a literal here.
   unsigned char buf[16];
   return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

Kernix::Ref<Zulat::MoRef> Ref(const char* type, const std::string& id)
{
   return Kernix::Ref<Zulat::MoRef>(new Zulat::MoRef(type, id));
}

// The first reference a property holds: itself or its first child.
Kernix::Ref<Zulat::MoRef> FirstRef(const Zulat::SoapNode& value)
{
   // A node with a type is taken as the reference itself, otherwise its children are searched in
   // order. A list property with two typed children therefore yields the first and ignores the
   // second.
   if (!value.type.empty())
      return value.AsRef();
   for (const Zulat::SoapNode& c : value.children) {
      if (!c.type.empty())
         return c.AsRef();
   }
   // An empty list ends here, so DiscoverInventory fails with the property's name in the message
   // instead of building a stub on a null reference.
   throw Kernix::NotFoundException("No reference in property " + value.name);
}

} // namespace

// Walks the bits from low to high and puts a comma before each name but the first. For example, 6
// has bits 1 and 2 set and gives "(olt-manager-multihost,olt-manager-deferred-zero-opt)", while 0
// gives "()".
std::string HostCapabilitiesToString(HostCapabilities capabilities)
{
   std::string out = "(";
   bool first = true;
   for (size_t bit = 0; bit < std::size(kCapabilityNames); ++bit) {
      if (capabilities & (HostCapabilities{1} << bit)) {
         out += (first ? "" : ",") + std::string(kCapabilityNames[bit]);
         first = false;
      }
   }
   return out + ")";
}

// The two callbacks capture the owner as a raw pointer, so the owner must stay valid for as long
// as the base class can call them. The base is initialised before the members, which is why the
// agent's name is built from the parameter and not from _credsContainer.
HostAgentConnection::HostAgentConnection(HostCredsContainer* credsContainer, RankRWLockableObjectImpl* hostLock,
                                         HostConnectionOwner* host)
   : AgentConnection(
        hostLock, [host] { host->ClearDatastoresOnReconnect(); },
        [host](bool connected, TavError err) { host->UpdateConnectivity(connected, err); },
        credsContainer->GetHostId() + "/kelpd"),
     _credsContainer(credsContainer),
     _host(host)
{}

HostAgentConnection::~HostAgentConnection() = default;

std::string HostAgentConnection::GetHostId() const { return _credsContainer->GetHostId(); }

std::string HostAgentConnection::GetConnectedAddress() const
{
   CheckConnected();
   return _address;
}

// Unlike GetConnectedAddress this does not throw while disconnected. It returns the address
// NextAddress chose last, which may belong to a failed attempt, or be empty before the first
// attempt or when the host has no address.
std::string HostAgentConnection::GetAddress() const { return _address; }

bool HostAgentConnection::IsHostBeingCleanedUp() { return _host->IsRemoved(); }

int32_t HostAgentConnection::GetHeartbeatIntervalSec()
{
   return IsConnected() ? HostAgentConnectionOptions::hostCheckConnectionIntervalSec
                        : HostAgentConnectionOptions::hostReconnectIntervalSec;
}

// Chooses the address for the next attempt and remembers it in _address, which is the only record
// of how far the walk has come. With addresses A, B and C, successive calls return A, B and C with
// retryImmediately true, true and false, and then A again. An empty result means the host has no
// address at all.
std::string HostAgentConnection::NextAddress(bool& retryImmediately)
{
   retryImmediately = false;
   HostCredsContainer::AddressSet set;
   _credsContainer->GetAddresses(set);
   std::vector<std::string> addresses(set.begin(), set.end());
   auto in = [&](const std::string& a) { return set.count(a) != 0; };
   // A value of -1 means no retry phase is running. Otherwise the remembered address is returned
   // and the counter lowered, with retryImmediately still false so the caller waits between tries:
   // a counter of 2 gives two such calls, and the third falls through to the walk.
   if (_retriesLeftForLastAddress != -1) {
      if (_retriesLeftForLastAddress > 0 && in(_address)) {
         Kernix::Service::Log(TavLogger::AgentConnectionLog(), Logger::LEVEL_INFO, "Agent %1: retrying address %2",
                              GetName(), _address);
         --_retriesLeftForLastAddress;
         return _address;
      }
      // Ends the retry phase, either because the tries are used up or because the address is no
      // longer in the host's set. Clearing _address makes the walk start at the first address
      // instead of the one after the failed address.
      _retriesLeftForLastAddress = -1;
      _address.clear();
   }
   size_t chosen = 0;
   // The set is read afresh on each call, so the remembered address may have disappeared from it.
   // The membership test also guarantees that the loop below finds a match before it runs off the
   // end of the vector.
   if (!_address.empty() && in(_address)) {
      size_t i = 0;
      while (addresses[i] != _address)
         ++i;
      if (i + 1 < addresses.size()) {
         chosen = i + 1;
         Kernix::Service::Log(TavLogger::AgentConnectionLog(), Logger::LEVEL_INFO, "Agent %1: Trying next address %2",
                              GetName(), addresses[chosen]);
      } else {
         Kernix::Service::Log(TavLogger::AgentConnectionLog(), Logger::LEVEL_INFO,
                              "Agent %1: restarting with address %2", GetName(), addresses[0]);
      }
   } else if (!addresses.empty()) {
      Kernix::Service::Log(TavLogger::AgentConnectionLog(), Logger::LEVEL_INFO, "Agent %1: starting with address %2",
                           GetName(), addresses[0]);
   } else {
      Kernix::Service::Log(TavLogger::AgentConnectionLog(), Logger::LEVEL_INFO, "Host %1: no valid addresses",
                           GetHostId());
      _address.clear();
      return "";
   }
   _address = addresses[chosen];
   // True while later addresses remain in this round. With a single address it is false at once,
   // so each attempt waits for the reconnect interval.
   retryImmediately = chosen + 1 < addresses.size();
   return _address;
}

// Builds the HTTP client for one connection attempt without logging in. Errors come back as a
// TavError, and userAgent then stays null because it is reset first and assigned only at the end.
// For a peer the TLS context is fetched before NextAddress runs, so a TLS setup failure does not
// use up an address.
TavError HostAgentConnection::CreateLoginSpec(bool& retryImmediately, Kernix::Ref<Kernix::Http::UserAgent>& userAgent)
{
   retryImmediately = false;
   userAgent.Reset();
   Kernix::Ref<HostCreds> creds = _credsContainer->GetCreds();
   Kernix::Ref<Kernix::SSL::Context> tls;
   if (creds->GetKind() == HostCreds::kThumbprint) {
      // Only the tunnelled TLS connection of a peer uses the host identity.
      TavSSL::ResetServerContext();
      TavError err = TavSSL::GetGeneralContext(tls);
      if (err.IsError())
         return err;
   }
   std::string address = NextAddress(retryImmediately);
   if (address.empty())
      return TavError::New().Comment("No valid address for %1.", GetHostId());
   // Without a configured certificate name the address itself serves as the name. It may then be
   // an IP literal, which is why the TLS spec below tests for that case.
   std::string certName = creds->GetNameOnCert().empty() ? address : creds->GetNameOnCert();
   Kernix::Ref<Kernix::Http::ConnectionSpec> spec;
   switch (creds->GetKind()) {
      case HostCreds::kThumbprint: {
         if (creds->GetThumbprint().empty()) {
            // An empty pin would accept whatever certificate the peer shows.
            return TavError::New().Comment(
               "No certificate thumbprint is pinned for host %1; refusing to connect to it unchecked.", GetHostId());
         }
         // The layers are built from the inside out: TCP to port 80, the HTTP tunnel over it, and
         // TLS inside the tunnel. The pinned thumbprint is therefore checked against the endpoint
         // behind the tunnel, not against the plain HTTP service that accepts the tunnel request.
         Kernix::Ref<Kernix::Http::ConnectionSpec> tcp = Kernix::Http::CreateTCPConnectionSpec(address, 80);
         Kernix::Ref<Kernix::Http::ConnectionSpec> tunnel =
            Kernix::Http::CreateHttpTunnelConnectionSpec(tcp.get(), address, "/agentTunnel");
         spec = Kernix::Http::CreateSSLConnectionSpec(tunnel.get(), tls.get(), certName, creds->GetThumbprint(),
                                                      IsIpLiteral(certName) ? "" : certName);
         break;
      }
      case HostCreds::kLocalTicket:
         // Later steps read this flag to decide whether to create the extra managers, the event
         // manager and the virtual machine part of the filter, so it has to be set before they
         // run.
         _isLocalHost = true;
         spec = Kernix::Http::CreateTCPConnectionSpec("localhost", 80);
         break;
      default: return TavError::New().Comment("User/Pass authentication is disabled.");
   }
   Kernix::Service::Log(TavLogger::AgentConnectionLog(), Logger::LEVEL_TRIVIA, "Created login spec: %1",
                        spec->ToString());
   if (HostAgentConnectionOptions::hostAgentUseHttp2) {
      Kernix::Http::Http2SvcCfg cfg = Kernix::Http::GetDefaultHttp2SvcCfg();
      Kernix::Ref<Kernix::Http::ConnectionPool> pool = Kernix::Http::CreateHttp2ConnectionPool(spec.get(), cfg);
      Kernix::Ref<Kernix::Http::CookieStore> cookies = Kernix::Http::CreateCookieStore("");
      userAgent = Kernix::Http::CreateHttpUserAgent(spec.get(), cookies.get(), pool.get());
   } else {
      userAgent = Kernix::Http::CreateHttpUserAgent(spec.get());
   }
   return TavError::NONE;
}

// Drops the adapters, the service root and the capabilities of the previous connection before
// doing anything that can throw, so a failed attempt leaves no old capability set behind. It then
// discovers the version the agent speaks and makes the stubs that Login depends on.
void HostAgentConnection::CreateStubAdapter(Kernix::Http::UserAgent* userAgent)
{
   _stubAdapter.Reset();
   _oltStubAdapter.Reset();
   _serviceRoot.Reset();
   _capabilities.store(0);
   if (!userAgent)
      throw Kernix::InvalidArgumentException("userAgent");
   std::string path =
      _credsContainer->GetCreds()->GetKind() == HostCreds::kLocalTicket ? "/agent/orvService" : "/agent";
   Kernix::Ref<Zulat::ServiceUserAgent> service(new Zulat::ServiceUserAgent(userAgent, path));
   const Zulat::Version* version = Zulat::DiscoverVersion(service.get(), "orv");
   Kernix::Ref<Zulat::Soap::RemoteStubAdapter> adapter(new Zulat::Soap::RemoteStubAdapter(service.get(), version));
   _stubAdapter = adapter.get();
   // The first slot whose version the host includes decides the whole set; slots are not merged. A
   // host at position 25 misses the first two slots and gets 6, and a host older than that matches
   // none and keeps 0.
   for (const HostCapabilitySlot& slot : GetHostCapabilityTable()) {
      if (slot.apiVersion && version->Includes(slot.apiVersion)) {
         _capabilities.store(slot.capabilities);
         break;
      }
   }
   _serviceRoot =
      Orv::CreateStub<Orv::ServiceRoot>(Ref(Orv::ServiceRoot::kTypeName, "ServiceInstance").get(), _stubAdapter.get());
   const Zulat::Version* oltVersion = nullptr;
   // Failing to discover this namespace does not fail the connection. The API version found above
   // is looked up in the fallback map, and if that has no entry either, oltVersion stays null, no
   // second adapter is made and CreateStubs leaves _oltManager null.
   try {
      oltVersion = Zulat::DiscoverVersion(service.get(), "nfc");
   } catch (const Kernix::Exception&) {
      auto it = GetNfcVersionMap().find(version);
      if (it != GetNfcVersionMap().end())
         oltVersion = it->second;
   }
   if (oltVersion)
      _oltStubAdapter = new Zulat::Soap::RemoteStubAdapter(service.get(), oltVersion);
   // The proxy service stub is made here and not in CreateStubs because a local login registers
   // with the reverse proxy as its last step, before CreateStubs has run.
   Orv::InternalServiceContent internal = _serviceRoot->RetrieveInternalContent();
   _proxyService = internal.proxyService
                      ? Orv::CreateStub<Orv::ProxyService>(internal.proxyService.get(), _stubAdapter.get())
                      : Kernix::Ref<Orv::ProxyService>();
}

// Opens the session on the stubs from CreateStubAdapter. A peer is identified by its TLS
// certificate and returns early; only the local host goes on to the ticket login and the reverse
// proxy registration. The user agent parameter is unused because the stub adapter already holds
// the transport.
void HostAgentConnection::Login(Kernix::Http::UserAgent*)
{
   _content = _serviceRoot->RetrieveContent();
   Kernix::Ref<Orv::SessionManager> sessionManager =
      Orv::CreateStub<Orv::SessionManager>(_content.sessionManager.get(), _stubAdapter.get());
   Kernix::Ref<HostCreds> creds = _credsContainer->GetCreds();
   if (creds->GetKind() == HostCreds::kThumbprint) {
      Kernix::Service::Log(TavLogger::HostAgentConnectionLog(), Logger::LEVEL_VERBOSE,
                           "Logging in to %1 (%2) using SSL thumbprint.", GetHostId(), _address);
      _userSession = sessionManager->LoginBySSLThumbprint("");
      return;
   }
   Kernix::Service::Log(TavLogger::HostAgentConnectionLog(), Logger::LEVEL_VERBOSE,
                        "Logging into kelpd using local login.");
   std::string ticket;
   // Overwrites the ticket text when the scope is left, also when the login throws. It is declared
   // after the string and so destroyed before it, while the buffer still exists, and it holds a
   // reference so that it sees the final contents and length.
   struct Wipe {
      std::string& s;
      ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
   } wipe{ticket};
   if (!creds->AcquireLocalTicket(*sessionManager, ticket)) {
      Kernix::Ref<Zulat::MethodFault> fault(new Orv::Fault::InvalidLogin("Fault cause: InvalidLogin\n"));
      fault->ThrowInternal();
   }
   _userSession = sessionManager->Login(creds->GetLocalUser(), ticket, "");
   RegisterWithReverseProxy();
}

// Walks down from the root folder: first child entity, its VM and host folders, the first compute
// resource, then that resource's host. Each step takes the first reference only, which fits an
// agent that manages a single host. A missing link throws and so fails CreateStubs.
void HostAgentConnection::DiscoverInventory()
{
   KERNIX_ASSERT(_serviceRoot != nullptr);
   KERNIX_ASSERT(_stubAdapter != nullptr);
   Kernix::Ref<Orv::Folder> root = Orv::CreateStub<Orv::Folder>(_content.rootFolder.get(), _stubAdapter.get());
   Kernix::Ref<Zulat::MoRef> datacenterRef = FirstRef(root->GetProperty("childEntity"));
   Kernix::Ref<Orv::RemoteObject> datacenter(new Orv::RemoteObject(datacenterRef.get(), _stubAdapter.get()));
   _rootVmFolder =
      Orv::CreateStub<Orv::Folder>(FirstRef(datacenter->GetProperty("vmFolder")).get(), _stubAdapter.get());
   Kernix::Ref<Orv::Folder> hostFolder =
      Orv::CreateStub<Orv::Folder>(FirstRef(datacenter->GetProperty("hostFolder")).get(), _stubAdapter.get());
   Kernix::Ref<Zulat::MoRef> computeRef = FirstRef(hostFolder->GetProperty("childEntity"));
   Kernix::Ref<Orv::RemoteObject> compute(new Orv::RemoteObject(computeRef.get(), _stubAdapter.get()));
   _hostSystem = Orv::CreateStub<Orv::HostSystem>(FirstRef(compute->GetProperty("host")).get(), _stubAdapter.get());
   // One remote read fetches the references of all the host's managers, and the stubs below are
   // cut from this one result.
   Zulat::SoapNode cm = _hostSystem->GetProperty("configManager");
   _datastoreSystem =
      Orv::CreateStub<Orv::Host::DatastoreSystem>(cm.GetRef("datastoreSystem").get(), _stubAdapter.get());
   _serviceSystem = Orv::CreateStub<Orv::Host::ServiceSystem>(cm.GetRef("serviceSystem").get(), _stubAdapter.get());
   if (_isLocalHost) {
      _vnicManager =
         Orv::CreateStub<Orv::Host::VirtualNicManager>(cm.GetRef("virtualNicManager").get(), _stubAdapter.get());
      _qarnSystem = Orv::CreateStub<Orv::Host::QarnSystem>(cm.GetRef("qarnSystem").get(), _stubAdapter.get());
   }
}

// Resolves the remote objects behind the getters once the session exists. The service content is
// read again and replaces the copy Login used to find the session manager. Services the host may
// not offer get a null stub instead of an error.
void HostAgentConnection::CreateStubs()
{
   _content = _serviceRoot->RetrieveContent();
   _virtualDiskManager =
      Orv::CreateStub<Orv::VirtualDiskManager>(_content.virtualDiskManager.get(), _stubAdapter.get());
   _fileManager = Orv::CreateStub<Orv::FileManager>(_content.fileManager.get(), _stubAdapter.get());
   _taskManager = Orv::CreateStub<Orv::TaskManager>(_content.taskManager.get(), _stubAdapter.get());
   // This manager is addressed by a fixed identifier over the second adapter, not by a reference
   // from the service content, so it exists only when a protocol version for that namespace was
   // found.
   _oltManager = _oltStubAdapter ? Orv::CreateStub<Olt::OltManager>(
                                      Ref(Olt::OltManager::kTypeName, "ha-olt-manager").get(), _oltStubAdapter.get())
                                 : Kernix::Ref<Olt::OltManager>();
   _propertyCollector = Zulat::Core::CreatePropertyCollectorStub(_content.propertyCollector.get(), _stubAdapter.get());
   Orv::InternalServiceContent internal = _serviceRoot->RetrieveInternalContent();
   _oltService = internal.oltService ? Orv::CreateStub<Orv::OltService>(internal.oltService.get(), _stubAdapter.get())
                                     : Kernix::Ref<Orv::OltService>();
   // The capability is tested before the remote call, so a host whose API version does not bring
   // it is never asked. A host with set 6 has bit 3 clear and skips this block even when it offers
   // the service.
   if ((_capabilities.load() & kOltGetServerVersion) && _oltService) {
      Kernix::Service::Log(TavLogger::HostAgentConnectionLog(), Logger::LEVEL_INFO,
                           "Detected host OLT server version '%1' for host %2", _oltService->GetServerVersion(),
                           GetHostId());
   }
   // Stubs of the inventory's objects (folders, host system and its
   // managers); the local host's extra managers come with them.
   DiscoverInventory();
   _propertyCollectorManager = new PropertyCollectorManager(_stubAdapter.get(), _propertyCollector.get());
   if (_isLocalHost && _content.eventManager) {
      _eventManager = Orv::CreateStub<Orv::Event::EventManager>(_content.eventManager.get(), _stubAdapter.get());
   }
   if (_content.searchIndex)
      _searchIndex = Orv::CreateStub<Orv::SearchIndex>(_content.searchIndex.get(), _stubAdapter.get());
}

// Builds one filter specification and subscribes to it; it needs the inventory stubs and the
// manager from CreateStubs. The object set says where to start and the property set what to report
// for each type, so a newly watched property must be added for the type that owns it.
void HostAgentConnection::RegisterFilters()
{
   auto spec = std::make_shared<Zulat::Core::FilterSpec>();
   Zulat::Core::ObjectSpec hostSpec;
   hostSpec.obj = _hostSystem->GetRef();
   spec->objectSet.push_back(hostSpec);
   Zulat::Core::ObjectSpec ds;
   ds.obj = _datastoreSystem->GetRef();
   // The datastore system is only a starting point: skip keeps it out of the results, and the
   // selection leads from it to the datastores, whose summary is requested below. The VM folder of
   // the local host is treated the same way.
   ds.skip = true;
   ds.selectSet.push_back({"irrelevant", Orv::Host::DatastoreSystem::kTypeName, "datastore", false});
   spec->objectSet.push_back(ds);
   Zulat::Core::PropertySpec hostProps{Orv::HostSystem::kTypeName, false, {"runtime.inMaintenanceMode"}};
   if (_isLocalHost) {
      hostProps.pathSet.push_back("config.virtualNicManagerInfo.netConfig");
      hostProps.pathSet.push_back("summary.config.name");
      Zulat::Core::ObjectSpec vms;
      vms.obj = _rootVmFolder->GetRef();
      vms.skip = true;
      vms.selectSet.push_back({"irrelevant", Orv::Folder::kTypeName, "childEntity", false});
      spec->objectSet.push_back(vms);
   }
   spec->propSet.push_back(hostProps);
   spec->propSet.push_back({Orv::Datastore::kTypeName, false, {"summary"}});
   if (_isLocalHost)
      spec->propSet.push_back({Orv::VirtualMachine::kTypeName, false, {"runtime.powerState"}});
   spec->reportMissingObjectsInResults = true;
   // Kept so that FetchContents can ask for exactly the objects and properties that the filter
   // watches.
   _filterSpec = spec;
   KERNIX_ASSERT(_propertyCollectorManager != nullptr);
   HostConnectionOwner* host = _host;
   // The manager's last calls (its stop) may come after the connection is
   // gone: they keep a counted owner alive until they have run.
   Kernix::Ref<Kernix::Object> keep(dynamic_cast<Kernix::Object*>(host));
   // The callback calls through the raw pointer, while keep only holds the reference count. The
   // cast gives null for an owner that is not a Kernix::Object, and keep then holds nothing.
   _filterId = _propertyCollectorManager->CreateFilter(
      *spec, false,
      [host, keep](const std::string& filterId, const PropertyCollectorManager::ObjectUpdates& updates,
                   Zulat::MethodFault* fault) { host->HostPropertyCallback(filterId, updates, fault); });
   Kernix::Service::Log(TavLogger::PropertyCollectorLog(), Logger::LEVEL_INFO,
                        "Registered filter for host '%1', filterId '%2'", GetHostId(), _filterId);
}

// Reads the filter's contents directly, without waiting for an update. Results are appended to
// out, which is not cleared first, and after an error it may already hold earlier batches. The
// connection check sits inside the try block, so being disconnected is returned as an error and
// not thrown.
TavError HostAgentConnection::FetchContents(Zulat::Core::ObjectContentArray& out)
{
   try {
      CheckConnected();
      KERNIX_ASSERT(_filterSpec != nullptr);
      Zulat::Core::RetrieveResult r = _propertyCollector->RetrieveContents({*_filterSpec}, {});
      // An empty token marks the last batch. Batches of 100, 100 and 30 objects take one initial
      // call and two continuations and leave 230 objects in out.
      for (;;) {
         out.insert(out.end(), r.objects.begin(), r.objects.end());
         if (r.token.empty())
            break;
         r = _propertyCollector->ContinueRetrieveContents(r.token);
      }
      // Tested first because turning the whole result into text is wasted work when this level is
      // not logged.
      if (TavLogger::PropertyCollectorLog()->ShouldLog(Logger::LEVEL_TRIVIA)) {
         Kernix::Service::Log(TavLogger::PropertyCollectorLog(), Logger::LEVEL_TRIVIA,
                              "Host '%1', retrieve contents finished:\n%2", GetName(), Zulat::Core::ToString(out));
      }
      return TavError::NONE;
   } catch (const Kernix::Exception& e) {
      return TavError::New(e);
   }
}

// Probes the agent with a cheap remote call. The caller must hold the connection lock for writing,
// and gets it back in that mode whether the probe succeeds or throws. Other threads may change the
// connection meanwhile, so the service root is taken as a counted copy that survives a reset of
// the member.
void HostAgentConnection::Heartbeat()
{
   Kernix::Service::Log(TavLogger::HostAgentConnectionLog(), Logger::LEVEL_TRIVIA,
                        "Heartbeat handler running for kelpd agent: %1 (connected=%2)", GetHostId(),
                        IsConnected() ? "true" : "false");
   Kernix::Ref<Orv::ServiceRoot> root = GetServiceRoot();
   // The probe may take long; host operations need not wait for it.
   _connectionLock->Unlock();
   try {
      root->CurrentTime();
   } catch (...) {
      // The lock is taken again before the exception leaves, because the caller still expects to
      // own it while it handles the failure.
      _connectionLock->WriteLock();
      throw;
   }
   _connectionLock->WriteLock();
}

void HostAgentConnection::ConnectionStateChanged(bool connected)
{
   PostHostManagerChange(new HostConnectionStateChange(GetHostId(), connected));
}

// Undoes the connection in dependency order: remote calls that need live stubs come first, then
// the filter manager, then the stubs, and the adapter is closed last. The null tests let it run
// after an attempt that failed halfway. _address is kept on purpose, since NextAddress continues
// from it.
void HostAgentConnection::CleanupConnection()
{
   if (_credsContainer->GetCreds()->GetKind() == HostCreds::kLocalTicket && _proxyService)
      UnregisterWithReverseProxy();
   _proxyService.Reset();
   if (_propertyCollectorManager) {
      // The manager is stopped before its reference is dropped and while the property collector
      // and the adapter it was built on still exist.
      _propertyCollectorManager->Stop();
      _propertyCollectorManager.Reset();
      _filterSpec.reset();
      _filterId.clear();
   }
   _oltService.Reset();
   _virtualDiskManager.Reset();
   _fileManager.Reset();
   _taskManager.Reset();
   _userSession = {};
   _datastoreSystem.Reset();
   _serviceSystem.Reset();
   _hostSystem.Reset();
   _oltManager.Reset();
   _oltStubAdapter.Reset();
   _propertyCollector.Reset();
   _serviceRoot.Reset();
   if (_stubAdapter) {
      // A failed close is only logged, so the adapter reference is still dropped below and the
      // next attempt starts without it.
      try {
         if (auto* remote = dynamic_cast<Zulat::Soap::RemoteStubAdapter*>(_stubAdapter.get()))
            remote->Close();
      } catch (const Kernix::Exception& e) {
         Kernix::Service::Log(TavLogger::HostAgentConnectionLog(), Logger::LEVEL_ERROR,
                              "Closing kelpd stub adapter (host=%1) failed: %2", GetHostId(), e.GetMessage());
      }
      _stubAdapter.Reset();
   }
}

// Adds the server's pipe to the host's proxy unless an entry for the namespace exists. Only the
// namespace is compared, so an existing "/tav" entry is left as it is, even if its other fields
// differ. A missing proxy service throws, which makes the local login fail.
void HostAgentConnection::RegisterWithReverseProxy()
{
   Kernix::Service::Log(TavLogger::HostAgentConnectionLog(), Logger::LEVEL_INFO, "Registering with reverse proxy");
   if (!_proxyService)
      throw Kernix::InvalidStateException("No reverse proxy service on host " + GetHostId());
   for (const Orv::NamedPipeServiceSpec& e : _proxyService->GetEndpointList()) {
      if (e.serverNamespace == kReverseProxyEntry.serverNamespace) {
         Kernix::Service::Log(TavLogger::HostAgentConnectionLog(), Logger::LEVEL_INFO,
                              "Found HTTPS reverse proxy endpoint");
         return;
      }
   }
   _proxyService->AddEndpoint(kReverseProxyEntry);
   Kernix::Service::Log(TavLogger::HostAgentConnectionLog(), Logger::LEVEL_INFO,
                        "Registered HTTPS reverse proxy endpoint");
}

// The caller has checked that _proxyService is not null. A failure to remove the entry is logged
// as a warning and not passed on, because the rest of the cleanup must still run.
void HostAgentConnection::UnregisterWithReverseProxy()
{
   Kernix::Service::Log(TavLogger::HostAgentConnectionLog(), Logger::LEVEL_INFO, "Unregistering with reverse proxy");
   try {
      _proxyService->RemoveEndpoint(kReverseProxyEntry);
   } catch (const Kernix::Exception& e) {
      Kernix::Service::Log(TavLogger::HostAgentConnectionLog(), Logger::LEVEL_WARNING,
                           "Cannot remove HTTPS reverse proxy: %1", e.GetMessage());
   }
}

// Common path of the stub getters. The connection check comes first, so a disconnected caller gets
// an exception and does not reach the assertion, which covers a stub this host does not have. The
// returned counted copy stays valid if CleanupConnection resets the member later.
template <class T>
Kernix::Ref<T> HostAgentConnection::Checked(const Kernix::Ref<T>& stub) const
{
   CheckConnected();
   KERNIX_ASSERT(stub != nullptr);
   return stub;
}

Kernix::Ref<Orv::ServiceRoot> HostAgentConnection::GetServiceRoot() const { return Checked(_serviceRoot); }
Kernix::Ref<Orv::OltService> HostAgentConnection::GetOltService() const { return Checked(_oltService); }
Kernix::Ref<Orv::VirtualDiskManager> HostAgentConnection::GetVirtualDiskManager() const
{
   return Checked(_virtualDiskManager);
}
Kernix::Ref<Orv::FileManager> HostAgentConnection::GetFileManager() const { return Checked(_fileManager); }
Kernix::Ref<Orv::TaskManager> HostAgentConnection::GetTaskManager() const { return Checked(_taskManager); }
Kernix::Ref<Orv::Host::DatastoreSystem> HostAgentConnection::GetDatastoreSystem() const
{
   return Checked(_datastoreSystem);
}
Kernix::Ref<Orv::Host::ServiceSystem> HostAgentConnection::GetServiceSystem() const { return Checked(_serviceSystem); }
Kernix::Ref<Orv::HostSystem> HostAgentConnection::GetHostSystem() const { return Checked(_hostSystem); }
Kernix::Ref<Olt::OltManager> HostAgentConnection::GetOltManager() const { return Checked(_oltManager); }
// CreateStubs and DiscoverInventory fill this stub, _qarnSystem and _eventManager only when
// _isLocalHost is set. On a connection to a peer they stay null and these getters run into the
// assertion in Checked.
Kernix::Ref<Orv::Host::VirtualNicManager> HostAgentConnection::GetVnicManager() const { return Checked(_vnicManager); }
Kernix::Ref<Orv::Host::QarnSystem> HostAgentConnection::GetQarnSystem() const { return Checked(_qarnSystem); }
Kernix::Ref<Orv::Event::EventManager> HostAgentConnection::GetEventManager() const { return Checked(_eventManager); }
Kernix::Ref<Orv::SearchIndex> HostAgentConnection::GetSearchIndex() const { return Checked(_searchIndex); }
Kernix::Ref<Orv::Folder> HostAgentConnection::GetRootVmFolder() const { return Checked(_rootVmFolder); }
// Does not go through Checked, because a null adapter is a valid answer here: it tells the caller
// that no protocol version was found for the host.
Kernix::Ref<Zulat::StubAdapter> HostAgentConnection::GetOltStubAdapter() const
{
   CheckConnected();
   return Kernix::Ref<Zulat::StubAdapter>(_oltStubAdapter.get());
}

} // namespace TavServer

// HostAgentConnection: the server's SOAP connection to the management agent
// kelpd of one host, the local host or a peer.
//
// Transport: the local host (local-ticket credentials) over plain HTTP to
// "localhost" port 80 at "/agent/orvService"; a peer (thumbprint
// credentials) through the host's HTTP tunnel "/agentTunnel" on port 80 of
// its address, with TLS and the pinned certificate thumbprint, at "/agent".
// A peer without a pinned thumbprint is refused (never connected
// unchecked); user-name-and-password credentials are refused ("User/Pass
// authentication is disabled.").
//
// Addresses: a dead connection first retries its last good address
// hostConnRetriesForLastAddress times at the reconnect interval, then walks
// all the host's addresses back to back, and waits for the interval only
// after the last one.
//
// Each connection discovers the agent's API version and derives the host's
// capabilities from the table below, logs in, makes the stubs the host
// object uses, registers one property filter (maintenance mode, network
// configuration, host name, datastores and, on the local host, virtual
// machine power states) whose updates go to the owner's
// HostPropertyCallback, and (local host) registers the server's pipe with
// the host's reverse proxy under "/tav", once.
//
// Stub getters throw Kernix::InvalidStateException "No connection (<name>)"
// while disconnected. The owner's host lock is the connection lock: host
// operations hold it shared while they use the stubs.
//
// Also: what the connection to a host's management agent learns about the
// platform before any host is connected: which host capabilities each
// platform API version brings, which network-file-copy protocol version a
// host of a given API version speaks, and the managed type of the host's
// storage-object manager.
//
// The tables are empty while the program loads and are filled once, by
// InitHostCapabilityTable, when the managed-object runtime initialises its
// types (Zulat::InitializeStaticTypes); afterwards they are only read, from
// any thread, without a lock. A connection starts from the empty capability
// set and takes the set of the first slot whose API version its host
// supports.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/orv/Agent.h"
#include "platform/zulat/CorePropertyCollector.h"
#include "server/host/AgentConnection.h"
#include "server/host/HostConnectionOwner.h"
#include "server/host/HostCreds.h"

namespace Zulat {
class ManagedObjectType;
class Version;
} // namespace Zulat

namespace TavServer {

// Capability n is bit n.
using HostCapabilitySet = uint32_t;

struct HostCapabilitySlot {
   const Zulat::Version* apiVersion = nullptr; // one of Orv::officialVersions.all
   HostCapabilitySet capabilities = 0;
};

using HostCapabilityTable = std::array<HostCapabilitySlot, 3>;
// Platform API version -> network-file-copy protocol version.
using NfcVersionMap = std::map<const Zulat::Version*, const Zulat::Version*>;

// Fills the tables below. Registered with the runtime at load; runs once.
void InitHostCapabilityTable();

// Slots in order of preference (most capabilities first).
const HostCapabilityTable& GetHostCapabilityTable();
const NfcVersionMap& GetNfcVersionMap();
// Null until InitHostCapabilityTable has run.
const Zulat::ManagedObjectType* GetVStorageObjectManagerType();

// Bits: 0 "disks-over-64TB", 1 "olt-manager-multihost",
// 2 "olt-manager-deferred-zero-opt", 3 "olt-get-server-version",
// 4 "qarn-native-snapshot".
using HostCapabilities = HostCapabilitySet;
// "(" the names of the set bits in bit order, comma-separated, ")".
std::string HostCapabilitiesToString(HostCapabilities capabilities);

class HostAgentConnection : public AgentConnection {
public:
   HostAgentConnection(HostCredsContainer* credsContainer, RankRWLockableObjectImpl* hostLock,
                       HostConnectionOwner* host);

   std::string GetHostId() const override;
   std::string GetConnectedAddress() const override;
   std::string GetAddress() const override;

   // REQUIRES: the connection lock is held (either mode).
   Kernix::Ref<Orv::ServiceRoot> GetServiceRoot() const;
   Kernix::Ref<Orv::OltService> GetOltService() const;
   Kernix::Ref<Orv::VirtualDiskManager> GetVirtualDiskManager() const;
   Kernix::Ref<Orv::FileManager> GetFileManager() const;
   Kernix::Ref<Orv::TaskManager> GetTaskManager() const;
   Kernix::Ref<Orv::Host::DatastoreSystem> GetDatastoreSystem() const;
   Kernix::Ref<Orv::Host::ServiceSystem> GetServiceSystem() const;
   Kernix::Ref<Orv::HostSystem> GetHostSystem() const;
   Kernix::Ref<Olt::OltManager> GetOltManager() const;
   // Local host only.
   Kernix::Ref<Orv::Host::VirtualNicManager> GetVnicManager() const;
   Kernix::Ref<Orv::Host::QarnSystem> GetQarnSystem() const;
   Kernix::Ref<Orv::Event::EventManager> GetEventManager() const;
   Kernix::Ref<Orv::SearchIndex> GetSearchIndex() const;
   Kernix::Ref<Orv::Folder> GetRootVmFolder() const;
   // The adapter of the network-file-copy namespace (null when none).
   Kernix::Ref<Zulat::StubAdapter> GetOltStubAdapter() const;
   HostCapabilities GetCapabilities() const { return _capabilities.load(); }
   // Everything the host's filter covers, retrieved now (all batches).
   TavError FetchContents(Zulat::Core::ObjectContentArray& out);
   const std::string& GetFilterId() const { return _filterId; }

protected:
   ~HostAgentConnection() override;

   TavError CreateLoginSpec(bool& retryImmediately, Kernix::Ref<Kernix::Http::UserAgent>& userAgent) override;
   void GetTunnelPath(std::string& path) override { path = "/agentTunnel"; }
   void CreateStubAdapter(Kernix::Http::UserAgent* userAgent) override;
   void Login(Kernix::Http::UserAgent* userAgent) override;
   void CreateStubs() override;
   void RegisterFilters() override;
   void CleanupConnection() override;
   void Heartbeat() override;
   int32_t GetHeartbeatIntervalSec() override;
   void ConnectionStateChanged(bool connected) override;
   bool IsHostBeingCleanedUp() override;

private:
   std::string NextAddress(bool& retryImmediately);
   void DiscoverInventory();
   void RegisterWithReverseProxy();
   void UnregisterWithReverseProxy();
   template <class T>
   Kernix::Ref<T> Checked(const Kernix::Ref<T>& stub) const;

   Kernix::Ref<HostCredsContainer> _credsContainer;
   HostConnectionOwner* _host;
   Orv::UserSession _userSession;
   std::atomic<HostCapabilities> _capabilities{0};
   Kernix::Ref<Zulat::Soap::RemoteStubAdapter> _oltStubAdapter;
   Kernix::Ref<Orv::ServiceRoot> _serviceRoot;
   Kernix::Ref<Orv::OltService> _oltService;
   Kernix::Ref<Orv::VirtualDiskManager> _virtualDiskManager;
   Kernix::Ref<Orv::FileManager> _fileManager;
   Kernix::Ref<Orv::TaskManager> _taskManager;
   Kernix::Ref<Orv::Host::DatastoreSystem> _datastoreSystem;
   Kernix::Ref<Orv::HostSystem> _hostSystem;
   Kernix::Ref<Olt::OltManager> _oltManager;
   Kernix::Ref<Orv::Host::ServiceSystem> _serviceSystem;
   Kernix::Ref<Orv::ProxyService> _proxyService;
   Kernix::Ref<Orv::Host::VirtualNicManager> _vnicManager;
   Kernix::Ref<Orv::Host::QarnSystem> _qarnSystem;
   Kernix::Ref<Orv::Event::EventManager> _eventManager;
   Kernix::Ref<Orv::SearchIndex> _searchIndex;
   Kernix::Ref<Orv::Folder> _rootVmFolder;
   std::shared_ptr<Zulat::Core::FilterSpec> _filterSpec;
   std::string _filterId;
   std::string _address;
   Orv::ServiceContent _content;
};

} // namespace TavServer

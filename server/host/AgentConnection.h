// AgentConnection: the common life of every managed-object connection the
// server keeps to a management agent (the host agent kelpd of each host,
// the local data-protection daemon wyd, the in-process data-protection
// manager).
//
// The base owns the connected flag, the stub adapter and the property
// collector references, a periodic heartbeat that finds a dead connection
// and reconnects, throttled failure logging, the events "hostConnected" and
// "hostDisconnect", and the refusal to connect to another host while the
// local host is in maintenance mode (error 59, retriable, "Local host is
// maintenance mode"). What depends on the agent's protocol is a pure
// virtual step the subclass supplies.
//
// A heartbeat pass (HeartbeatHandler, under the connection lock for
// writing): unless the host is being cleaned up, probe the connection
// (Heartbeat); when the probe throws, bump the generation, call the
// heartbeat-failure callback, Disconnect and Connect again; then call the
// connectivity callback with the outcome and schedule the next pass (at once
// when CreateLoginSpec said another address is waiting, else after
// GetHeartbeatIntervalSec). Connect runs only after a failed probe: a probe
// throws while disconnected, which is what connects a new connection at the
// owner's first pass. Connect runs CreateLoginSpec, CreateStubAdapter,
// Login, CreateStubs, RegisterFilters in this order; a failure runs
// CleanupConnection.
//
// Generations: a caller reads GetGeneration before a remote call and, when
// the call fails at the transport level, passes it to CheckConnectionNow,
// which replaces the pending timer by an immediate pass unless a pass has
// already handled that failure. Stop sets the generation to all ones.
//
// Locks: the connection lock (the owner's, shared with it) serialises
// passes, the maintenance-mode disconnect and every step that touches
// stubs; a step may release it around a blocking probe and takes it back
// before returning. The timer lock guards only the pending timer and is
// taken inside the connection lock, never the other way round.
//
// Thread safety: IsConnected, GetGeneration and the getters may be called
// from any thread; the virtual steps run under the connection lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <string>

#include "platform/kernix/Channel.h"
#include "platform/kernix/Http.h"
#include "platform/kernix/Object.h"
#include "platform/kernix/WorkQueue.h"
#include "platform/zulat/CorePropertyCollector.h"
#include "platform/zulat/Stub.h"
#include "server/host/PropertyCollectorManager.h"
#include "shared/RankRWLockableObjectImpl.h"
#include "shared/TavError.h"

namespace TavServer {

class MaintenanceModeStateChange;

class AgentConnection : public virtual Kernix::ObjectImpl {
public:
   using HeartbeatFailureCallback = std::function<void()>;
   using ConnectivityCallback = std::function<void(bool connected, TavError err)>;

   AgentConnection(const AgentConnection&) = delete;
   AgentConnection& operator=(const AgentConnection&) = delete;

   // Throws Kernix::InvalidStateException "No connection (<name>)" unless
   // connected.
   void CheckConnected() const;
   // CheckConnected, then the adapter.
   Kernix::Ref<Zulat::StubAdapter> GetStubAdapter() const;
   // Throws Kernix::InvalidStateException "No PropertyCollectorManager
   // (<name>)" when there is none; does not check the connection.
   Kernix::Ref<PropertyCollectorManager> GetPropertyCollectorManager() const;

   bool IsConnected() const { return _connected.load(); }
   bool IsStopped() const { return _generation.load() == std::numeric_limits<uint64_t>::max(); }
   uint64_t GetGeneration() const { return _generation.load(); }
   const std::string& GetName() const { return _name; }
   RankRWLockableObjectImpl* GetConnectionLock() const { return _connectionLock.get(); }

   // One heartbeat pass (see the header comment). The owner calls it once
   // after construction for the first, synchronous attempt.
   void HeartbeatHandler();
   // Asks for an immediate pass when generation is still current.
   void CheckConnectionNow(uint64_t generation);
   // Ends the connection for good (host removal, or the owner going).
   // Passes touch the owner only under the connection lock and end as soon
   // as they see the connection stopped, so once Stop returns no pass,
   // queued or running, calls the owner again: the owner may go.
   // REQUIRES: the caller holds the connection lock for writing.
   void Stop();
   // The reaction to a maintenance-mode record of "/tavd/HostManager".
   void MaintenanceModeChange(const MaintenanceModeStateChange& change);

   // 1 GetHostId: "hostID" of the events, the host id or "wyd".
   virtual std::string GetHostId() const = 0;
   // 2 The address in use for callers that need a live connection.
   virtual std::string GetConnectedAddress() const = 0;
   // 3 The address in use or last tried; may be empty.
   virtual std::string GetAddress() const = 0;

protected:
   AgentConnection(RankRWLockableObjectImpl* connectionLock, HeartbeatFailureCallback onHeartbeatFailure,
                   ConnectivityCallback onConnectivity, std::string name);
   ~AgentConnection() override;

   // 4 Chooses the address and builds the user agent of the next attempt;
   // sets retryImmediately when another address is waiting. May leave the
   // user agent empty.
   virtual TavError CreateLoginSpec(bool& retryImmediately, Kernix::Ref<Kernix::Http::UserAgent>& userAgent) = 0;
   // 5 The HTTP tunnel path of the agent ("/agentTunnel"), or unchanged.
   virtual void GetTunnelPath(std::string& path) = 0;
   // 6 to 9: may throw Kernix::Exception (the attempt then fails).
   virtual void CreateStubAdapter(Kernix::Http::UserAgent* userAgent) = 0;
   virtual void Login(Kernix::Http::UserAgent* userAgent) = 0;
   virtual void CreateStubs() = 0;
   virtual void RegisterFilters() = 0;
   // 10 Drops what 4 to 9 built; must succeed on a partly built connection.
   virtual void CleanupConnection() = 0;
   // 11 One probe; throws Kernix::Exception on failure (also when not
   // connected).
   virtual void Heartbeat() = 0;
   // 12 Seconds until the next pass.
   virtual int32_t GetHeartbeatIntervalSec() = 0;
   // 13 After every change of the connected flag.
   virtual void ConnectionStateChanged(bool connected) = 0;
   // 14 The owning host is being removed.
   virtual bool IsHostBeingCleanedUp() = 0;

   TavError Connect(bool& retryImmediately);
   void Disconnect();
   TavError CheckConnection(bool& retryImmediately);
   // REQUIRES: _timerLock held.
   void ScheduleHeartbeatHandlerLocked(bool immediate);

   Kernix::Ref<RankRWLockableObjectImpl> _connectionLock;
   int32_t _retriesLeftForLastAddress = -1;
   std::atomic<bool> _connected{false};
   Kernix::Ref<Zulat::StubAdapter> _stubAdapter;
   Kernix::Ref<Zulat::Core::PropertyCollector> _propertyCollector;
   Kernix::Ref<PropertyCollectorManager> _propertyCollectorManager;
   int32_t _heartbeatFailureLogEvery = 1;
   int32_t _connectFailureLogEvery = 1;
   bool _isLocalHost = false;

private:
   std::mutex _timerLock;
   Kernix::Ref<Kernix::System::ScheduledItem> _heartbeatTimer;
   std::atomic<uint64_t> _generation{0};
   int32_t _connectFailures = 0;
   int32_t _heartbeatFailures = 0;
   HeartbeatFailureCallback _onHeartbeatFailure;
   ConnectivityCallback _onConnectivity;
   std::string _name;
   std::atomic<bool> _localHostInMaintenance{false};
   Kernix::Ref<Kernix::Service::ChannelReader> _hostManagerReader;
};

} // namespace TavServer

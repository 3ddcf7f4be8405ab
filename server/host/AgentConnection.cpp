/*
 * Keeps one connection to a host agent alive: it logs in, probes it with heartbeats, reconnects
 * when a probe fails and tells its owner about the outcome. A timer runs HeartbeatHandler, which
 * holds the owner's connection lock for the whole pass, calls CheckConnection and then sets the
 * next timer. The generation counter links the parts: a failed probe raises it, which makes older
 * requests for an early check void, and Stop sets it to its highest value, which later passes take
 * as the sign to end. _timerLock guards the timer alone and is taken after the connection lock
 * when both are needed.
 */
#include "server/host/AgentConnection.h"

#include <limits>

#include "platform/kernix/Logger.h"
#include "platform/kernix/ThreadPool.h"
#include "server/core/HostStateChange.h"
#include "server/core/OpIdUtil.h"
#include "server/core/StatsEvents.h"
#include "server/host/AgentConnectionOptions.h"
#include "shared/TavLogger.h"

namespace TavServer {

using Kernix::Service::Logger;

namespace {

constexpr int32_t kFallbackIntervalSec = 60;

void PostConnectionEvent(const char* id, const std::string& hostId, const std::string& address)
{
   StatsEvent event;
   event.Add("eventID", std::string(id));
   event.Add("hostID", hostId);
   event.Add("hostAddress", address);
   StatsEvents::Post(event);
}

} // namespace

AgentConnection::AgentConnection(RankRWLockableObjectImpl* connectionLock, HeartbeatFailureCallback onHeartbeatFailure,
                                 ConnectivityCallback onConnectivity, std::string name)
   : _connectionLock(connectionLock),
     _onHeartbeatFailure(std::move(onHeartbeatFailure)),
     _onConnectivity(std::move(onConnectivity)),
     _name(std::move(name))
{
   // The reader holds no reference to the connection (the destructor closes
   // it); a record that arrives while the last reference is going is
   // ignored rather than reviving the connection.
   _hostManagerReader = new Kernix::Service::ChannelReader(
      kHostManagerChannel,
      [this](Kernix::Object* message) {
         auto* change = dynamic_cast<MaintenanceModeStateChange*>(message);
         // TryIncRef fails once the last reference is gone, so a connection under destruction is
         // left alone.
         if (!change || !TryIncRef())
            return;
         Kernix::Ref<AgentConnection> self(this);
         // Gives back the reference from TryIncRef. This has to follow the line above, where self
         // takes its own, or the count could drop to zero in between.
         DecRef();
         self->MaintenanceModeChange(*change);
      },
      Kernix::Service::ChannelReader::kSynchronous);
}

AgentConnection::~AgentConnection()
{
   Kernix::Service::Log(TavLogger::AgentConnectionLog(), Logger::LEVEL_INFO, "AgentConnection destroyed (%1)", _name);
   if (_hostManagerReader) {
      // The reader's callback holds a bare pointer to this object, so the reader is closed before
      // the members go away.
      _hostManagerReader->Close();
      _hostManagerReader.Reset();
   }
}

void AgentConnection::CheckConnected() const
{
   if (!_connected.load())
      throw Kernix::InvalidStateException("No connection (" + _name + ")");
}

Kernix::Ref<Zulat::StubAdapter> AgentConnection::GetStubAdapter() const
{
   CheckConnected();
   KERNIX_ASSERT(_stubAdapter != nullptr);
   return _stubAdapter;
}

Kernix::Ref<PropertyCollectorManager> AgentConnection::GetPropertyCollectorManager() const
{
   if (!_propertyCollectorManager)
      throw Kernix::InvalidStateException("No PropertyCollectorManager (" + _name + ")");
   return _propertyCollectorManager;
}

// Does nothing when already connected. Otherwise it runs the steps in a fixed order, each building
// on the one before, and reports both returned errors and Kernix exceptions as a TavError.
TavError AgentConnection::Connect(bool& retryImmediately)
{
   if (_connected.load())
      return TavError::NONE;
   // Only connections to other hosts are held back while the local host is in maintenance mode.
   // The error is marked retriable because that state can end.
   if (!_isLocalHost && _localHostInMaintenance.load()) {
      Kernix::Service::Log(TavLogger::HostAgentConnectionLog(), Logger::LEVEL_ERROR,
                           "Attempting connection to host %1 (%2), while we are in MM.", GetHostId(), GetAddress());
      TavError err = TavError::NewTav(TavErrorCode::RemoteHostForbidden);
      err.SetFlag(TavErrorFlag::Retriable);
      return err.Comment("Local host is maintenance mode");
   }
   TavError err;
   try {
      Kernix::Ref<Kernix::Http::UserAgent> userAgent;
      err = CreateLoginSpec(retryImmediately, userAgent);
      if (err.IsSuccess()) {
         CreateStubAdapter(userAgent.get());
         Login(userAgent.get());
         CreateStubs();
         RegisterFilters();
      }
   } catch (const Kernix::Exception& e) {
      Kernix::Service::Log(TavLogger::AgentConnectionLog(), Logger::LEVEL_ERROR,
                           "Connection failed to agent %1 (%2): %3", _name, GetAddress(), e.GetMessage());
      err = TavError::New(e);
   }
   if (err.IsError()) {
      // A failure can come after some of the steps have succeeded, so what they built is taken
      // down before returning.
      CleanupConnection();
      return err;
   }
   // The flag is set before the notification, so code reacting to it can already call
   // GetStubAdapter, which throws while the flag is false.
   _connected.store(true);
   ConnectionStateChanged(true);
   Kernix::Service::Log(TavLogger::AgentConnectionLog(), Logger::LEVEL_INFO,
                        "Established connection to agent %1 using ip (%2)", _name, GetAddress());
   PostConnectionEvent("hostConnected", GetHostId(), GetAddress());
   _retriesLeftForLastAddress = AgentConnectionOptions::hostConnRetriesForLastAddress;
   return TavError::NONE;
}

void AgentConnection::Disconnect()
{
   // Without a connection there is nothing to tear down, and a repeated call posts no second
   // hostDisconnect event.
   if (!_connected.load())
      return;
   CleanupConnection();
   _connected.store(false);
   ConnectionStateChanged(false);
   PostConnectionEvent("hostDisconnect", GetHostId(), GetAddress());
}

// Probes the agent once and, if that fails, drops the connection and tries a new one in the same
// pass. The error returned is then that of the reconnect, so a failed probe followed by a good
// reconnect counts as success.
TavError AgentConnection::CheckConnection(bool& retryImmediately)
{
   retryImmediately = false;
   TavError err;
   try {
      Heartbeat();
   } catch (const Kernix::Exception& e) {
      err = TavError::New(e);
      err.Comment("Heartbeat failed (%1)", _name);
   }
   // The probe may have let the lock go; a Stop meanwhile ends the pass
   // here, before the owner's callbacks and before the generation could
   // wrap round from its stopped value.
   if (IsStopped())
      return err;
   if (err.IsSuccess()) {
      // Setting the counter to its limit makes the first failure after a good probe log at once.
      // With a limit of 5, that failure counts 6 and logs, the count restarts at 0, and the next
      // message comes with the fifth failure after it. _connectFailures works the same way.
      _heartbeatFailures = _heartbeatFailureLogEvery;
   } else {
      if (++_heartbeatFailures >= _heartbeatFailureLogEvery) {
         Kernix::Service::Log(TavLogger::HostLog(), Logger::LEVEL_INFO,
                              "Heartbeat handler detected dead connection for agent: %1", _name);
         _heartbeatFailures = 0;
      }
      // Callers of CheckConnectionNow that still hold the old number are now ignored, since this
      // pass is already dealing with the failure.
      _generation.fetch_add(1);
      if (_onHeartbeatFailure)
         _onHeartbeatFailure();
      // Connect returns at once while the connected flag is set, so the dead connection has to be
      // dropped first.
      Disconnect();
      err = Connect(retryImmediately);
      if (err.IsError()) {
         Disconnect();
         if (++_connectFailures >= _connectFailureLogEvery) {
            err.Comment("Connection failed for agent %1: ", _name);
            err.PrintMessages();
            _connectFailures = 0;
         }
      } else {
         _connectFailures = _connectFailureLogEvery;
      }
   }
   if (_onConnectivity)
      _onConnectivity(_connected.load(), err);
   return err;
}

void AgentConnection::HeartbeatHandler()
{
   Kernix::System::ScopedWriteLock g(*_connectionLock);
   // A pass queued behind the lock while the owner stopped the connection
   // must not ask the owner anything: it may be gone by now.
   if (IsStopped())
      return;
   if (IsHostBeingCleanedUp()) {
      Kernix::Service::Log(TavLogger::HostLog(), Logger::LEVEL_VERBOSE,
                           "Host is being cleaned up. No connection for agent %1", _name);
      return;
   }
   bool retryImmediately = false;
   CheckConnection(retryImmediately);
   std::lock_guard<std::mutex> t(_timerLock);
   _heartbeatTimer.Reset();
   // Stop marks the connection as stopped before it takes _timerLock. So either this check sees
   // the mark, or Stop finds the new timer and cancels it.
   if (IsStopped())
      return; // stopped meanwhile
   ScheduleHeartbeatHandlerLocked(retryImmediately);
}

// The caller must hold _timerLock, because this replaces _heartbeatTimer. The timer's callback
// owns a reference, so the connection outlives a pending pass.
void AgentConnection::ScheduleHeartbeatHandlerLocked(bool immediate)
{
   int32_t interval = immediate ? 0 : GetHeartbeatIntervalSec();
   if (!immediate && interval <= 0) {
      // A configured interval of zero or less would run passes back to back.
      Kernix::Service::Log(TavLogger::AgentConnectionLog(), Logger::LEVEL_ERROR,
                           "Heartbeat interval of agent %1 is %2 s, not positive; using %3 s", _name, interval,
                           kFallbackIntervalSec);
      interval = kFallbackIntervalSec;
   }
   uint64_t delaySec = static_cast<uint64_t>(interval);
   Kernix::Ref<AgentConnection> self(this);
   // The delay is computed in 64 bits: 60 seconds become 60000000, and anything above 2147 seconds
   // would overflow a 32-bit integer.
   Kernix::System::GetThreadPool()->ScheduleTimer(
      delaySec * 1000000ULL, [self](Kernix::System::ScheduledItem*) { self->HeartbeatHandler(); }, _heartbeatTimer);
}

// Brings the next pass forward for a caller that noticed trouble. The generation is the one the
// caller saw, so a report about a connection that has since failed its probe is dropped.
void AgentConnection::CheckConnectionNow(uint64_t generation)
{
   if (generation != _generation.load())
      return;
   std::lock_guard<std::mutex> t(_timerLock);
   // If the timer can no longer be cancelled, its pass is already due or running, and a second one
   // is not needed.
   if (_heartbeatTimer && _heartbeatTimer->Cancel()) {
      _heartbeatTimer.Reset();
      ScheduleHeartbeatHandlerLocked(true);
   }
}

void AgentConnection::Stop()
{
   // Comes first, so that a pass which is waiting or running sees the stop at its next check and
   // sets no new timer.
   _generation.store(std::numeric_limits<uint64_t>::max());
   Disconnect();
   std::lock_guard<std::mutex> t(_timerLock);
   if (_heartbeatTimer) {
      _heartbeatTimer->Cancel();
      _heartbeatTimer.Reset();
   }
}

void AgentConnection::MaintenanceModeChange(const MaintenanceModeStateChange& change)
{
   if (_isLocalHost)
      return;
   // Only the local host's own change alters the flag, but a change of any host goes on to queue
   // the work below.
   if (change.hostId == kLocalHostId)
      _localHostInMaintenance.store(change.InMaintenanceMode());
   Kernix::Ref<AgentConnection> self(this);
   // The reader delivers synchronously, so the work is queued instead of waiting for the
   // connection lock on the sender's thread. The reference keeps the connection alive until the
   // job has run.
   QueuePreservingOpId([self] {
      // The flag is read when the job runs, so after two quick changes both jobs act on the latest
      // state.
      if (self->_localHostInMaintenance.load()) {
         Kernix::System::ScopedWriteLock g(*self->_connectionLock);
         if (!self->IsStopped())
            self->Disconnect();
      } else {
         // HeartbeatHandler takes the connection lock itself, which is why it is not held in this
         // branch.
         self->HeartbeatHandler();
      }
   });
}

} // namespace TavServer

/*
 * Opens, closes and reopens the data-path listeners as the local host's state changes, and starts
 * and stops the managed-object endpoint beside them. Start publishes one process-wide instance;
 * its channel reader feeds OnHostMessage, which picks a transition, and the transitions work
 * through OpenLocked and StopListenersLocked. Those two, like the _active, _shutDown and
 * _addresses fields, are used under _lock. Functions installed by the host services sit in globals
 * under the separate g_providerLock and are copied out before being called.
 */
#include "server/core/NetworkListeners.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>

#include "platform/kernix/Logger.h"
#include "platform/kernix/Time.h"
#include "server/core/HostStateChange.h"
#include "server/core/ManagedObjectServer.h"
#include "server/core/TavSSL.h"
#include "server/core/TavSrv.h"
#include "shared/TavLogger.h"

namespace TavServer {

namespace {
// Guards the installed functions below, not the listeners' state. OpenLocked takes it while
// holding _lock, so code that holds it must not then take _lock.
std::mutex g_providerLock;
NetworkListeners::AddressProvider g_provider;
NetworkListeners::HostControls g_hostControls;
NetworkListeners::PortRefFunc g_addPortRef;
NetworkListeners::PortRefFunc g_releasePortRef;
std::function<void()> g_groupLockDrain;

// Takes a pointer to member so that one helper serves both stun and unstun. The function is copied
// under the lock and run after its release: std::mutex is not recursive, so a control that called
// one of the setters would otherwise deadlock.
void CallControl(std::function<void()> NetworkListeners::HostControls::*which)
{
   std::function<void()> f;
   {
      std::lock_guard<std::mutex> g(g_providerLock);
      f = g_hostControls.*which;
   }
   if (f)
      f();
}
std::atomic<NetworkListeners*> g_instance{nullptr};

std::string Join(const std::vector<int>& v)
{
   std::string out;
   for (int p : v) {
      if (!out.empty())
         out += ',';
      out += std::to_string(p);
   }
   return out;
}

TavError GetAddresses(std::vector<std::string>& out)
{
   NetworkListeners::AddressProvider provider;
   {
      std::lock_guard<std::mutex> g(g_providerLock);
      provider = g_provider;
   }
   if (provider)
      return provider(out);
   out = {"127.0.0.1"};
   return TavError::NONE;
}
} // namespace

void NetworkListeners::SetAddressProvider(AddressProvider provider)
{
   std::lock_guard<std::mutex> g(g_providerLock);
   g_provider = std::move(provider);
}

void NetworkListeners::SetHostControls(HostControls controls)
{
   std::lock_guard<std::mutex> g(g_providerLock);
   g_hostControls = std::move(controls);
}

void NetworkListeners::SetGroupPortRefs(PortRefFunc add, PortRefFunc release)
{
   std::lock_guard<std::mutex> g(g_providerLock);
   g_addPortRef = std::move(add);
   g_releasePortRef = std::move(release);
}

void NetworkListeners::AddGroupPortRef(bool secure)
{
   PortRefFunc f;
   {
      std::lock_guard<std::mutex> g(g_providerLock);
      f = g_addPortRef;
   }
   if (f)
      f(secure);
}

void NetworkListeners::ReleaseGroupPortRef(bool secure)
{
   PortRefFunc f;
   {
      std::lock_guard<std::mutex> g(g_providerLock);
      f = g_releasePortRef;
   }
   if (f)
      f(secure);
}

void NetworkListeners::SetGroupLockDrain(std::function<void()> drain)
{
   std::lock_guard<std::mutex> g(g_providerLock);
   g_groupLockDrain = std::move(drain);
}

NetworkListeners::NetworkListeners(std::vector<int> plainPorts, std::vector<int> tlsPorts)
   : _lock(new RankLockableObjectImpl(LockRank::NETWORK_LISTENER)),
     _plainPorts(std::move(plainPorts)),
     _tlsPorts(std::move(tlsPorts))
{
   // Delivered on the channel's thread: closing the listeners waits for the
   // client connections, which must not hold up the poster.
   _subscription = Kernix::Ref<Kernix::Service::ChannelReader>(new Kernix::Service::ChannelReader(
      kHostManagerChannel, [this](Kernix::Object* message) { OnHostMessage(message); },
      Kernix::Service::ChannelReader::kAsynchronous));
}

// The reader's callback holds a bare this, so the reader must be closed before the members go
// away. Start gets here through DecRef when its new instance loses the race to be published.
NetworkListeners::~NetworkListeners()
{
   if (_subscription)
      _subscription->Close();
}

// The certificate message is tested first because it applies without a host id check; it drops the
// TLS context and leaves the listeners open. The other messages count only for the local host. A
// connection change whose flag is false is ignored, so losing the agent closes nothing.
void NetworkListeners::OnHostMessage(Kernix::Object* message)
{
   if (dynamic_cast<HostSSLCertChange*>(message)) {
      TavSSL::ResetServerContext();
      return;
   }
   auto* change = dynamic_cast<HostStateChange*>(message);
   if (!change || change->hostId != kLocalHostId)
      return;
   if (dynamic_cast<HostConnectionStateChange*>(change)) {
      if (change->flag)
         HostReconnected();
   } else if (dynamic_cast<MaintenanceModeStateChange*>(change)) {
      if (change->flag) {
         EnterMaintenance();
      } else {
         ExitMaintenance();
      }
   } else if (dynamic_cast<HostNetConfigChange*>(change)) {
      NetworkChanged();
   }
}

NetworkListeners* NetworkListeners::GetInstance() { return g_instance.load(); }

int NetworkListeners::Start(const std::vector<int>& plainPorts, const std::vector<int>& tlsPorts)
{
   auto* created = new NetworkListeners(plainPorts, tlsPorts);
   created->IncRef(); // the process-wide instance is never freed
   NetworkListeners* expected = nullptr;
   // If two threads start at once, one exchange succeeds and the other's object is released. A
   // later caller also gets the first instance with its ports, and its own arguments have no
   // effect.
   if (!g_instance.compare_exchange_strong(expected, created))
      created->DecRef();
   NetworkListeners* self = g_instance.load();
   // A nonzero code leaves the instance published and _active set, so a later network change or
   // reconnection can still open the listeners.
   int code = self->OpenIfInactive();
   if (code != 0)
      return code;
   Kernix::Service::Log(TavLogger::MainLog(), Kernix::Service::Logger::LEVEL_INFO, "Starting SIREX server");
   TavError err = ManagedObjectServer::Start();
   if (err) {
      err.Comment("Failed to start SIREX server");
      err.PrintMessages(TavLogger::MainLog(), Kernix::Service::Logger::LEVEL_ERROR);
      // The start ends here: what it opened (the data-path listeners and
      // their firewall and proxy ports) closes with it.
      self->Close(true);
      return 18;
   }
   return 0;
}

// Returns at once if Start never published an instance. The listeners and the endpoint go down
// before the first drain, so that new requests have lost their way in; the second drain catches
// work that took a group lock only after the first.
void NetworkListeners::Shutdown()
{
   NetworkListeners* self = g_instance.load();
   if (!self)
      return;
   self->Close(true);
   ManagedObjectServer::Stop();
   std::function<void()> drain;
   {
      std::lock_guard<std::mutex> g(g_providerLock);
      drain = g_groupLockDrain;
   }
   Kernix::Service::Log(TavLogger::MainLog(), Kernix::Service::Logger::LEVEL_INFO,
                        "Grabbing and releasing group locks.");
   if (drain)
      drain();
   Kernix::Service::Log(TavLogger::MainLog(), Kernix::Service::Logger::LEVEL_INFO, "Sleeping 500ms.");
   Kernix::System::UncheckedSleep(500000);
   Kernix::Service::Log(TavLogger::MainLog(), Kernix::Service::Logger::LEVEL_INFO,
                        "Grabbing and releasing group locks again.");
   if (drain)
      drain();
}

int NetworkListeners::OpenIfInactive()
{
   Kernix::System::ScopedLock<RankLockableObjectImpl> g(*_lock);
   if (_active)
      return 0;
   return OpenLocked();
}

bool NetworkListeners::IsActive()
{
   Kernix::System::ScopedLock<RankLockableObjectImpl> g(*_lock);
   return _active;
}

// The caller holds _lock. Reads the addresses afresh, hands them to the host controls, then
// creates the listeners. Gives 31 when no address can be had, 18 when creation fails, and 0 on
// success or after a final close.
int NetworkListeners::OpenLocked()
{
   if (_shutDown)
      return 0; // a host message delivered while the server stops
   // Filled again only on success, so after a failed attempt NetworkChanged compares with an empty
   // list and treats even the same addresses as a change.
   _addresses.clear();
   std::vector<std::string> addresses;
   TavError err = GetAddresses(addresses);
   // A failed attempt counts as active too, so that a later close runs and a
   // network change reopens it.
   _active = true;
   if (err) {
      Kernix::Service::Log(TavLogger::MainLog(), Kernix::Service::Logger::LEVEL_ERROR,
                           "Failed to retrieve MDV network settings: %1", err.Summarize());
      return 31;
   }
   if (addresses.empty()) {
      Kernix::Service::Log(TavLogger::MainLog(), Kernix::Service::Logger::LEVEL_ERROR,
                           "No HVK configured for incoming MDV");
      return 31;
   }
   {
      std::function<void(const std::vector<std::string>&)> publish;
      {
         std::lock_guard<std::mutex> g(g_providerLock);
         publish = g_hostControls.setListenAddresses;
      }
      if (publish)
         publish(addresses);
   }
   Kernix::Service::Log(TavLogger::MainLog(), Kernix::Service::Logger::LEVEL_INFO,
                        "Listening for MDV connections on: %1,%2", Join(_plainPorts), Join(_tlsPorts));
   err = TavSrv::Create(addresses, _plainPorts, _tlsPorts);
   // Only once the listeners exist: after a failed creation the proxy would have nothing behind it
   // to forward to.
   if (!err)
      CallControl(&HostControls::unstun);
   if (err) {
      err.Comment("Failed to start MDV listener (ports: %1, %2).", Join(_plainPorts), Join(_tlsPorts));
      err.PrintMessages(TavLogger::MainLog(), Kernix::Service::Logger::LEVEL_ERROR);
      return 18;
   }
   _addresses = addresses;
   return 0;
}

// The caller holds _lock. Leaves _active set, so a caller that does not reopen at once must go
// through DisconnectLocked, which clears it.
void NetworkListeners::StopListenersLocked()
{
   Kernix::Service::Log(TavLogger::MainLog(), Kernix::Service::Logger::LEVEL_INFO,
                        "Shutting down MDV connections and listener.");
   TavSrv::Shutdown();
   Kernix::Service::Log(TavLogger::MainLog(), Kernix::Service::Logger::LEVEL_INFO, "Listeners stopped.");
   CallControl(&HostControls::stun);
}

void NetworkListeners::DisconnectLocked()
{
   Kernix::Service::Log(TavLogger::MainLog(), Kernix::Service::Logger::LEVEL_VERBOSE, "Disconnecting MDV listeners.");
   StopListenersLocked();
   _active = false;
}

void NetworkListeners::EnterMaintenance()
{
   Kernix::Service::Log(TavLogger::MainLog(), Kernix::Service::Logger::LEVEL_INFO, "Local host %1 maintenance mode",
                        "entering");
   Close(false);
}

void NetworkListeners::ExitMaintenance()
{
   Kernix::Service::Log(TavLogger::MainLog(), Kernix::Service::Logger::LEVEL_INFO, "Local host %1 maintenance mode",
                        "exiting");
   // Must come before the opening, so that the new listeners do not start with an identity cached
   // before maintenance.
   TavSSL::ResetServerContext();
   OpenIfInactive();
}

void NetworkListeners::HostReconnected()
{
   // One lock spans the close and the reopening, so no other thread can open or close in between.
   // Unlike NetworkChanged, this opens the listeners even when they were closed.
   Kernix::System::ScopedLock<RankLockableObjectImpl> g(*_lock);
   if (_active)
      DisconnectLocked();
   OpenLocked();
}

void NetworkListeners::NetworkChanged()
{
   std::vector<std::string> fresh;
   // Asked before _lock is taken; on failure the current listeners keep running on their old
   // addresses.
   if (TavError err = GetAddresses(fresh)) {
      Kernix::Service::Log(TavLogger::MainLog(), Kernix::Service::Logger::LEVEL_ERROR,
                           "Failed to retrieve MDV network settings on hvk change: %1", err.Summarize());
      return;
   }
   // Both sides of the comparison are sorted copies, so {b, a} against {a, b} is no change, while
   // _addresses keeps the provider's order. Duplicates count: {a, a} differs from {a}.
   std::sort(fresh.begin(), fresh.end());
   Kernix::System::ScopedLock<RankLockableObjectImpl> g(*_lock);
   std::vector<std::string> old = _addresses;
   std::sort(old.begin(), old.end());
   if (old == fresh) {
      Kernix::Service::Log(
         TavLogger::MainLog(), Kernix::Service::Logger::LEVEL_TRIVIA,
         "Detected HVK configuration change, but there is nothing to require restart of TAV listeners.");
      return;
   }
   auto join = [](const std::vector<std::string>& v) {
      std::string out;
      for (const auto& a : v)
         out += (out.empty() ? "" : ",") + a;
      return out;
   };
   Kernix::Service::Log(TavLogger::MainLog(), Kernix::Service::Logger::LEVEL_INFO,
                        "Detected HVK configuration change, restarting listeners. Old: %1, New: %2", join(old),
                        join(fresh));
   // Closed listeners (maintenance mode) stay closed: opening them here
   // would leave them open behind the inactive flag, and the next close
   // would pass them over.
   if (!_active)
      return;
   StopListenersLocked();
   OpenLocked();
}

Kernix::Ref<Zulat::MoRef> MakeGroupMoRef(const std::string& groupId)
{
   return Kernix::Ref<Zulat::MoRef>(Zulat::MakeMoRef("tav.replica.ReplicationGroup", MoIds::kGroupPrefix + groupId));
}

Kernix::Ref<Zulat::MoRef> MakeVirtualMachineMoRef(const std::string& id)
{
   return Kernix::Ref<Zulat::MoRef>(Zulat::MakeMoRef("tav.replica.VirtualMachine", MoIds::kVirtualMachinePrefix + id));
}

Kernix::Ref<Zulat::MoRef> MakeDiskMoRef(const std::string& id)
{
   return Kernix::Ref<Zulat::MoRef>(Zulat::MakeMoRef("tav.replica.Disk", MoIds::kDiskPrefix + id));
}

std::string NetworkListeners::MakeKeyedObjectId(const char* name, uint64_t key)
{
   // Sixteen hex digits and the terminating zero fill the 17 bytes exactly. Zero padding gives
   // every key the same width: key 255 with name "x" becomes "00000000000000ff/x".
   char buf[17];
   snprintf(buf, sizeof(buf), "%016llx", static_cast<unsigned long long>(key));
   return std::string(buf) + "/" + name;
}

// With final set, _shutDown is raised under the same lock as the close, so an opening that was
// waiting for the lock is refused by OpenLocked.
void NetworkListeners::Close(bool final)
{
   Kernix::Ref<Kernix::Service::ChannelReader> subscription;
   {
      Kernix::System::ScopedLock<RankLockableObjectImpl> g(*_lock);
      if (!_active)
         return;
      DisconnectLocked();
      if (final) {
         _shutDown = true;
         subscription = _subscription;
      }
   }
   // Closing the reader waits for a message being delivered, whose handler
   // takes the listeners' lock: it must not be held here. A handler that
   // runs meanwhile finds the listeners shut down and opens nothing.
   if (subscription)
      subscription->Close();
}

} // namespace TavServer

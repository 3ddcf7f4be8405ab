// Where and when the data-path listener server listens, and the start and
// stop of the managed-object endpoint beside it.
//
// The listen addresses come from the local host's interfaces tagged for
// replication traffic, through the address provider the host services
// install. Until they do, the provider gives the loopback address only.
//
// It follows the local host's state from the messages on
// "/tavd/HostManager" (HostStateChange.h), delivered on the channel's own
// thread: a reconnection of the host agent reopens the listeners, entering
// maintenance mode closes them, leaving it drops the cached TLS identity and
// reopens them, a network change restarts them, SIGHUP drops the TLS cache.
//
// Thread safety: Start and Shutdown are called by the start-up and stop
// paths; OpenIfInactive and Close may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/kernix/Channel.h"
#include "platform/kernix/Object.h"
#include "platform/zulat/MoRef.h"
#include "shared/RankLockableObjectImpl.h"
#include "shared/TavError.h"

namespace TavServer {

// The ids the server's managed objects carry: the singletons by name, the
// others by prefix followed by the object's own id.
namespace MoIds {
inline constexpr const char* kReplicationManager = "TavServer";
inline constexpr const char* kTavManager = "TavManager";
inline constexpr const char* kTransportService = "TavTransportService";
inline constexpr const char* kSessionManager = "TavSessionManager";
inline constexpr const char* kStorageManager = "TavStorageManager";
inline constexpr const char* kServerManager = "TavServerManager";
inline constexpr const char* kGroupPrefix = "Tav.Replica.Group.";
inline constexpr const char* kVirtualMachinePrefix = "Tav.Replica.VirtualMachine.";
inline constexpr const char* kDiskPrefix = "Tav.Replica.Disk.";
inline constexpr const char* kGroupImagePrefix = "Tav.Replica.GroupImage.";
inline constexpr const char* kHostPrefix = "Tav.Replica.Host.";
inline constexpr const char* kDatastorePrefix = "Tav.Replica.Datastore.";
inline constexpr const char* kTaskPrefix = "Tav.Replica.Task.";
} // namespace MoIds

// References to a replication group, a replicated virtual machine or a
// replicated disk by its own id.
Kernix::Ref<Zulat::MoRef> MakeGroupMoRef(const std::string& groupId);
Kernix::Ref<Zulat::MoRef> MakeVirtualMachineMoRef(const std::string& id);
Kernix::Ref<Zulat::MoRef> MakeDiskMoRef(const std::string& id);

class NetworkListeners : public Kernix::ObjectImpl {
public:
   using AddressProvider = std::function<TavError(std::vector<std::string>& addresses)>;
   static void SetAddressProvider(AddressProvider provider);

   // What the listeners tell the host's reverse proxy and firewall control.
   // Installed by the host services; a missing function does nothing.
   struct HostControls {
      // The data-path listen addresses, before the listeners open.
      std::function<void(const std::vector<std::string>&)> setListenAddresses;
      // Withdraws the proxy's listeners, then closes the firewall ports.
      std::function<void()> stun;
      // Republishes the proxy's listeners, then reopens the firewall ports.
      std::function<void()> unstun;
   };
   static void SetHostControls(HostControls controls);
   // A replication group's use of the plain or the TLS (secure) listener,
   // taken for the group's life: the first user of a kind opens its port and
   // publishes its proxy listener, the last withdraws them. Installed by the
   // host services with the controls; until then the groups' calls do
   // nothing.
   using PortRefFunc = std::function<void(bool secure)>;
   static void SetGroupPortRefs(PortRefFunc add, PortRefFunc release);
   static void AddGroupPortRef(bool secure);
   static void ReleaseGroupPortRef(bool secure);
   // Takes and releases every group's lock (installed by the host services,
   // server/host/HostStartupSteps.cpp), so that shutdown returns once
   // in-flight group work is out.
   static void SetGroupLockDrain(std::function<void()> drain);

   // Opens the data-path listeners and starts the managed-object endpoint;
   // returns the process exit code of the step (0, 31 without an address,
   // 18 when a listener or the endpoint cannot start).
   static int Start(const std::vector<int>& plainPorts, const std::vector<int>& tlsPorts);
   // Closes the listeners for good, stops the endpoint, then drains the group
   // locks twice, 500 ms apart. Idempotent.
   static void Shutdown();
   static NetworkListeners* GetInstance();

   // The host services call these on the local host's state changes.
   // Entering maintenance mode closes the listeners; leaving it drops the
   // cached TLS identity and reopens them (only when closed); a reconnection
   // of the host agent always reopens. A change of the tagged addresses
   // restarts open listeners unless only the order changed; while closed it
   // opens nothing.
   void EnterMaintenance();
   void ExitMaintenance();
   void HostReconnected();
   void NetworkChanged();

   // "%016lx/name".
   static std::string MakeKeyedObjectId(const char* name, uint64_t key);

   NetworkListeners(std::vector<int> plainPorts, std::vector<int> tlsPorts);
   ~NetworkListeners() override;

   // Opens the listeners unless they are open; returns an exit code as Start.
   int OpenIfInactive();
   // Closes the listeners when open. While closed (maintenance mode) nothing
   // reopens them but OpenIfInactive.
   void Close(bool final);
   bool IsActive();

private:
   int OpenLocked();
   void DisconnectLocked();
   void StopListenersLocked();
   void OnHostMessage(Kernix::Object* message);

   // Ranked as the listener: held while the listener server opens and shuts
   // down, which takes the server's own locks of the same rank.
   const Kernix::Ref<RankLockableObjectImpl> _lock;
   const std::vector<int> _plainPorts;
   const std::vector<int> _tlsPorts;
   bool _active = false;
   bool _shutDown = false; // closed for good: nothing opens them again
   std::vector<std::string> _addresses;
   Kernix::Ref<Kernix::Service::ChannelReader> _subscription;
};

} // namespace TavServer

// The messages by which the host services tell the rest of tavd about a
// host's state, posted on kHostManagerChannel ("/tavd/HostManager"), and
// about virtual machines' power states, posted on kVmEventChannel
// ("/tavd/VmEvent").
//
// Each host message carries the id of the host it is about ("local-host"
// for this host) and one flag whose meaning depends on the class. Readers
// tell the messages apart by class and ignore the others; a message is
// immutable once posted, so readers need no lock. Publishing does not wait
// for readers; the poster may hold its own locks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/kernix/Object.h"
#include "platform/orv/Agent.h"
#include "server/core/HostSSLCertChange.h"

namespace TavServer {

inline constexpr const char* kLocalHostId = "local-host";

class HostStateChange : public Kernix::ObjectImpl {
public:
   HostStateChange(std::string host, bool value)
      : hostId(std::move(host)),
        flag(value)
   {}

   const std::string hostId;
   const bool flag;
};

// flag: the host agent is connected.
class HostConnectionStateChange : public HostStateChange {
public:
   using HostStateChange::HostStateChange;
   bool IsConnected() const { return flag; }
};

// flag: the host is entering maintenance mode (false: leaving it).
class MaintenanceModeStateChange : public HostStateChange {
public:
   using HostStateChange::HostStateChange;
   bool InMaintenanceMode() const { return flag; }
};

// The host's network configuration changed (flag unused); netConfig is the
// new configuration of its virtual network interfaces when known.
class HostNetConfigChange : public HostStateChange {
public:
   using NetConfigArray = std::vector<Orv::Host::VirtualNicManager::NetConfig>;
   using HostStateChange::HostStateChange;
   HostNetConfigChange(std::string host, std::shared_ptr<const NetConfigArray> config)
      : HostStateChange(std::move(host), false),
        netConfig(std::move(config))
   {}
   const std::shared_ptr<const NetConfigArray> netConfig;
};

inline constexpr const char* kVmEventChannel = "/tavd/VmEvent";

// A virtual machine of the local host changed its power state. vmId is the
// machine's managed-object id on the host agent; powerState the platform's
// power state (0 powered off, 1 powered on, 2 suspended).
class VmPowerStateChange : public Kernix::ObjectImpl {
public:
   VmPowerStateChange(std::string vm, int32_t state)
      : vmId(std::move(vm)),
        powerState(state)
   {}
   const std::string vmId;
   const int32_t powerState;
};

// Publishes the record on kHostManagerChannel.
void PostHostManagerChange(HostStateChange* change);
// Publishes the record on kVmEventChannel.
void PostVmEvent(VmPowerStateChange* change);

} // namespace TavServer

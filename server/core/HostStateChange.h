// The messages by which the host services tell the rest of tavd about a
// host's state, posted on kHostManagerChannel ("/tavd/HostManager").
//
// Each carries the id of the host it is about ("local-host" for this host)
// and one flag whose meaning depends on the class. Readers tell the messages
// apart by class; a message is immutable once posted.
#pragma once

#include <string>
#include <utility>

#include "platform/kernix/Object.h"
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
};

// flag: the host is entering maintenance mode (false: leaving it).
class MaintenanceModeStateChange : public HostStateChange {
public:
   using HostStateChange::HostStateChange;
};

// The host's network configuration changed (flag unused).
class HostNetConfigChange : public HostStateChange {
public:
   using HostStateChange::HostStateChange;
};

} // namespace TavServer

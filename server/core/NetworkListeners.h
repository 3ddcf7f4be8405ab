// Where and when the data-path listener server listens, and the start and
// stop of the managed-object endpoint beside it.
//
// The listen addresses come from the local host's interfaces tagged for
// replication traffic, through the address provider the host services
// install. Until they do, the provider gives the loopback address only.
//
// Thread safety: Start and Shutdown are called by the start-up and stop
// paths; OpenIfInactive and Close may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/kernix/Object.h"
#include "shared/RankLockableObjectImpl.h"
#include "shared/TavError.h"

namespace TavServer {

class NetworkListeners : public Kernix::ObjectImpl {
 public:
  using AddressProvider = std::function<TavError(std::vector<std::string>& addresses)>;
  static void SetAddressProvider(AddressProvider provider);

  // Opens the data-path listeners and starts the managed-object endpoint;
  // returns the process exit code of the step (0, 31 without an address,
  // 18 when a listener or the endpoint cannot start).
  static int Start(const std::vector<int>& plainPorts, const std::vector<int>& tlsPorts);
  // Closes the listeners for good and stops the endpoint. Idempotent.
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

  // Opens the listeners unless they are open; returns an exit code as Start.
  int OpenIfInactive();
  // Closes the listeners when open. While closed (maintenance mode) nothing
  // reopens them but OpenIfInactive.
  void Close(bool final);
  bool IsActive();

 private:
  int OpenLocked();
  void DisconnectLocked();

  // Ranked as the listener: held while the listener server opens and shuts
  // down, which takes the server's own locks of the same rank.
  const Kernix::Ref<RankLockableObjectImpl> _lock;
  const std::vector<int> _plainPorts;
  const std::vector<int> _tlsPorts;
  bool _active = false;
  std::vector<std::string> _addresses;
};

}  // namespace TavServer

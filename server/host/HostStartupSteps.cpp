// The host services' part of start-up and shutdown: the connection to the
// local host, the listeners' addresses, and the group-lock drain.

#include "platform/kernix/Logger.h"
#include "server/core/HostStateChange.h"
#include "server/core/LocalHostConnection.h"
#include "server/core/NetworkListeners.h"
#include "server/core/StartupSequence.h"
#include "server/host/HostImpl.h"
#include "server/storage/GroupState.h"
#include "shared/TavLogger.h"

namespace TavServer {
namespace {

using Kernix::Service::Logger;

Kernix::Ref<HostImpl> FindLocalHost()
{
   Kernix::Ref<Zulat::ManagedObject> object = LookupServerObject(std::string("Tav.Replica.Host.") + kLocalHostId);
   return Kernix::Ref<HostImpl>(dynamic_cast<HostImpl*>(object.get()));
}

// The data path listens on the local host's interfaces tagged for
// replication traffic. While no host agent answers (a host folder without
// one), the listeners keep to the loopback address.
TavError LocalMdvAddresses(std::vector<std::string>& out)
{
   Kernix::Ref<HostImpl> host = FindLocalHost();
   if (!host || !host->IsAccessible()) {
      Kernix::Service::Log(TavLogger::HostLog(), Logger::LEVEL_WARNING,
                           "No connection to the local host agent: listening on 127.0.0.1");
      out = {"127.0.0.1"};
      return TavError::NONE;
   }
   return host->GetMdvIpAddresses(out);
}

const struct HostHooks {
   HostHooks()
   {
      // Shutdown returns only once every group's work inside the group lock
      // is out.
      NetworkListeners::SetGroupLockDrain(&ObjectRegistry<GroupState>::GrabAndReleaseAll);
      NetworkListeners::SetAddressProvider(&LocalMdvAddresses);
   }
} sHostHooks;

// The storage manager makes the local host and installs the probe of the
// wait for it; a server without one makes the local host here.
Kernix::Ref<HostImpl> gLocalHost;

const StartupStepRegistration sLocalHost(
   StartupStep::LocalHost,
   [](StartupContext&) {
      if (LocalHostConnection::HasProbe())
         return StepOutcome::Continue();
      HostCredsSpec spec;
      spec.hostId = kLocalHostId;
      spec.addresses = "localhost";
      spec.isLocalHost = true;
      gLocalHost = Kernix::Ref<HostImpl>(new HostImpl(spec));
      RegisterServerObject(gLocalHost.get());
      gLocalHost->Init();
      Kernix::Service::Log(TavLogger::HostLog(), Logger::LEVEL_INFO, "Local host %1 (accessible=%2)", kLocalHostId,
                           gLocalHost->IsAccessible());
      LocalHostConnection::SetProbe([] { return static_cast<bool>(FindLocalHost()); });
      return StepOutcome::Continue();
   },
   -10);

// The local host made here is removed with the storage manager's hosts.
const StopStepRegistration sLocalHostStop(StopStep::StorageManager, [] {
   if (gLocalHost)
      gLocalHost->OnHostRemoved();
});

} // namespace
} // namespace TavServer

// The firewall and reverse-proxy controls' rows of the start-up and shutdown
// sequences, and what the data-path listeners and the groups tell them.

#include "server/core/NetworkListeners.h"
#include "server/core/StartupSequence.h"
#include "server/host/FirewallCtrl.h"
#include "server/host/ProxyCtrl.h"

namespace {

using namespace TavServer;

const StartupStepRegistration sFirewallAndProxy(StartupStep::FirewallAndProxy, [](StartupContext& ctx) {
   FirewallCtrl::Init(ctx.settings.plainPorts, ctx.settings.tlsPorts);
   ProxyCtrl::Init(ctx.settings.plainPorts, ctx.settings.tlsPorts);

   NetworkListeners::HostControls controls;
   controls.setListenAddresses = [](const std::vector<std::string>& addresses) {
      ProxyCtrl::Get()->SetAddresses(addresses);
   };
   // The proxy stops relaying before the firewall closes, and the firewall
   // opens after the proxy listens, so no client meets an open port that
   // nothing serves.
   controls.stun = [] {
      ProxyCtrl::Get()->Stun();
      FirewallCtrl::Get()->Stun();
   };
   controls.unstun = [] {
      ProxyCtrl::Get()->Unstun();
      FirewallCtrl::Get()->Unstun();
   };
   NetworkListeners::SetHostControls(std::move(controls));
   NetworkListeners::SetGroupPortRefs(
      [](bool secure) {
         FirewallCtrl::Get()->AddPortRef(secure);
         ProxyCtrl::Get()->AddPortRef(secure);
      },
      [](bool secure) {
         FirewallCtrl::Get()->ReleasePortRef(secure);
         ProxyCtrl::Get()->ReleasePortRef(secure);
      });
   return StepOutcome::Continue();
});

// After the replica disks are cleaned up, before the kernel event listener.
const MainShutdownStepRegistration sFirewallShutdown(
   MainShutdownStep::StorageInfrastructure, [] { FirewallCtrl::Shutdown(); }, 40);

} // namespace

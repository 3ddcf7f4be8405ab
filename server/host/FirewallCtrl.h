// FirewallCtrl: opens the data-path ports in the host firewall only while
// they are needed.
//
// A port is open while at least one replication group uses its kind of
// connection (plain or TLS, selected by `secure`) and the controller is not
// stunned. Each open port is one rule ("tavd-mdv" plain, "tavd-mdvs" TLS) in
// the dynamic ruleset "dynamicruleset" of the firewall instance "kexfw",
// reached through the kernel's system-information calls; the ruleset is made
// (or enabled) with the first rule and removed with the last.
//
// State machine:
//  - Stunned (after Init and every Stun): both ports closed; references are
//    counted but change nothing in the firewall.
//  - Running (after Unstun): a port is open exactly while its count is above
//    zero.
//
// A firewall call that fails inside AddPortRef, ReleasePortRef, Stun or
// Unstun is logged as an error on the "Firewall" channel and that port is
// brought to the state it should have again at the next of these calls, so a
// port is not left closed while needed or open after its last user. The
// count changes whatever the firewall answered. A release of a kind whose
// count is zero is refused (logged) and changes nothing.
//
// Lifetime: one process-wide controller, set once by Init and never
// released; the start-up creates it after the database engine, the data-path
// listeners stun and unstun it, and the process's shutdown stuns it.
//
// Thread safety: every method may be called from any thread. All but Get and
// Init take the controller's lock and hold it across the kernel calls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/kernix/Object.h"
#include "shared/RankLockableObjectImpl.h"
#include "shared/TavError.h"

namespace TavServer {

class FirewallCtrl : public Kernix::ObjectImpl {
public:
   static constexpr const char* kFirewallInstance = "kexfw";
   static constexpr const char* kDynamicRuleset = "dynamicruleset";
   static constexpr const char* kPlainRule = "tavd-mdv";
   static constexpr const char* kSecureRule = "tavd-mdvs";

   // Makes the process-wide controller from the first port of each list
   // (a list of more than one port logs that only the first is opened),
   // keeps an existing controller instead of the new one, and stuns the one
   // kept, which closes both ports (an earlier run of the server may have
   // left them open).
   static void Init(const std::vector<int32_t>& plainPorts, const std::vector<int32_t>& securePorts);
   // The process-wide controller, or null before Init.
   static FirewallCtrl* Get();
   // Stuns the process-wide controller when there is one and it runs.
   static void Shutdown();

   // A controller of its own, for the process-wide one and for tests;
   // starts as neither stunned nor holding references.
   FirewallCtrl(int32_t plainPort, int32_t securePort);
   FirewallCtrl(const FirewallCtrl&) = delete;
   FirewallCtrl& operator=(const FirewallCtrl&) = delete;

   // The first reference of a kind opens its port unless stunned.
   void AddPortRef(bool secure);
   // Dropping the last reference of a kind closes its port unless stunned.
   // REQUIRES: the caller took the reference it drops.
   void ReleasePortRef(bool secure);
   // Closes both ports, whatever the counts, and sets stunned.
   void Stun();
   // Opens each port that has references and clears stunned.
   void Unstun();
   bool IsStunned();

   // Internal; called with the lock held. Each returns the firewall's
   // failure with the comments of the step that failed; "already exists"
   // while opening and "not found" while closing are absorbed.
   TavError OpenPort(const char* ruleName, int32_t port);
   TavError ClosePort(const char* ruleName, int32_t port);

private:
   ~FirewallCtrl() override = default;

   // Opens or closes the kind's port; a failure is logged and the kind is
   // marked to be brought right at the next call.
   void ApplyLocked(bool secure, bool open);
   // Brings each kind marked after a failure to the state it should have.
   void RepairLocked();
   bool WantsOpenLocked(bool secure) const;

   const Kernix::Ref<RankLockableObjectImpl> _lock;
   bool _stunned = false;
   const int32_t _plainPort;
   const int32_t _securePort;
   uint32_t _secureRefs = 0;
   uint32_t _plainRefs = 0;
   // Per kind (0 plain, 1 secure): the last firewall call for it failed.
   bool _outOfStep[2] = {false, false};
};

} // namespace TavServer

// ProxyCtrl: keeps the host reverse proxy's configuration of the data-path
// listeners in step with the server.
//
// With the tunnelled data path (datapathTunnelEnabled), replication clients
// reach the host's reverse proxy kproxyd on the data-path ports, and the
// proxy relays each connection through an HTTP CONNECT tunnel into the
// server's tunnel socket. The controller publishes one JSON document
// ("tavd-endpoints.json") to the proxy's configuration service (plain HTTP,
// localhost port 549): one listener per connection kind in use (plain, TLS)
// on every listen address, and one cluster pointing at the tunnel socket. A
// PUT stores it; when no listener is needed a DELETE removes it. With the
// tunnel off the controller never talks to the proxy.
//
// State machine:
//  - Stunned (after Init and every Stun): the proxy holds no document.
//  - Running (after Unstun): the proxy holds a document with exactly the
//    kinds that have references, or none when no kind has.
// Every change of the references (first or last of a kind), the addresses or
// the stun state publishes the state of that moment (CommitCurrentStateLocked).
//
// Failures: no proxy failure reaches a caller. A failed request is logged
// and the commit is tried again after proxyConfigCommitRetryDelaySec
// seconds (at least one), until one succeeds or a later change replaces the
// pending retry. No listener is published while the address list is empty
// (the document is withdrawn instead). A release of a kind whose count is
// zero is refused (logged) and changes nothing.
//
// Lifetime: one process-wide controller, set once by Init and never
// released; the start-up creates it after the firewall control, the
// data-path listeners give it their addresses and stun and unstun it.
//
// Thread safety: every method may be called from any thread. The lock
// guards the state only: the requests go out from one publisher on the
// platform thread pool, without it, each sending the state of the moment it
// starts and starting again when the state changed meanwhile, so a caller is
// never held up by another's request and no outdated document is sent last.
// A caller that changed what is published waits, without the lock, at most
// proxyConfigUpdateMaxWaitSec seconds for the publication to settle (sent,
// or failed with its retry armed); past that the publication goes on in the
// background. A PUT and a DELETE each wait at most 5 seconds for the proxy.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernix/Object.h"
#include "platform/kernix/WorkQueue.h"
#include "shared/RankLockableObjectImpl.h"

namespace TavServer {

class ProxyCtrl : public Kernix::ObjectImpl {
public:
   static constexpr const char* kProxyHost = "localhost";
   static constexpr int kProxyPort = 549;
   static constexpr const char* kConfigName = "tavd-endpoints.json";
   static constexpr const char* kConfigPathFormat = "/kproxyd/config/json/%1";

   // Makes the process-wide controller from the first port of each list,
   // keeps an existing controller instead of the new one, and stuns the one
   // kept (which deletes a document an earlier run may have left).
   static void Init(const std::vector<int32_t>& plainPorts, const std::vector<int32_t>& securePorts);
   // The process-wide controller, or null before Init.
   static ProxyCtrl* Get();

   // A controller of its own, for the process-wide one and for tests;
   // starts neither stunned nor holding references or addresses.
   ProxyCtrl(int32_t plainPort, int32_t securePort);
   ProxyCtrl(const ProxyCtrl&) = delete;
   ProxyCtrl& operator=(const ProxyCtrl&) = delete;

   // The first reference of a kind publishes it unless stunned.
   void AddPortRef(bool secure);
   // Dropping the last reference of a kind withdraws it unless stunned.
   // REQUIRES: the caller took the reference it drops.
   void ReleasePortRef(bool secure);
   // Replaces the addresses the proxy listens on; publishes unless stunned.
   void SetAddresses(const std::vector<std::string>& addresses);
   void Stun();
   void Unstun();

   // Asks for the current state to be published: PUT of the document, or
   // DELETE when no listener is to be published, by the publisher (started
   // when none runs); a failure schedules a retry. Returns the publication's
   // number for WaitSettled, 0 when nothing is published (tunnel off).
   // REQUIRES: the lock is held.
   uint64_t CommitCurrentStateLocked();
   // The document text (pretty JSON, four-space indentation) for the kinds
   // in use on the addresses. REQUIRES: addresses is not empty.
   static std::string BuildConfig(bool plainInUse, int32_t plainPort, bool tlsInUse, int32_t tlsPort,
                                  const std::vector<std::string>& addresses);
   // The retry timer's callback: commits when fired is still the pending
   // retry.
   void OnRetryTimer(Kernix::System::ScheduledItem* fired);

private:
   ~ProxyCtrl() override = default;

   // True when the proxy now holds what was asked. Called without the lock.
   static bool SendPut(const std::string& document);
   static bool SendDelete();
   // The document for the current state, "" when none is to be published.
   // REQUIRES: the lock is held.
   std::string DocumentLocked() const;
   // The publisher's loop, on the thread pool.
   void Publish();
   // Waits, at most proxyConfigUpdateMaxWaitSec, until publication
   // `publication` settled. REQUIRES: the lock is not held.
   void WaitSettled(uint64_t publication);
   void SettleUpTo(uint64_t publication);
   // Stun and Unstun after their first log line.
   void SetStunned(bool stunned);
   void ScheduleRetryLocked();

   const Kernix::Ref<RankLockableObjectImpl> _lock;
   bool _stunned = false;
   uint32_t _secureRefs = 0;
   uint32_t _plainRefs = 0;
   const int32_t _plainPort;
   const int32_t _securePort;
   std::vector<std::string> _addresses;
   Kernix::Ref<Kernix::System::ScheduledItem> _pendingRetry;
   // The number of the latest publication asked for, and whether the
   // publisher runs (under the lock).
   uint64_t _wanted = 0;
   bool _publishing = false;
   // The highest publication number that settled.
   std::mutex _settledMutex;
   std::condition_variable _settledChanged;
   uint64_t _settled = 0;
};

} // namespace TavServer

// WydConnection: the server's connection "wyd-over-uds" to the host's
// data-protection daemon wyd, over the unix-domain socket
// "/var/run/korvan/proxy-wyd" of the host's local HTTP proxy, service path
// "/wyd". The source side reaches the daemon only through it: its
// protection-service stub, the task monitoring and cancelling below, and
// WydErrorFromFault.
//
// Tasks: MonitorTask registers a daemon task (Orv::Task) with a progress
// and a completion callback; one poller thread "wyd-task-poller" per
// connected connection polls every registered task each
// wydTaskPollIntervalSec seconds, calls progress callbacks on its own thread
// (0 while the daemon reports no progress), and posts each completion once,
// to the thread pool, when the task reaches success or error (task info, no
// fault) or disappears (no task info, a Zulat::Fault::ManagedObjectNotFound).
// Both callbacks run with the operation and group ids the log context held
// at registration. Tasks survive disconnections: a task registered or ended
// while the connection is down is polled after the next connection.
//
// A daemon that dropped the session refuses a poll as not authenticated;
// the next heartbeat then fails ("WYD session is not logged in!") and the
// reconnection logs in again.
//
// Thread safety: every public member may be called from any thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "platform/orv/Agent.h"
#include "platform/uq/Wyd.h"
#include "platform/zulat/MethodFault.h"
#include "platform/zulat/MoRef.h"
#include "server/host/AgentConnection.h"
#include "server/host/HostConnectionOwner.h"
#include "shared/Semaphore.h"

namespace TavServer {

class WydConnection : public AgentConnection {
public:
   using ProgressCallback = std::function<void(int32_t percent)>;
   // (task info or null, fault or null)
   using CompletionCallback = std::function<void(Orv::TaskInfo* info, Zulat::MethodFault* fault)>;

   WydConnection(RankRWLockableObjectImpl* wydLock, HostConnectionOwner* host);

   std::string GetHostId() const override { return "wyd"; }
   std::string GetConnectedAddress() const override;
   std::string GetAddress() const override;

   // Registers the task; a task id already registered keeps its first
   // callbacks.
   void MonitorTask(const Zulat::MoRef& task, ProgressCallback progress, CompletionCallback completion);
   // Asks the daemon to cancel the task: 100 (retriable) while disconnected,
   // 106 for an unknown task, 154 when it cannot be cancelled now.
   TavError CancelTask(const Zulat::MoRef& task);
   // The protection service (null while disconnected). REQUIRES: the
   // connection lock is held (either mode).
   Kernix::Ref<Uq::ProtectionService> GetProtectionService() const { return _protectionService; }

   // The body of the poller thread.
   void WydTaskPollerThread();

protected:
   ~WydConnection() override;

   TavError CreateLoginSpec(bool& retryImmediately, Kernix::Ref<Kernix::Http::UserAgent>& userAgent) override;
   void GetTunnelPath(std::string&) override {}
   void CreateStubAdapter(Kernix::Http::UserAgent* userAgent) override;
   void Login(Kernix::Http::UserAgent* userAgent) override;
   void CreateStubs() override;
   void RegisterFilters() override;
   void CleanupConnection() override;
   void Heartbeat() override;
   int32_t GetHeartbeatIntervalSec() override;
   void ConnectionStateChanged(bool) override {}
   bool IsHostBeingCleanedUp() override;

private:
   struct TaskEntry {
      Kernix::Ref<Orv::Task> stub;
      ProgressCallback progress;
      CompletionCallback completion;
   };

   HostConnectionOwner* _host;
   Kernix::Ref<Uq::Wyd::ServiceRoot> _serviceRoot;
   Kernix::Ref<Zulat::Core::PropertyCollector> _wydPropertyCollector;
   Kernix::Ref<Uq::ProtectionService> _protectionService;
   std::atomic<bool> _needsLogin{false};
   std::mutex _taskLock;
   std::condition_variable _taskCondition;
   bool _stopPoller = false;
   Kernix::Ref<Semaphore> _pollerToken;
   std::map<std::string, TaskEntry> _tasks;
};

// The daemon's fault as a TavError (absent: "Unknown WYD error"); a
// transport fault carrying "tav.error.detailed" gives the error serialised
// there.
TavError WydErrorFromFault(const Zulat::MethodFault* fault);

} // namespace TavServer

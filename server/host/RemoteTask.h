// RemoteTask: follows one task of a host agent (a file or copy operation the
// server asked the agent to run) until it ends, and hands its result or fault
// to the one waiting server thread.
//
// It follows the task through a property filter ("info.state", "info.result",
// "info.error" and, with a progress callback, "info.progress") on the agent
// connection's property-collector manager, watches the connection's host on
// "/tavd/HostManager" (follow host) and the storage map's view of the
// datastores the task needs, and ends the wait on one deadline: now plus
// taskNoProgressTimeoutSec, renewed by every progress change; pulled in to
// the first disconnection seen plus taskNoHostTimeoutSec while the host
// stays disconnected, and to the first time a needed datastore was seen
// unreachable plus taskNoDsTimeoutSec while it stays so. Every pass starts
// again from the progress deadline, so a host or datastore that comes back
// lifts its pull.
//
// With follow host set, a disconnection drops the filter (without destroying
// it on the agent); after the reconnection the wait checks that the
// reference still names the same run of the task and makes a new filter. A
// progress callback answering false cancels a cancelable task; the wait goes
// on until the task's final state either way.
//
// Outcome (WaitForResult): the result (possibly none); or, thrown, the
// not-found fault of a task that vanished, a new not-found fault naming the
// task when it left the collector's view, the task's fault, or the time-out
// fault "Task <key> timed out after <n> sec (connectivity=<bool>)". A
// non-positive time-out option ends the wait with a fault at once.
//
// Threads: the task lock (this object) guards every member after
// construction; filter callbacks (delivery loop), channel messages and the
// waiter each take it. Callbacks hold a reference to the task.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/kernix/Channel.h"
#include "platform/orv/Agent.h"
#include "platform/zulat/Remote.h"
#include "server/host/PropertyCollectorManager.h"
#include "shared/RankWaitableObjectImpl.h"
#include "shared/TavError.h"

namespace TavServer {

class AgentConnection;
class HostImpl;

class RemoteTask : public RankWaitableObjectImpl {
public:
   struct DatastoreDependency {
      Kernix::Ref<HostImpl> host;
      std::vector<std::string> datastores;
   };
   using ProgressCallback = std::function<bool(int percent)>;
   using Result = std::optional<Zulat::SoapNode>;

   // REQUIRES: dependencies is not empty; task, info and connection are set.
   RemoteTask(Kernix::Ref<Zulat::MoRef> task, Kernix::Ref<Orv::TaskInfo> info,
              std::vector<DatastoreDependency> dependencies, Kernix::Ref<AgentConnection> connection, bool followHost,
              ProgressCallback progress);

   void StartMonitoring();
   // Blocks until the task ends; see the header comment.
   void WaitForResult(Result& out);
   // The host's wait (registered with the host, faults turned into errors).
   TavError WaitForCompletion();
   // Wakes the waiter so that it re-checks the datastores at once.
   void Signal();

   const std::string& Key() const { return _taskKey; }
   uint64_t Generation() const { return _generation; }
   HostImpl* Host() const { return _host.get(); }

   // The calls of the filter and the channel (public for the tests' sake).
   void OnFilterCallback(const std::string& filterId, const PropertyCollectorManager::ObjectUpdates& updates,
                         Zulat::MethodFault* fault);
   void OnHostManagerMessage(Kernix::Object* message);

protected:
   ~RemoteTask() override;

private:
   struct FilterHolder {
      std::string id;
      Kernix::Ref<PropertyCollectorManager> manager;
      ~FilterHolder();
   };

   void CreateChannelReaderLocked();
   void CreateFilterLocked();
   void ResetProgressDeadline();
   void CheckHostLocked(uint64_t now, uint64_t& deadline);
   void VerifyTaskLocked();
   void HandleFilterUpdate(const Zulat::Core::ObjectUpdate* update, Zulat::MethodFault* fault);
   bool ApplyChangesLocked(const std::vector<Zulat::Core::PropertyChange>& changes);
   void CompleteLocked();
   void CloseReaderLocked();
   void Fail(const std::string& why);

   const Kernix::Ref<AgentConnection> _connection;
   uint64_t _disconnectedSince = 0;
   bool _disconnected = false;
   const bool _followHost;
   Kernix::Ref<Kernix::Service::ChannelReader> _reader;
   const Kernix::Ref<Zulat::MoRef> _task;
   const Kernix::Ref<Orv::TaskInfo> _initialInfo;
   const std::string _taskKey;
   const std::vector<DatastoreDependency> _dependencies;
   const Kernix::Ref<HostImpl> _host;
   const uint64_t _generation;
   const ProgressCallback _progress;
   Kernix::Ref<Zulat::MethodFault> _error;
   Result _result;
   bool _leaving = false;
   Kernix::Ref<Zulat::MethodFault> _disappeared;
   bool _completed = false;
   std::unique_ptr<FilterHolder> _filter;
   uint64_t _noProgressDeadline = 0;
   int32_t _lastProgress = 0;
};

} // namespace TavServer

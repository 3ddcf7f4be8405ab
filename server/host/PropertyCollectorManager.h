// PropertyCollectorManager: the property filters one agent connection keeps
// on its agent's property collector, and the delivery of their updates.
//
// Other objects (host state tracking, remote tasks) create filters through
// the manager and give a callback for each. The manager runs one endless
// wait for updates against the collector and one delivery loop; every
// callback runs on the delivery loop, one at a time, in the order the
// updates arrived, never on the waiting thread and never with a lock of the
// manager held (so a callback may create or destroy filters or stop the
// manager).
//
// What a callback receives:
//  - updates of its filter: (filter id, the object updates, may be null; no
//    fault);
//  - one call per object the collector reports missing, before the updates
//    of the same filter update: (filter id, empty array, a
//    Zulat::Fault::ManagedObjectNotFound naming the object);
//  - when the manager stops: exactly one last call per filter still
//    registered: (filter id, empty array, PropertyCollectorManagerStopped);
//  - when CreateFilter could not create the filter: one call with the empty
//    filter id, an empty array and the fault (a clone of the collector's, or
//    the stopped fault).
// A callback that throws is logged; the other callbacks are still delivered.
//
// Versions: the wait passes the version of the last update set processed
// (the empty version first). Truncated results are collected and processed
// as one batch with the result that completes them; a pass that fails or
// ends without the completing result processes nothing, and the next pass
// waits again from the last processed version.
//
// The manager stops (for good) on Stop, when the collector refuses the
// session (Orv::Fault::NotAuthenticated) or the connection is refused
// (errno 111). Other failures of the wait are logged and retried after 3 s;
// a time-out is retried at once after cancelling the outstanding wait.
//
// Thread safety: every public member may be called from any thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <string>

#include "platform/kernix/Object.h"
#include "platform/kernix/Sync.h"
#include "platform/zulat/CorePropertyCollector.h"
#include "platform/zulat/MethodFault.h"
#include "shared/RankLockableObjectImpl.h"

namespace TavServer {

// The fault of a stopped manager: a RuntimeFault with the message
// "PropertyCollectorManager shutting down", reporting RuntimeFault's type;
// a clone is a plain RuntimeFault.
class PropertyCollectorManagerStopped : public Zulat::RuntimeFault {
public:
   PropertyCollectorManagerStopped();
   Any* _Clone() const override { return new Zulat::RuntimeFault(*this); }
};

class PropertyCollectorManager : public RankLockableObjectImpl {
public:
   using ObjectUpdates = std::shared_ptr<const Zulat::Core::ObjectUpdateArray>;
   // (filter id, object updates or null, fault or null). See the header
   // comment for what each call carries.
   using FilterCallback =
      std::function<void(const std::string& filterId, const ObjectUpdates& updates, Zulat::MethodFault* fault)>;

   // Starts the two loops. Throws Kernix::InvalidArgumentException
   // ("stubAdapter", "propertyCollector") when either is null.
   PropertyCollectorManager(Zulat::StubAdapter* stubAdapter, Zulat::Core::PropertyCollector* propertyCollector);
   PropertyCollectorManager(const PropertyCollectorManager&) = delete;
   PropertyCollectorManager& operator=(const PropertyCollectorManager&) = delete;

   // The new filter's id, or "" when no filter was made (the callback then
   // gets the fault later, once). Other exceptions of the collector call
   // pass to the caller.
   std::string CreateFilter(const Zulat::Core::FilterSpec& filterSpec, bool partialUpdates, FilterCallback callback);
   // Forgets the filter (queued calls still run) and destroys it on the
   // collector; a failure there is logged only. Throws
   // Kernix::InvalidArgumentException ("filterMoId") for an unknown id.
   void DestroyFilter(const std::string& filterMoId);
   // Idempotent. Does not wait for the loops to end.
   void Stop();
   bool IsStopping();

protected:
   ~PropertyCollectorManager() override;

private:
   struct FilterEntry {
      Kernix::Ref<Zulat::MoRef> filter;
      FilterCallback callback;
   };
   using Closure = std::function<void()>;

   void ProcessUpdates(const Zulat::Core::FilterUpdateArray& filterUpdates);
   void WaitForChangesLoop();
   void ProcessUpdatesLoop();
   void RunQueuedLocked(std::unique_lock<std::mutex>& lock);
   void Queue(Closure closure);

   std::map<std::string, FilterEntry> _filters;
   bool _stopping = false;
   Kernix::Ref<Zulat::StubAdapter> _stubAdapter;
   Kernix::Ref<Zulat::Core::PropertyCollector> _propertyCollector;
   std::mutex _deliveryMutex;
   std::condition_variable _deliveryCondition;
   std::deque<Closure> _deliveryQueue;
   bool _wake = false;
};

} // namespace TavServer

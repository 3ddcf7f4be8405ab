// PolicyConfigMonitor: the property-collector filter on the local host's
// management agent through which the policy tracker sees every virtual
// machine's extra configuration, instance uuid and devices.
//
// A monitor starts once and stops once (0 not started, 1 started, 2
// stopped); a stopped monitor is not started again: the tracker makes a new
// one for the next connection. Deliveries (an update batch, or a fault) come
// on the property-collector delivery thread.
//
// Threads: its own lock serialises StartFilter and Stop.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "platform/kernix/Object.h"
#include "platform/zulat/CorePropertyCollector.h"
#include "platform/zulat/MethodFault.h"
#include "shared/TavError.h"

namespace TavServer {
class HostImpl;
}

namespace Tav::PolicyEngine {

class PolicyConfigMonitor : public Kernix::ObjectImpl {
public:
   // (object updates or null, fault or null)
   using Callback =
      std::function<void(const std::shared_ptr<const Zulat::Core::ObjectUpdateArray>&, Zulat::MethodFault*)>;

   // Looks the local host up now; without it StartFilter fails.
   explicit PolicyConfigMonitor(Callback callback);

   // Builds the filter over every virtual machine under the agent's root
   // folder. Success when already started; an error when stopped.
   TavError StartFilter();
   // Destroys the filter (when started) and marks the monitor stopped.
   void Stop();

   // The filter's description for the root folder.
   static Zulat::Core::FilterSpec MakeFilterSpec(Zulat::MoRef* rootFolder);

protected:
   ~PolicyConfigMonitor() override = default;

private:
   enum State { NotStarted = 0, Started = 1, Stopped = 2 };

   std::mutex _lock;
   int _state = NotStarted;
   std::string _filterId;
   Kernix::Ref<TavServer::HostImpl> _localHost;
   const Callback _callback;
};

// The server's object of the local host ("local-host"), or none.
Kernix::Ref<TavServer::HostImpl> LookupLocalHost();

} // namespace Tav::PolicyEngine

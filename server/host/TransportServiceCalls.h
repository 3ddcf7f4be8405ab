// TransportServiceCalls: the in-process calls of the server's transport
// service object (Tav::PolicyEngine::TransportServiceImpl, the object the
// local host's data-protection manager connection holds), through which the
// host's transport service client reaches it without naming the policy
// engine.
//
// Each call starts the service's long-running operation and returns; its
// completion runs exactly once, on the thread that completes the operation,
// with the operation's error and, on success, the record's result and the
// task result (either may be null for an operation that has none).
//
// Threads: every call may come from any thread.
#pragma once

#include <functional>
#include <string>

#include "platform/kernix/Object.h"
#include "shared/TavError.h"
#include "types/TavReplica.h"

namespace TavServer {

class TransportServiceCalls : public virtual Kernix::Object {
public:
   using BeginActivateGroupOp = Tav::Replica::TransportService::BeginActivateGroupOp;
   using CompleteActivateGroupOp = Tav::Replica::TransportService::CompleteActivateGroupOp;
   using QueryServerStateOp = Tav::Replica::TransportService::QueryServerStateOp;

   using BeginActivateCompletion =
      std::function<void(TavError, BeginActivateGroupOp::Result*, BeginActivateGroupOp::TaskResult*)>;
   using CompleteActivateCompletion =
      std::function<void(TavError, CompleteActivateGroupOp::Result*, CompleteActivateGroupOp::TaskResult*)>;
   using QueryServerStateCompletion =
      std::function<void(TavError, QueryServerStateOp::Result*, QueryServerStateOp::TaskResult*)>;
   using DeactivateCompletion = std::function<void(TavError)>;

   // op is set to the started operation's record before the operation runs.
   // REQUIRES: spec is not null.
   virtual void BeginActivateGroupAsync(BeginActivateGroupOp::Spec* spec, BeginActivateCompletion completion,
                                        Kernix::Ref<BeginActivateGroupOp>& op) = 0;
   virtual void CompleteActivateGroupAsync(CompleteActivateGroupOp::Spec* spec, CompleteActivateCompletion completion,
                                           Kernix::Ref<CompleteActivateGroupOp>& op) = 0;
   virtual void QueryServerStateAsync(QueryServerStateOp::Spec* spec, QueryServerStateCompletion completion,
                                      Kernix::Ref<QueryServerStateOp>& op) = 0;
   // The operation's task reference (null when no task factory is installed).
   virtual Kernix::Ref<Zulat::MoRef> DeactivateGroupAsync(const std::string& groupId,
                                                          DeactivateCompletion completion) = 0;

protected:
   ~TransportServiceCalls() override = default;
};

} // namespace TavServer

// TransportServiceClient: the in-process handle through which the policy
// engine's group operations (activation, deactivation, the heartbeat's
// server-state check) call the transport service object
// (Tav::PolicyEngine::TransportServiceImpl).
//
// The client holds a counted reference to the service, set once at
// construction. Each call starts the service's operation and returns; its
// outcome, success or failure, reaches the caller only through the
// callback, which runs exactly once on the thread that completes the
// operation. A call keeps the client alive until its callback has run, so a
// caller may drop its reference right after the call.
//
// A client built without a service refuses every call: the callback runs at
// once, on the calling thread, with an error.
//
// Threads: no lock; calls may come from any thread.
#pragma once

#include <functional>
#include <string>

#include "platform/kernix/Object.h"
#include "shared/TavError.h"
#include "types/TavReplica.h"

namespace Tav::PolicyEngine {
class TransportServiceImpl;
}

namespace TavServer {

class TransportServiceClient : public Kernix::Shared<TransportServiceClient> {
public:
   using BeginActivateGroupOp = Tav::Replica::TransportService::BeginActivateGroupOp;
   using CompleteActivateGroupOp = Tav::Replica::TransportService::CompleteActivateGroupOp;
   using QueryServerStateOp = Tav::Replica::TransportService::QueryServerStateOp;

   using BeginActivateCallback =
      std::function<void(TavError, BeginActivateGroupOp::Result*, BeginActivateGroupOp::TaskResult*)>;
   using CompleteActivateCallback =
      std::function<void(TavError, CompleteActivateGroupOp::Result*, CompleteActivateGroupOp::TaskResult*)>;
   using QueryServerStateCallback =
      std::function<void(TavError, QueryServerStateOp::Result*, QueryServerStateOp::TaskResult*)>;

   // service is what the local host's connection to the data-protection
   // manager holds (TavZwConnection::GetTransportService); null gives an
   // empty client. Throws Kernix::TypeMismatchException when it is not the
   // server's own transport service.
   explicit TransportServiceClient(Tav::Replica::TransportService* service);
   TransportServiceClient(const TransportServiceClient&) = delete;
   TransportServiceClient& operator=(const TransportServiceClient&) = delete;
   ~TransportServiceClient();

   bool HasService() const { return static_cast<bool>(_service); }

   // operation is set to the started operation's record (left alone on a
   // refusal). REQUIRES: spec is not null.
   void BeginActivateGroup(BeginActivateGroupOp::Spec* spec, BeginActivateCallback callback,
                           Kernix::Ref<BeginActivateGroupOp>& operation);
   void CompleteActivateGroup(CompleteActivateGroupOp::Spec* spec, CompleteActivateCallback callback,
                              Kernix::Ref<CompleteActivateGroupOp>& operation);
   void QueryServerState(QueryServerStateOp::Spec* spec, QueryServerStateCallback callback,
                         Kernix::Ref<QueryServerStateOp>& operation);
   void DeactivateGroup(const std::string& groupId, std::function<void(TavError)> callback);

private:
   Kernix::Ref<Tav::PolicyEngine::TransportServiceImpl> _service;
};

} // namespace TavServer

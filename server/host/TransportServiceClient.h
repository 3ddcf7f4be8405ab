// TransportServiceClient: the in-process handle through which the policy
// engine's group operations (activation, deactivation, the heartbeat's
// server-state check) call the server's transport service object, the one
// the local host's data-protection manager connection holds
// (TavZwConnection::GetTransportService). The local host makes one at its
// initialisation and keeps it; a source group makes its own from the host.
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
#include "server/host/TransportServiceCalls.h"
#include "shared/TavError.h"
#include "types/TavReplica.h"

namespace TavServer {

class HostImpl;

class TransportServiceClient : public Kernix::Shared<TransportServiceClient> {
public:
   using BeginActivateGroupOp = TransportServiceCalls::BeginActivateGroupOp;
   using CompleteActivateGroupOp = TransportServiceCalls::CompleteActivateGroupOp;
   using QueryServerStateOp = TransportServiceCalls::QueryServerStateOp;

   using BeginActivateCallback = TransportServiceCalls::BeginActivateCompletion;
   using CompleteActivateCallback = TransportServiceCalls::CompleteActivateCompletion;
   using QueryServerStateCallback = TransportServiceCalls::QueryServerStateCompletion;

   // The service the host's data-protection manager connection holds; empty
   // when the host has no such connection or it holds no service. Throws
   // Kernix::TypeMismatchException when it holds another object than the
   // server's own transport service.
   explicit TransportServiceClient(HostImpl* host);
   // service as a connection holds it; null gives an empty client. Throws as
   // above.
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
   // Starts one of the service's operations, the client kept alive until
   // its completion ran; without a service the completion says so at once.
   template <class Op>
   void Forward(const char* name,
                void (TransportServiceCalls::*start)(
                   typename Op::Spec*, std::function<void(TavError, typename Op::Result*, typename Op::TaskResult*)>,
                   Kernix::Ref<Op>&),
                typename Op::Spec* spec,
                std::function<void(TavError, typename Op::Result*, typename Op::TaskResult*)> callback,
                Kernix::Ref<Op>& operation);

   Kernix::Ref<TransportServiceCalls> _service;
};

} // namespace TavServer

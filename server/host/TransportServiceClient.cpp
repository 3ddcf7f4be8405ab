#include "server/host/TransportServiceClient.h"

#include <typeinfo>
#include <utility>

#include "platform/kernix/Exception.h"
#include "server/host/HostImpl.h"
#include "server/host/TavZwConnection.h"

namespace TavServer {

namespace {

Kernix::Ref<Tav::Replica::TransportService> ServiceOf(HostImpl* host)
{
   Kernix::Ref<TavZwConnection> connection = host ? host->GetZwConnection() : Kernix::Ref<TavZwConnection>();
   return connection ? connection->GetTransportService() : Kernix::Ref<Tav::Replica::TransportService>();
}

TavError NoService(const char* call)
{
   return TavError::New().Comment("No transport service").Comment("In TransportServiceClient::%1", call);
}

} // namespace

TransportServiceClient::TransportServiceClient(HostImpl* host)
   : TransportServiceClient(ServiceOf(host).get())
{}

TransportServiceClient::TransportServiceClient(Tav::Replica::TransportService* service)
{
   if (!service)
      return;
   auto* impl = dynamic_cast<TransportServiceCalls*>(service);
   if (!impl)
      Kernix::ThrowTypeMismatchException(typeid(TransportServiceCalls), typeid(*service));
   _service = impl;
}

TransportServiceClient::~TransportServiceClient() = default;

template <class Op>
void TransportServiceClient::Forward(
   const char* name,
   void (TransportServiceCalls::*start)(typename Op::Spec*,
                                        std::function<void(TavError, typename Op::Result*, typename Op::TaskResult*)>,
                                        Kernix::Ref<Op>&),
   typename Op::Spec* spec, std::function<void(TavError, typename Op::Result*, typename Op::TaskResult*)> callback,
   Kernix::Ref<Op>& operation)
{
   if (!_service) {
      callback(NoService(name), nullptr, nullptr);
      return;
   }
   Kernix::Ref<TransportServiceClient> self(this);
   ((*_service).*start)(
      spec,
      [self, callback = std::move(callback)](TavError err, typename Op::Result* result,
                                             typename Op::TaskResult* taskResult) {
         callback(std::move(err), result, taskResult);
      },
      operation);
}

void TransportServiceClient::BeginActivateGroup(BeginActivateGroupOp::Spec* spec, BeginActivateCallback callback,
                                                Kernix::Ref<BeginActivateGroupOp>& operation)
{
   Forward("BeginActivateGroup", &TransportServiceCalls::BeginActivateGroupAsync, spec, std::move(callback), operation);
}

void TransportServiceClient::CompleteActivateGroup(CompleteActivateGroupOp::Spec* spec,
                                                   CompleteActivateCallback callback,
                                                   Kernix::Ref<CompleteActivateGroupOp>& operation)
{
   Forward("CompleteActivateGroup", &TransportServiceCalls::CompleteActivateGroupAsync, spec, std::move(callback),
           operation);
}

void TransportServiceClient::QueryServerState(QueryServerStateOp::Spec* spec, QueryServerStateCallback callback,
                                              Kernix::Ref<QueryServerStateOp>& operation)
{
   Forward("QueryServerState", &TransportServiceCalls::QueryServerStateAsync, spec, std::move(callback), operation);
}

void TransportServiceClient::DeactivateGroup(const std::string& groupId, std::function<void(TavError)> callback)
{
   if (!_service) {
      callback(NoService("DeactivateGroup"));
      return;
   }
   Kernix::Ref<TransportServiceClient> self(this);
   // The caller follows the outcome through the callback, not the task.
   _service->DeactivateGroupAsync(groupId,
                                  [self, callback = std::move(callback)](TavError err) { callback(std::move(err)); });
}

} // namespace TavServer

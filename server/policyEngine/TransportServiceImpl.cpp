#include "server/policyEngine/TransportServiceImpl.h"

#include <algorithm>
#include <utility>

#include "platform/kernel/FeatureSwitch.h"
#include "platform/kernix/App.h"
#include "platform/kernix/StringUtil.h"
#include "platform/zulat/Fault.h"
#include "server/lro/LroTask.h"
#include "server/policyEngine/TransportServiceLros.h"

namespace Tav::PolicyEngine {

namespace {

using Operation = Tav::Replica::TaskInfo::Operation;
using TavServer::LroResult;
using TavServer::LroTaskSpec;
using TavServer::TavLro;

// Sets the task up on the service's object and returns its reference (null
// without a task factory).
Kernix::Ref<Zulat::MoRef> MakeTask(TavLro* lro, Zulat::MoRef* service, const char* method, Operation operation)
{
   LroTaskSpec spec;
   spec.taskId = Kernix::StringUtil::GenerateUuid();
   spec.operation = operation;
   spec.object = service;
   spec.method = Zulat::GetMoType<Tav::Replica::TransportService>()->FindMethod(method);
   spec.methodName = method;
   Kernix::Ref<TavServer::LroTask> task = lro->CreateTask(spec);
   return task ? task->GetTaskRef() : Kernix::Ref<Zulat::MoRef>();
}

// What a SOAP client sent without a description gets back.
[[noreturn]] void ThrowMissingSpec()
{
   Kernix::Ref<Zulat::Fault::InvalidArgument> fault(new Zulat::Fault::InvalidArgument());
   fault->SetMessage("A spec is required");
   throw Zulat::Fault::InvalidArgument::Exception(fault.get());
}

// The shared part of the three record-returning forms: the task, the
// record's result, the done-callback's translation, the run.
template <class Lro, class Completion>
void StartRecordLro(TransportServiceImpl* service, typename Lro::Op::Spec* spec, Completion completion,
                    const char* method, Operation operation, Kernix::Ref<typename Lro::Op>& out)
{
   using Op = typename Lro::Op;
   Kernix::Ref<typename Op::Spec> kept(spec);
   // The record outlives the operation's own reference in the callback.
   auto record = std::make_shared<Kernix::Ref<Op>>();
   Kernix::Ref<Lro> lro(new Lro(kept, [record, completion = std::move(completion)](TavLro* done) {
      LroResult result = done->GetResult();
      if (result.error) {
         completion(std::move(result.error), nullptr, nullptr);
         return;
      }
      completion(TavError::NONE, (*record)->result.get(), dynamic_cast<typename Op::TaskResult*>(result.value.get()));
   }));
   *record = lro->GetOp();
   Kernix::Ref<Zulat::MoRef> self = service->_GetRef();
   lro->GetOp()->result = new typename Op::Result();
   lro->GetOp()->result->task = MakeTask(lro.get(), self.get(), method, operation);
   out = lro->GetOp();
   lro->Run();
}

} // namespace

TransportServiceImpl::TransportServiceImpl(const std::string& moId)
   : TavServerManagedObjectImpl(moId, LockRank::TRANSPORTSERVICE)
{}

Kernix::Ref<Zulat::MoRef> TransportServiceImpl::_GetRef() const
{
   return Kernix::Ref<Zulat::MoRef>(Zulat::MakeMoRef(_GetType()->GetName(), GetMoId()));
}

void TransportServiceImpl::GetActiveGroups(
   Kernix::Ref<Zulat::DataArray<Tav::Replica::TransportService::ActiveGroupInfo>>&)
{
   throw Zulat::Fault::NotImplemented::Exception(new Zulat::Fault::NotImplemented());
}

void TransportServiceImpl::GetRecentTasks(Kernix::Ref<Zulat::DataArray<Zulat::MoRef>>& result)
{
   result = new Zulat::DataArray<Zulat::MoRef>();
   Kernix::System::ScopedReadLock lock(*this);
   result->items = _recentTasks.Items();
}

void TransportServiceImpl::AddTask(Zulat::MoRef* task)
{
   Kernix::System::ScopedWriteLock lock(*this);
   _recentTasks.Add(task, *this);
}

void TransportServiceImpl::RemoveTask(Zulat::MoRef* task)
{
   Kernix::System::ScopedWriteLock lock(*this);
   _recentTasks.Remove(task, *this);
}

void TransportServiceImpl::BeginActivateGroup(BeginActivateGroupOp::Spec* spec,
                                              Kernix::Ref<BeginActivateGroupOp>& result)
{
   if (!spec)
      ThrowMissingSpec();
   BeginActivateGroupAsync(
      spec, [](TavError, BeginActivateGroupOp::Result*, BeginActivateGroupOp::TaskResult*) {}, result);
}

void TransportServiceImpl::CompleteActivateGroup(CompleteActivateGroupOp::Spec* spec,
                                                 Kernix::Ref<CompleteActivateGroupOp>& result)
{
   if (!spec)
      ThrowMissingSpec();
   CompleteActivateGroupAsync(
      spec, [](TavError, CompleteActivateGroupOp::Result*, CompleteActivateGroupOp::TaskResult*) {}, result);
}

void TransportServiceImpl::QueryServerState(QueryServerStateOp::Spec* spec, Kernix::Ref<QueryServerStateOp>& result)
{
   if (!spec)
      ThrowMissingSpec();
   QueryServerStateAsync(
      spec, [](TavError, QueryServerStateOp::Result*, QueryServerStateOp::TaskResult*) {}, result);
}

void TransportServiceImpl::DeactivateGroup(const std::string& groupId, Kernix::Ref<Zulat::MoRef>& result)
{
   result = DeactivateGroupAsync(groupId, [](TavError) {});
}

void TransportServiceImpl::BeginActivateGroupAsync(BeginActivateGroupOp::Spec* spec, BeginActivateCompletion completion,
                                                   Kernix::Ref<BeginActivateGroupOp>& op)
{
   StartRecordLro<BeginActivateGroupLro>(this, spec, std::move(completion), "beginActivateGroup",
                                         Operation::beginActivateGroup, op);
}

void TransportServiceImpl::CompleteActivateGroupAsync(CompleteActivateGroupOp::Spec* spec,
                                                      CompleteActivateCompletion completion,
                                                      Kernix::Ref<CompleteActivateGroupOp>& op)
{
   StartRecordLro<CompleteActivateGroupLro>(this, spec, std::move(completion), "completeActivateGroup",
                                            Operation::completeActivateGroup, op);
}

void TransportServiceImpl::QueryServerStateAsync(QueryServerStateOp::Spec* spec, QueryServerStateCompletion completion,
                                                 Kernix::Ref<QueryServerStateOp>& op)
{
   StartRecordLro<QueryServerStateLro>(this, spec, std::move(completion), "queryServerState",
                                       Operation::queryServerState, op);
}

Kernix::Ref<Zulat::MoRef> TransportServiceImpl::DeactivateGroupAsync(const std::string& groupId,
                                                                     DeactivateCompletion completion)
{
   Kernix::Ref<TransportDeactivateGroupLro> lro(new TransportDeactivateGroupLro(
      groupId, [completion = std::move(completion)](TavLro* done) { completion(done->GetResult().error); }));
   Kernix::Ref<Zulat::MoRef> self = _GetRef();
   Kernix::Ref<Zulat::MoRef> task = MakeTask(lro.get(), self.get(), "deactivateGroup", Operation::deactivateGroup);
   lro->Run();
   return task;
}

void CreateTransportService()
{
   if (!FeatureSwitch_IsOn(FEATURE_SWITCH_SOURCE_SIDE))
      return;
   Kernix::Ref<TransportServiceImpl> service(new TransportServiceImpl(TransportServiceImpl::kMoId));
   TavServer::RegisterServerObject(service.get());
   // The local host's connection to the data-protection manager finds it here.
   Kernix::Service::GetApp()->RegisterObject(TransportServiceImpl::kMoId, service.get());
}

} // namespace Tav::PolicyEngine

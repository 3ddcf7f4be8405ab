#include "server/policyEngine/TransportServiceLros.h"

#include <utility>

#include "server/transport/TavTransportAdapter.h"
#include "wireclient/TavWireType.h"

namespace Tav::PolicyEngine {

namespace {

using TavServer::LroResult;
using TavServer::LroTarget;
using TavServer::TavAsyncLro;
using TavServer::TavLro;
using BeginOp = Tav::Replica::TransportService::BeginActivateGroupOp;
using CompleteOp = Tav::Replica::TransportService::CompleteActivateGroupOp;
using QueryOp = Tav::Replica::TransportService::QueryServerStateOp;

// Each operation's generic target, named after its service method.
const char* TargetOf(const BeginOp::Spec*) { return "beginActivateGroup"; }
const char* TargetOf(const CompleteOp::Spec*) { return "completeActivateGroup"; }
const char* TargetOf(const QueryOp::Spec*) { return "queryServerState"; }

// Each operation's call at the adapter; `lro` completes with the answer.
void CallAdapter(Kernix::Ref<TavAsyncLro> lro, Kernix::Ref<BeginOp::Spec> spec)
{
   Kernix::Ref<TavTransport::TavTransportGroupOps::ActivateGroupOp> op(
      new TavTransport::TavTransportGroupOps::ActivateGroupOp());
   op->groupId = TavWireType::GroupId::FromString(spec->groupId);
   op->instanceUuid = spec->instanceUuid;
   op->targetAddress = spec->targetIp;
   op->targetPort = static_cast<uint32_t>(spec->targetPort);
   op->compress = spec->compress;
   op->encrypt = spec->secure;
   if (spec->disks) {
      for (const auto& d : spec->disks->items) {
         if (!d)
            continue;
         TavTransport::TavTransportGroupOps::ActivateGroupOp::Disk disk;
         disk.diskId = TavWireType::DiskId::FromString(d->diskId);
         disk.capacityBytes = static_cast<uint64_t>(d->capacityBytes);
         disk.currentGeneration = static_cast<uint64_t>(d->currentGeneration);
         disk.previousGeneration = static_cast<uint64_t>(d->previousGeneration);
         op->disks.push_back(std::move(disk));
      }
   }
   TavTransport::BeginActivateGroup(
      op, [lro, spec](TavError err, const TavTransport::TavTransportGroupOps::ActivateGroupResult& result) {
         if (err) {
            err.Comment("On transport service impl").Comment("On starting group activate for %1", spec->groupId);
            lro->Complete(LroResult(std::move(err)));
            return;
         }
         Kernix::Ref<BeginOp::TaskResult> taskResult(new BeginOp::TaskResult());
         taskResult->disks = new Zulat::DataArray<BeginOp::ActivateGroupDiskResult>();
         for (const auto& d : result.disks) {
            Kernix::Ref<BeginOp::ActivateGroupDiskResult> r(new BeginOp::ActivateGroupDiskResult());
            r->diskId = d.diskId.ToString();
            r->capacityBytes = static_cast<long>(d.capacityBytes);
            r->needsFullSync = d.needsFullSync;
            r->currentGeneration = static_cast<long>(d.currentGeneration);
            r->previousGeneration = static_cast<long>(d.previousGeneration);
            taskResult->disks->items.push_back(r);
         }
         lro->Complete(LroResult(Kernix::Ref<Zulat::Any>(taskResult.get()), TavError::NONE));
      });
}

void CallAdapter(Kernix::Ref<TavAsyncLro> lro, Kernix::Ref<CompleteOp::Spec> spec)
{
   TavTransport::CompleteActivateGroup(TavWireType::GroupId::FromString(spec->groupId).ToString(),
                                       [lro](TavError err) { lro->Complete(LroResult(std::move(err))); });
}

void CallAdapter(Kernix::Ref<TavAsyncLro> lro, Kernix::Ref<QueryOp::Spec> spec)
{
   // The request's disks are not passed on: the target answers for every disk.
   TavTransport::GetServerState(
      TavWireType::GroupId::FromString(spec->groupId).ToString(),
      [lro, spec](TavError err, const TavTransport::TavTransportGroupOps::GetServerStateResult& result) {
         if (err) {
            err.Comment("On transport service impl").Comment("On server state query for %1", spec->groupId);
            lro->Complete(LroResult(std::move(err)));
            return;
         }
         Kernix::Ref<QueryOp::TaskResult> taskResult(new QueryOp::TaskResult());
         taskResult->lastDeltaStalenessSec = result.staleness;
         // Only the target knows the staleness of a delta in flight.
         taskResult->currentDeltaStalenessSec = -1;
         taskResult->disksNeedFullSync = new Zulat::Array<std::string>();
         for (const auto& d : result.disksNeedingFullSync)
            taskResult->disksNeedFullSync->values.push_back(d.ToString());
         lro->Complete(LroResult(Kernix::Ref<Zulat::Any>(taskResult.get()), TavError::NONE));
      });
}

} // namespace

template <class OpT>
TransportRecordLro<OpT>::TransportRecordLro(Kernix::Ref<typename Op::Spec> spec, DoneCallback done)
   : TavAsyncLro(false, LroTarget::Generic(TargetOf(spec.get())), TavLro::kNoProgressEventsSec,
                 TavWorkQueue::RepSchedulerQueue, std::move(done)),
     _spec(std::move(spec)),
     _op(new Op())
{}

template <class OpT>
void TransportRecordLro<OpT>::DoAsyncWork()
{
   CallAdapter(Kernix::Ref<TavAsyncLro>(this), _spec);
}

template class TransportRecordLro<BeginOp>;
template class TransportRecordLro<CompleteOp>;
template class TransportRecordLro<QueryOp>;

TransportDeactivateGroupLro::TransportDeactivateGroupLro(std::string groupId, DoneCallback done)
   : TavAsyncLro(false, LroTarget::Generic("deactivateGroup"), TavLro::kNoProgressEventsSec,
                 TavWorkQueue::RepSchedulerQueue, std::move(done)),
     _groupId(std::move(groupId))
{}

void TransportDeactivateGroupLro::DoAsyncWork()
{
   Kernix::Ref<TransportDeactivateGroupLro> self(this);
   TavTransport::DeactivateGroup(TavWireType::GroupId::FromString(_groupId).ToString(),
                                 [self](TavError err) { self->Complete(LroResult(std::move(err))); });
}

} // namespace Tav::PolicyEngine

#include "server/policyEngine/TransportServiceLros.h"

#include <utility>

#include "server/transport/TavTransportAdapter.h"
#include "wireclient/TavWireType.h"

namespace Tav::PolicyEngine {

namespace {

using TavServer::LroResult;
using TavServer::LroTarget;
using TavServer::TavLro;

} // namespace

BeginActivateGroupLro::BeginActivateGroupLro(Kernix::Ref<Op::Spec> spec, DoneCallback done)
   : TavAsyncLro(false, LroTarget::Generic("beginActivateGroup"), TavLro::kNoProgressEventsSec,
                 TavWorkQueue::RepSchedulerQueue, std::move(done)),
     _spec(std::move(spec)),
     _op(new Op())
{}

void BeginActivateGroupLro::DoAsyncWork()
{
   Kernix::Ref<TavTransport::TavTransportGroupOps::ActivateGroupOp> op(
      new TavTransport::TavTransportGroupOps::ActivateGroupOp());
   op->groupId = TavWireType::GroupId::FromString(_spec->groupId);
   op->instanceUuid = _spec->instanceUuid;
   op->targetAddress = _spec->targetIp;
   op->targetPort = static_cast<uint32_t>(_spec->targetPort);
   op->compress = _spec->compress;
   op->encrypt = _spec->secure;
   if (_spec->disks) {
      for (const auto& d : _spec->disks->items) {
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
   Kernix::Ref<BeginActivateGroupLro> self(this);
   TavTransport::BeginActivateGroup(
      op, [self](TavError err, const TavTransport::TavTransportGroupOps::ActivateGroupResult& result) {
         if (err) {
            err.Comment("On transport service impl").Comment("On starting group activate for %1", self->_spec->groupId);
            self->Complete(LroResult(std::move(err)));
            return;
         }
         Kernix::Ref<Op::TaskResult> taskResult(new Op::TaskResult());
         taskResult->disks = new Zulat::DataArray<Op::ActivateGroupDiskResult>();
         for (const auto& d : result.disks) {
            Kernix::Ref<Op::ActivateGroupDiskResult> r(new Op::ActivateGroupDiskResult());
            r->diskId = d.diskId.ToString();
            r->capacityBytes = static_cast<long>(d.capacityBytes);
            r->needsFullSync = d.needsFullSync;
            r->currentGeneration = static_cast<long>(d.currentGeneration);
            r->previousGeneration = static_cast<long>(d.previousGeneration);
            taskResult->disks->items.push_back(r);
         }
         self->Complete(LroResult(Kernix::Ref<Zulat::Any>(taskResult.get()), TavError::NONE));
      });
}

CompleteActivateGroupLro::CompleteActivateGroupLro(Kernix::Ref<Op::Spec> spec, DoneCallback done)
   : TavAsyncLro(false, LroTarget::Generic("completeActivateGroup"), TavLro::kNoProgressEventsSec,
                 TavWorkQueue::RepSchedulerQueue, std::move(done)),
     _spec(std::move(spec)),
     _op(new Op())
{}

void CompleteActivateGroupLro::DoAsyncWork()
{
   Kernix::Ref<CompleteActivateGroupLro> self(this);
   TavTransport::CompleteActivateGroup(TavWireType::GroupId::FromString(_spec->groupId).ToString(),
                                       [self](TavError err) { self->Complete(LroResult(std::move(err))); });
}

QueryServerStateLro::QueryServerStateLro(Kernix::Ref<Op::Spec> spec, DoneCallback done)
   : TavAsyncLro(false, LroTarget::Generic("queryServerState"), TavLro::kNoProgressEventsSec,
                 TavWorkQueue::RepSchedulerQueue, std::move(done)),
     _spec(std::move(spec)),
     _op(new Op())
{}

void QueryServerStateLro::DoAsyncWork()
{
   // The request's disks are not passed on: the target answers for every disk.
   Kernix::Ref<QueryServerStateLro> self(this);
   TavTransport::GetServerState(
      TavWireType::GroupId::FromString(_spec->groupId).ToString(),
      [self](TavError err, const TavTransport::TavTransportGroupOps::GetServerStateResult& result) {
         if (err) {
            err.Comment("On transport service impl").Comment("On server state query for %1", self->_spec->groupId);
            self->Complete(LroResult(std::move(err)));
            return;
         }
         Kernix::Ref<Op::TaskResult> taskResult(new Op::TaskResult());
         taskResult->lastDeltaStalenessSec = result.staleness;
         // Only the target knows the staleness of a delta in flight.
         taskResult->currentDeltaStalenessSec = -1;
         taskResult->disksNeedFullSync = new Zulat::Array<std::string>();
         for (const auto& d : result.disksNeedingFullSync)
            taskResult->disksNeedFullSync->values.push_back(d.ToString());
         self->Complete(LroResult(Kernix::Ref<Zulat::Any>(taskResult.get()), TavError::NONE));
      });
}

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

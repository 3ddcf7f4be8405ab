// The long-running operations of the transport service: each keeps its
// description and operation record, gets one task from the service (named by a new
// UUID, on the service's object) before it runs and, when run on the scheduler's
// work queue (RepSchedulerQueue), makes one call at the transport provider
// adapter and completes with its answer, on the adapter's thread.
//
// None of them is cancellable or reports progress: a task's percent moves
// only when its operation completes. Errors of the adapter (a busy or
// inactive group, a shutdown in progress) become the result's error and,
// through the task, the method's fault.
#pragma once

#include <string>

#include "server/lro/TavLro.h"
#include "types/TavReplica.h"

namespace Tav::PolicyEngine {

// The three operations that answer with an operation record share their
// shell: the request's description, the record, and a generic target named
// after the service method; only the call at the adapter differs. All three
// are made in TransportServiceLros.cpp.
template <class OpT>
class TransportRecordLro : public TavServer::TavAsyncLro {
public:
   using Op = OpT;

   TransportRecordLro(Kernix::Ref<typename Op::Spec> spec, DoneCallback done);
   const Kernix::Ref<Op>& GetOp() const { return _op; }

protected:
   void DoAsyncWork() override;

private:
   const Kernix::Ref<typename Op::Spec> _spec;
   const Kernix::Ref<Op> _op;
};

using BeginActivateGroupLro = TransportRecordLro<Tav::Replica::TransportService::BeginActivateGroupOp>;
using CompleteActivateGroupLro = TransportRecordLro<Tav::Replica::TransportService::CompleteActivateGroupOp>;
using QueryServerStateLro = TransportRecordLro<Tav::Replica::TransportService::QueryServerStateOp>;

extern template class TransportRecordLro<Tav::Replica::TransportService::BeginActivateGroupOp>;
extern template class TransportRecordLro<Tav::Replica::TransportService::CompleteActivateGroupOp>;
extern template class TransportRecordLro<Tav::Replica::TransportService::QueryServerStateOp>;

class TransportDeactivateGroupLro : public TavServer::TavAsyncLro {
public:
   TransportDeactivateGroupLro(std::string groupId, DoneCallback done);

protected:
   void DoAsyncWork() override;

private:
   const std::string _groupId;
};

} // namespace Tav::PolicyEngine

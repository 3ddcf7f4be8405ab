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

class BeginActivateGroupLro : public TavServer::TavAsyncLro {
public:
   using Op = Tav::Replica::TransportService::BeginActivateGroupOp;

   BeginActivateGroupLro(Kernix::Ref<Op::Spec> spec, DoneCallback done);
   const Kernix::Ref<Op>& GetOp() const { return _op; }

protected:
   void DoAsyncWork() override;

private:
   const Kernix::Ref<Op::Spec> _spec;
   const Kernix::Ref<Op> _op;
};

class CompleteActivateGroupLro : public TavServer::TavAsyncLro {
public:
   using Op = Tav::Replica::TransportService::CompleteActivateGroupOp;

   CompleteActivateGroupLro(Kernix::Ref<Op::Spec> spec, DoneCallback done);
   const Kernix::Ref<Op>& GetOp() const { return _op; }

protected:
   void DoAsyncWork() override;

private:
   const Kernix::Ref<Op::Spec> _spec;
   const Kernix::Ref<Op> _op;
};

class QueryServerStateLro : public TavServer::TavAsyncLro {
public:
   using Op = Tav::Replica::TransportService::QueryServerStateOp;

   QueryServerStateLro(Kernix::Ref<Op::Spec> spec, DoneCallback done);
   const Kernix::Ref<Op>& GetOp() const { return _op; }

protected:
   void DoAsyncWork() override;

private:
   const Kernix::Ref<Op::Spec> _spec;
   const Kernix::Ref<Op> _op;
};

class TransportDeactivateGroupLro : public TavServer::TavAsyncLro {
public:
   TransportDeactivateGroupLro(std::string groupId, DoneCallback done);

protected:
   void DoAsyncWork() override;

private:
   const std::string _groupId;
};

} // namespace Tav::PolicyEngine

// TransportServiceImpl: the managed object "TavTransportService", through
// which a source group is activated at its target server, completed, queried
// and deactivated. Each request becomes a long-running operation with its
// own task (TransportServiceLros.h) that calls the transport provider
// adapter; the method returns the operation record or the task reference at
// once and the outcome is read from the task.
//
// The policy engine's own operations use the *Async forms in process
// (TavServer::TransportServiceCalls, through the local host's
// TavServer::TransportServiceClient); their completion is called exactly
// once, on the thread that completes the operation, with the operation's
// error, and on success the record's result and the task result (either may
// be null for an operation that has none).
//
// Lifetime: made and registered once at start-up when the source side is
// on (CreateTransportService); never unregistered before the process ends.
//
// Threads: the methods may be called from any thread; the object holds no
// lock of its own besides the managed-object lock over recentTasks.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "server/core/TavServerManagedObjectImpl.h"
#include "server/host/TransportServiceCalls.h"
#include "server/replica/RecentTaskList.h"
#include "server/replica/TaskReporter.h"
#include "shared/TavError.h"
#include "types/TavReplica.h"

namespace Tav::PolicyEngine {

class TransportServiceImpl : public virtual Tav::Replica::TransportService,
                             public TavServer::TaskReporter,
                             public TavServer::TavServerManagedObjectImpl,
                             public TavServer::TransportServiceCalls {
public:
   static constexpr const char* kMoId = "TavTransportService";

   using BeginActivateGroupOp = Tav::Replica::TransportService::BeginActivateGroupOp;
   using CompleteActivateGroupOp = Tav::Replica::TransportService::CompleteActivateGroupOp;
   using QueryServerStateOp = Tav::Replica::TransportService::QueryServerStateOp;

   using BeginActivateCompletion = TavServer::TransportServiceCalls::BeginActivateCompletion;
   using CompleteActivateCompletion = TavServer::TransportServiceCalls::CompleteActivateCompletion;
   using QueryServerStateCompletion = TavServer::TransportServiceCalls::QueryServerStateCompletion;
   using DeactivateCompletion = TavServer::TransportServiceCalls::DeactivateCompletion;

   explicit TransportServiceImpl(const std::string& moId);

   Kernix::Ref<Zulat::MoRef> _GetRef() const override;

   // ---- TransportService ----
   // Not offered: always the not-implemented fault.
   void
   GetActiveGroups(Kernix::Ref<Zulat::DataArray<Tav::Replica::TransportService::ActiveGroupInfo>>& result) override;
   void GetRecentTasks(Kernix::Ref<Zulat::DataArray<Zulat::MoRef>>& result) override;
   void BeginActivateGroup(BeginActivateGroupOp::Spec* spec, Kernix::Ref<BeginActivateGroupOp>& result) override;
   void CompleteActivateGroup(CompleteActivateGroupOp::Spec* spec,
                              Kernix::Ref<CompleteActivateGroupOp>& result) override;
   void DeactivateGroup(const std::string& groupId, Kernix::Ref<Zulat::MoRef>& result) override;
   void QueryServerState(QueryServerStateOp::Spec* spec, Kernix::Ref<QueryServerStateOp>& result) override;

   // ---- TaskReporter ----
   void AddTask(Zulat::MoRef* task) override;
   void RemoveTask(Zulat::MoRef* task) override;

   // ---- in process ----
   // op is set to the started operation's record before the operation runs.
   // REQUIRES: spec is not null.
   void BeginActivateGroupAsync(BeginActivateGroupOp::Spec* spec, BeginActivateCompletion completion,
                                Kernix::Ref<BeginActivateGroupOp>& op) override;
   void CompleteActivateGroupAsync(CompleteActivateGroupOp::Spec* spec, CompleteActivateCompletion completion,
                                   Kernix::Ref<CompleteActivateGroupOp>& op) override;
   void QueryServerStateAsync(QueryServerStateOp::Spec* spec, QueryServerStateCompletion completion,
                              Kernix::Ref<QueryServerStateOp>& op) override;
   // The operation's task reference (null when no task factory is installed).
   Kernix::Ref<Zulat::MoRef> DeactivateGroupAsync(const std::string& groupId, DeactivateCompletion completion) override;

protected:
   ~TransportServiceImpl() override = default;

private:
   TavServer::RecentTaskList _recentTasks; // under the lock
};

// With the source side's feature switch on, makes the service and registers
// it on the managed-object endpoint and in the application under its id;
// off, does nothing. Called once at start-up.
void CreateTransportService();

} // namespace Tav::PolicyEngine

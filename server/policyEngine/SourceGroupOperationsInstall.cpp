/*
 * Fills the table of operation factories through which a source group starts its work, so that the
 * group needs no knowledge of the operation classes. A factory only constructs its operation and
 * moves the done-callback into it; running the operation is left to the group.
 */
#include "server/policyEngine/ActivateGroupLro.h"
#include "server/policyEngine/DeactivateGroupLro.h"
#include "server/policyEngine/DeltaSyncLro.h"
#include "server/policyEngine/FullSyncLro.h"
#include "server/policyEngine/ReconnectGroupLro.h"
#include "server/policyEngine/SourceGroupOperations.h"

namespace Tav::PolicyEngine {

SourceGroupOperations MakeSourceGroupOperations()
{
   using Ref = Kernix::Ref<TavServer::TavLro>;
   SourceGroupOperations ops;
   ops.activate = [](SourceReplicationGroup* group, SourceGroupOperations::Done done) {
      return Ref(new ActivateGroupLro(group, std::move(done)));
   };
   ops.deactivate = [](SourceReplicationGroup* group, SourceGroupOperations::Done done) {
      return Ref(new DeactivateGroupLro(group, std::move(done)));
   };
   ops.deltaSync = [](SourceReplicationGroup* group, const Kernix::Optional<std::string>& label, EventOrigin origin,
                      SourceGroupOperations::Done done) {
      return Ref(new DeltaSyncLro(group, label, origin, std::move(done)));
   };
   ops.fullSync = [](SourceReplicationGroup* group, bool fromServer, SourceGroupOperations::Done done) {
      return Ref(new FullSyncLro(group, fromServer, std::move(done)));
   };
   ops.reconnect = [](SourceReplicationGroup* group, SourceGroupOperations::Done done) {
      return Ref(new ReconnectGroupLro(group, std::move(done)));
   };
   ops.abortDeltaSync = [](TavServer::TavLro* lro, int reason) {
      // The reason reaches only a DeltaSyncLro. An operation of another type is cancelled without
      // one, and a null pointer is ignored.
      if (auto* replica = dynamic_cast<DeltaSyncLro*>(lro))
         replica->Abort(static_cast<uint32_t>(reason));
      else if (lro)
         lro->Cancel();
   };
   ops.syncTaskInfo = [](TavServer::TavLro* lro) {
      // An operation that is not a ReplicationGroupLro gives a null result, which
      // QuerySyncTaskInfo replaces with an empty object.
      auto* op = dynamic_cast<ReplicationGroupLro*>(lro);
      return op ? op->GetSyncTaskInfo() : Kernix::Ref<Tav::Replica::TavManager::SyncTaskInfo>();
   };
   return ops;
}

} // namespace Tav::PolicyEngine

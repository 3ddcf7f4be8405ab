// CancelSnapshotLro: asks the daemon to cancel the group's active snapshot
// and waits until it has. A cancel task that fails because the daemon no
// longer knows the snapshot (42) or is busy with it (103) counts as done;
// retriable refusals are retried for up to 300 s; a task that cannot be
// followed is asked for again at once. Not cancellable: the operations that
// run it need the snapshot gone.
#pragma once

#include <mutex>

#include "server/lro/TavLro.h"
#include "server/policyEngine/ReplicationGroupLro.h"

namespace Tav::PolicyEngine {

class CancelSnapshotLro : public TavServer::TavAsyncLro {
public:
   CancelSnapshotLro(SourceReplicationGroup* group, DoneCallback done);

   // The executor while the operation runs (null after completion).
   Kernix::Ref<StateExecutor> Executor();

protected:
   ~CancelSnapshotLro() override;
   void DoAsyncWork() override;
   void OnCompleted() override;

private:
   class Steps;
   friend class Steps;

   Kernix::Ref<SourceReplicationGroup> _group;
   std::mutex _lock;
   Kernix::Ref<StateExecutor> _executor;
};

} // namespace Tav::PolicyEngine

// FullSyncLro: one full synchronisation of a source group: the daemon syncs
// every disk through the transport provider and the operation follows its
// task. A sync that needs the group reconnected (on-sync-start flag)
// reconnects it and starts again; a snapshot found in progress (114) is
// cancelled and the sync starts again whatever that cancel gave. A sync the
// system started treats every error as retriable and retries without a
// time limit; a sync the management server started retries retriable errors
// for 300 s.
#pragma once

#include "server/policyEngine/ReplicationGroupLro.h"

namespace Tav::PolicyEngine {

class FullSyncLro : public ReplicationGroupLro {
public:
   // fromServer: a management call asked for it (else the system).
   FullSyncLro(SourceReplicationGroup* group, bool fromServer, DoneCallback done);

   Kernix::Ref<Tav::Replica::TavManager::SyncTaskInfo> GetSyncTaskInfo() override;

protected:
   void DoAsyncWork() override;

private:
   class Steps;
   friend class Steps;

   const bool _fromServer;
};

} // namespace Tav::PolicyEngine

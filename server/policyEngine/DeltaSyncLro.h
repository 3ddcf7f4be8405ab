// DeltaSyncLro: one replica of a source group: a daemon snapshot, a daemon
// sync of that snapshot through the transport provider, and the snapshot's
// retirement. A sync or reconnect that fails for good, a retire refused for
// a disk set mismatch (161) and a snapshot found already in progress (114)
// cancel the snapshot instead (abort reason 11 unless an Abort recorded one
// first and the cancel came at a cancel check); a sync failing with the
// on-sync-start flag reconnects the group and syncs the same snapshot again.
// Retriable errors are retried with jitter, without a time limit when the
// scheduler started the replica, else for 300 s.
//
// Progress: the sync task's percent p is shown as p * 0.98 + 1 (1..99);
// completion shows 100.
#pragma once

#include <cstdint>
#include <string>

#include "platform/kernix/Optional.h"
#include "server/policyEngine/ReplicationGroupLro.h"

namespace Tav::PolicyEngine {

// The text of an abort reason in the abort event ("paused", "serverAborted").
const char* DeltaAbortReasonText(uint32_t reason);

class DeltaSyncLro : public ReplicationGroupLro {
public:
   DeltaSyncLro(SourceReplicationGroup* group, const Kernix::Optional<std::string>& label, EventOrigin origin,
                DoneCallback done);

   // Records the reason (5 paused, 8 the group is destroyed) and cancels.
   void Abort(uint32_t reason);
   uint32_t GetAbortReason();

   Kernix::Ref<Tav::Replica::TavManager::SyncTaskInfo> GetSyncTaskInfo() override;

   // The operation's percent for a sync task's reported percent.
   static uint32_t ProgressFromSyncPercent(int32_t percent);

protected:
   void DoAsyncWork() override;

private:
   class Steps;
   friend class Steps;

   void SetAbortReason(uint32_t reason);

   const Kernix::Optional<std::string> _label;
   uint32_t _abortReason = 0;
};

} // namespace Tav::PolicyEngine

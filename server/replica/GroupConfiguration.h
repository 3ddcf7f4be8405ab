// GroupConfiguration: how a replication group replicates: the update of
// its replication configuration (RPO, retention policy, encryption
// requirement, trusted site, auto pin, incremental snapshots), the group's
// recovery file that records it, and pauses of its replication.
//
// An update is checked in the call (a refused one starts no task), then
// runs as an operation: partial instances are pruned, each setting is
// written into the group row first and only then into the published
// configuration (the first failure ends the update; settings already
// applied stay applied), and the recovery file is rewritten. A changed RPO
// recomputes the published RPO violation and re-arms its timer. A changed
// retention policy runs under the group-operation guard in shared mode, so
// it overlaps no prune, extension or archive, and has the instance list
// re-read afterwards.
//
// It owns the pause: the timer that ends the pause in force and the count
// of pauses, so that a pause ended early by a newer one does not resume the
// network. The published configuration is the group object's
// (GroupCore::Locked).
//
// Locks: an update takes the group state's write lock, then the object's
// write lock; the pause takes only the object's lock. UpdateRepConfigLocked
// and StopPauseLocked take the scope their caller holds.
//
// Threads: safe for concurrent use. Not copyable.
#pragma once

#include <cstdint>

#include "server/replica/GroupCore.h"
#include "server/replica/GroupInstances.h"
#include "server/replica/GroupRpoViolation.h"

namespace Kernix::System {
class ScheduledItem;
}

namespace TavServer {

class GroupConfiguration {
public:
   GroupConfiguration(GroupCore& core, GroupRpoViolation& rpo, GroupInstances& instances);
   ~GroupConfiguration();
   GroupConfiguration(const GroupConfiguration&) = delete;
   GroupConfiguration& operator=(const GroupConfiguration&) = delete;

   // ---- the replication configuration ----
   // Refused: the API's older form.
   void UpdateRepConfig(Tav::Replica::ReplicationConfig* newConfig);
   // Checks newConfig (throws the fault of a refused one) and starts the
   // update; result is its task.
   void UpdateRepConfigV2(Tav::Replica::ReplicationConfig* newConfig, Kernix::Ref<Zulat::MoRef>& result);
   // The update's work: prune, apply, record the recovery file.
   TavError UpdateRepConfigWork(const Tav::Replica::ReplicationConfig& newConfig, bool policyChanged);
   // REQUIRES: the group state's write lock.
   TavError UpdateRepConfigLocked(GroupCore::WriteLocked& group, const Tav::Replica::ReplicationConfig& newConfig,
                                  bool policyChanged);
   // Records the group in its recovery file.
   TavError RecordRecoveryState();

   // ---- pauses ----
   // Refuses a duration below 0 or above 2^31 - 1 seconds (InvalidArgument
   // "duration"); else pauses at once, under a task.
   void PauseReplication(long duration, Kernix::Ref<Zulat::MoRef>& result);
   // Pauses the group's network for durationSec seconds (0: ends at once);
   // a pause in force is replaced.
   void DoPauseReplication(int64_t durationSec);
   // The pause in force (tests and the replication manager's logs).
   bool IsReplicationPaused();
   // At the group's teardown: the pause's timer goes.
   void StopPauseLocked(GroupCore::WriteLocked& group);

private:
   void PauseEnd(int64_t generation);

   GroupCore& _core;
   GroupRpoViolation& _rpo;
   GroupInstances& _instances;
   Kernix::Ref<Kernix::System::ScheduledItem> _pauseTimer; // under the object's lock
   int64_t _pauseGeneration = 0;                           // under the object's lock
};

} // namespace TavServer

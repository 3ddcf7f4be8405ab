// ScheduledReplicationObj: how the replication scheduler sees one source
// replication group, and the small types both sides share.
//
// The scheduler calls every operation with its own mutex held, so the lock
// order is the scheduler's mutex before the group's lock; a group therefore
// never calls into the scheduler except through ReplicationScheduler::
// RefreshState, which takes no scheduler lock on the caller's thread.
#pragma once

#include "platform/kernix/Object.h"
#include "platform/kernix/Optional.h"
#include "platform/zulat/MoRef.h"

#include <cstdint>
#include <string>

namespace Tav::PolicyEngine {

// Who asked for a source-group operation: 0 the scheduler ("ZR Scheduler"),
// 1 a management call ("ZR Server"), 2 the system ("System"); its text goes
// into every event the operation causes.
enum class EventOrigin : int { Scheduler = 0, Server = 1, System = 2 };

// The states of a source group (names as the log prints them).
enum SourceGroupState : uint32_t {
   GROUP_STATE_NONE = 0,           // not activated at the target yet, or a full sync was refused
   GROUP_STATE_ACTIVATING = 1,     // an activation (first or reconnect) runs
   GROUP_STATE_INACTIVE = 2,       // connected and idle: ready for a replica
   GROUP_STATE_CONSISTENT_MDV = 3, // a replica (snapshot, delta sync, retire) runs
   GROUP_STATE_SYNC = 4,           // a full sync runs
   GROUP_STATE_ABORTING_MDV = 5,   // the active snapshot is being cancelled
   GROUP_STATE_ERROR = 6,
};

class ScheduledReplicationObj : public virtual Kernix::Object {
public:
   // Fixed at creation, read without a lock.
   virtual std::string GetGroupId() const = 0;
   virtual std::string GetVmInstanceUuid() const = 0;
   // The figures of the last finished replica: its duration in milliseconds
   // and its byte count (either pointer may be null). The scheduler feeds
   // its estimators only when this returns true: exactly once per replica
   // that finished successfully, the group keeping the figures from its
   // success until this call.
   virtual bool GetLastReplicaStats(uint64_t* lastDurationMs, uint64_t* bytes) = 0;
   // RPO in minutes, state (SourceGroupState), paused, the start of the last
   // completed replica (monotonic seconds; 0xFFFFFFFF when none) and of the
   // running one (-1 when none). Either pointer may be null.
   virtual void GetScheduleState(int64_t* rpoMinutes, uint32_t* state, bool* paused, uint32_t* lastCompletedStart,
                                 int32_t* currentStart) = 0;
   // Starts a replica and returns its task. A refusal (busy, destroyed, not
   // connected, wrong state) is raised as an API fault (a Kernix::Throwable).
   virtual Kernix::Ref<Zulat::MoRef> CreateInstance(EventOrigin origin, const Kernix::Optional<std::string>& label) = 0;

protected:
   ~ScheduledReplicationObj() override = default;
};

} // namespace Tav::PolicyEngine

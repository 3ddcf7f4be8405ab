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

// The states of a source group, as the log prints them.
enum SourceGroupState : uint32_t {
   GROUP_STATE_NONE = 0,           // not activated at the target yet, or a full sync was refused
   GROUP_STATE_ACTIVATING = 1,     // an activation (first or reconnect) runs
   GROUP_STATE_INACTIVE = 2,       // connected and idle: ready for a replica
   GROUP_STATE_CONSISTENT_MDV = 3, // a replica (snapshot, delta sync, retire) runs
   GROUP_STATE_SYNC = 4,           // a full sync runs
   GROUP_STATE_ABORTING_MDV = 5,   // the active snapshot is being cancelled
   GROUP_STATE_ERROR = 6,
};

// Who asked for a source-group operation; its text goes into every event the
// operation causes.
enum class EventOrigin : uint32_t {
   Scheduler = 0, // "ZR Scheduler"
   Server = 1,    // "ZR Server"
   System = 2,    // "System"
};

class ScheduledReplicationObj : public virtual Kernix::Object {
public:
   // The group id; fixed at creation, read without a lock.
   virtual std::string GetGroupId() const = 0;
   // The virtual machine's instance uuid; fixed at creation.
   virtual std::string GetVmInstanceUuid() const = 0;
   // The figures of the last finished replica: its duration in milliseconds
   // and its byte count (either pointer may be null). Returns true exactly
   // when these figures belong to a replica that finished successfully and
   // have not been handed out yet: the group keeps them from its success
   // until this call, and a second call returns false until the next
   // successful replica. Takes the group's lock.
   virtual bool GetLastReplicaStats(uint64_t* lastDurationMs, uint64_t* bytes) = 0;
   // The group as the scheduler plans it: RPO in minutes, state, paused,
   // the start of the last completed replica and of the running one
   // (monotonic seconds; -1, i.e. 0xFFFFFFFF, when there is none). Takes the
   // group's read lock.
   virtual void GetScheduleState(uint32_t* rpoMinutes, SourceGroupState* state, bool* paused,
                                 uint32_t* lastCompletedStart, uint32_t* currentStart) = 0;
   // Starts a replica (a delta-sync operation) and returns its task. A
   // refusal (busy, destroyed, not connected, wrong state) is raised as an
   // API fault, a Kernix::Throwable.
   virtual Kernix::Ref<Zulat::MoRef> CreateInstance(EventOrigin origin, const Kernix::Optional<std::string>& label) = 0;

protected:
   ~ScheduledReplicationObj() override = default;
};

} // namespace Tav::PolicyEngine

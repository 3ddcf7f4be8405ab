// ReplicationPolicyEngine: turns the replication scheduler's view of its
// groups into a ReplicationSchedule of replica start times.
//
// Engines hold no lock: their state is fixed after construction, except the
// genetic engine's runner, which only ComputeSchedule touches. The scheduler
// therefore never runs two computations of one engine at the same time.
#pragma once

#include "platform/kernix/Logger.h"
#include "platform/kernix/Object.h"
#include "server/policyEngine/ReplicationSchedule.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Tav::PolicyEngine {

// One group as a schedule computation sees it. All times are whole seconds
// of the process's monotonic clock.
struct GroupSchedulingState {
   std::string groupId;
   int32_t rpo = 0;               // seconds
   bool inProgress = false;       // a replica of the group runs
   int32_t lastStart = 0;         // start of the last (or running) replica
   int32_t estimatedDuration = 1; // seconds, at least 1
   double estimatedBandwidth = 0; // MB/s
};

class ReplicationPolicyEngine : public Kernix::Shared<ReplicationPolicyEngine> {
public:
   ReplicationPolicyEngine(Kernix::Ref<Kernix::Service::Logger> log, double maxBandwidth)
      : _log(std::move(log)),
        _maxBandwidth(maxBandwidth)
   {}
   virtual ~ReplicationPolicyEngine() = default;
   ReplicationPolicyEngine(const ReplicationPolicyEngine&) = delete;
   ReplicationPolicyEngine& operator=(const ReplicationPolicyEngine&) = delete;

   // A new schedule created at now; never null, never an error. groups come
   // in ascending order of group id and are not changed.
   virtual Kernix::Ref<ReplicationSchedule> ComputeSchedule(uint32_t now,
                                                            const std::vector<GroupSchedulingState>& groups) = 0;

protected:
   Kernix::Ref<Kernix::Service::Logger> _log;
   double _maxBandwidth;
};

} // namespace Tav::PolicyEngine

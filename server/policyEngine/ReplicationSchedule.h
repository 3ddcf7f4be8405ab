// ReplicationSchedule: the result of one schedule computation, the planned
// replica starts in time order, stamped with the monotonic second at which it
// was computed.
//
// Immutable once built, so the scheduler's work queue and its scheduling
// thread share it by counted references without a lock.
#pragma once

#include "platform/kernix/Object.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Tav::PolicyEngine {

struct ScheduleEntry {
   int32_t time = 0; // monotonic second at which the replica should start
   std::string groupId;
};

class ReplicationSchedule : public Kernix::Shared<ReplicationSchedule> {
public:
   // REQUIRES: entries in non-decreasing order of time (the engines sort them
   // first); a violation ends the process.
   ReplicationSchedule(std::vector<ScheduleEntry> entries, uint32_t time);

   const std::vector<ScheduleEntry> _entries;
   const uint32_t time;
};

} // namespace Tav::PolicyEngine

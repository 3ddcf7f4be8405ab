// What the scheduler's tests share: a log channel at the most detailed level,
// a capture of the lines written while it lives, and a group's scheduling
// state made in one call.
#pragma once

#include "platform/kernix/App.h"
#include "platform/kernix/Logger.h"
#include "server/policyEngine/ReplicationPolicyEngine.h"
#include "shared/TavLogger.h"
#include "tests/support/LogCapture.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace SchedulerTest {

inline Kernix::Ref<Kernix::Service::Logger> Channel()
{
   if (!Kernix::Service::IsAppInitialized()) {
      Kernix::Service::InitApp(nullptr);
   }
   // The level is set through the plain pointer, before the reference holds
   // it: GCC at -O3 otherwise follows the reference's null branch into the
   // store and reports a write into nothing.
   Kernix::Service::Logger* log = TavLogger::SchedulerLog();
   log->SetLevel(Kernix::Service::Logger::LEVEL_TRIVIA);
   return Kernix::Ref<Kernix::Service::Logger>(log);
}

using TavTest::LogCapture;

inline Tav::PolicyEngine::GroupSchedulingState Group(const std::string& id, int32_t rpo, int32_t last, int32_t duration,
                                                     bool inProgress = false, double bandwidth = 1.0)
{
   Tav::PolicyEngine::GroupSchedulingState g;
   g.groupId = id;
   g.rpo = rpo;
   g.lastStart = last;
   g.estimatedDuration = duration;
   g.inProgress = inProgress;
   g.estimatedBandwidth = bandwidth;
   return g;
}

} // namespace SchedulerTest

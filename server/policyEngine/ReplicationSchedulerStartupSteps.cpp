// The replication scheduler's rows of the start-up and stop sequences: with
// the platform's libraries, on the source side only.

#include "platform/kernel/FeatureSwitch.h"
#include "platform/kernix/Logger.h"
#include "server/core/StartupSequence.h"
#include "server/core/TavInitializationOptions.h"
#include "server/policyEngine/ReplicationPolicyEngineFactory.h"
#include "server/policyEngine/ReplicationScheduler.h"
#include "shared/TavLogger.h"

namespace {

using namespace TavServer;
using Tav::PolicyEngine::ReplicationScheduler;

const StartupStepRegistration sReplicationScheduler(
   StartupStep::PlatformLibraries,
   [](StartupContext&) {
      if (FeatureSwitch_IsOn(FEATURE_SWITCH_SOURCE_SIDE) == 0) {
         return StepOutcome::Continue();
      }
      const std::string& name = TavInitializationOptions::replicationSchedulerAlgo;
      uint32_t algorithm = Tav::PolicyEngine::AlgorithmFromString(name);
      if (algorithm == Tav::PolicyEngine::SCHEDULER_ALGORITHM_UNKNOWN) {
         Kernix::Service::Log(TavLogger::MainLog(), Kernix::Service::Logger::LEVEL_WARNING,
                              "Unknown replication scheduler algorithm: '%1', falling back to: '%2'", name,
                              Tav::PolicyEngine::AlgorithmToString(Tav::PolicyEngine::SCHEDULER_ALGORITHM_HYBRID));
         algorithm = Tav::PolicyEngine::SCHEDULER_ALGORITHM_HYBRID;
      }
      Kernix::Ref<ReplicationScheduler> scheduler(new ReplicationScheduler(algorithm));
      const std::string& report = TavInitializationOptions::replicationScheduleReportPath;
      if (!report.empty() && report.front() != '/') {
         // Relative to whatever folder the server happened to start in,
         // the page would be lost to whoever looks for it.
         Kernix::Service::Log(TavLogger::MainLog(), Kernix::Service::Logger::LEVEL_WARNING,
                              "replicationScheduleReportPath '%1' is not an absolute path; no schedule page is written",
                              report);
      } else if (!report.empty()) {
         scheduler->SetReportPath(report);
      }
      ReplicationScheduler::SetInstance(scheduler.get());
      ReplicationScheduler::Get()->Start();
      return StepOutcome::Continue();
   },
   5);

// With the platform libraries' teardown, before the set-up object goes.
const StopStepRegistration sStopReplicationScheduler(
   StopStep::PlatformLibraries,
   [] {
      if (ReplicationScheduler* scheduler = ReplicationScheduler::Get()) {
         scheduler->Stop();
      }
   },
   -10);

} // namespace

// The policy-engine statistics provider's row of the start-up sequence:
// with the platform's libraries, on the source side only. A provider that
// cannot start is only a warning.

#include "platform/kernel/FeatureSwitch.h"
#include "platform/kernix/Logger.h"
#include "server/core/StartupSequence.h"
#include "server/policyEngine/PeStatsProvider.h"
#include "shared/TavLogger.h"

namespace {

using namespace TavServer;

const StartupStepRegistration sPeStatsProvider(
   StartupStep::PlatformLibraries,
   [](StartupContext&) {
      if (FeatureSwitch_IsOn(FEATURE_SWITCH_SOURCE_SIDE) != 0 && !Tav::PolicyEngine::PeStatsProvider::Start()) {
         Kernix::Service::Log(TavLogger::MainLog(), Kernix::Service::Logger::LEVEL_WARNING,
                              "Failed to initialize policy engine stats provider");
      }
      return StepOutcome::Continue();
   },
   11);

} // namespace

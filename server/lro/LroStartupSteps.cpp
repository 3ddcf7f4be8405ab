// The long-running operations' rows of the server's start-up and stop
// sequences.

#include "server/core/StartupSequence.h"
#include "server/lro/DiskCopyLro.h"
#include "server/lro/DiskPrune.h"
#include "server/lro/LroRegistry.h"

namespace {

using namespace TavServer;

// The registry exists before main loads the configuration; its throttle
// limits are taken again here, once the configured values are in the
// option variables, so that configured limits apply.
const StartupStepRegistration sThrottleLimits(StartupStep::TaskManager, [](StartupContext&) {
   GetLroRegistry().ReadThrottleLimits();
   DiskPrune::InstallExtendFinalizer();
   DiskCopyLro::InstallForStorage();
   return StepOutcome::Continue();
});

// No operation starts from here on; the stop waits for every running one.
const StopStepRegistration sStopLros(StopStep::LongRunningOperations, [] { GetLroRegistry().StopAndWaitAll(); });

} // namespace

// The source-side transport's rows of the start-up and stop sequences.

#include "server/core/MainOptions.h"
#include "server/core/StartupSequence.h"
#include "server/transport/TavTransportAdapter.h"

namespace {

using namespace TavServer;

const StartupStepRegistration sTransportProvider(StartupStep::TransportProvider, [](StartupContext&) {
   RegisterTavTransport(MainOptions::ioServicePoolThreadCount);
   return StepOutcome::Continue();
});

// Before the statistics service and the IO thread pool stop.
const StopStepRegistration sUnregisterTransport(StopStep::UnregisterTransport, [] { UnregisterTavTransport(); });

} // namespace

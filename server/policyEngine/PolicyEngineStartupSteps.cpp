// The policy engine's rows of the start-up sequence.

#include "server/core/StartupSequence.h"
#include "server/policyEngine/TransportServiceImpl.h"

namespace {

using namespace TavServer;

const StartupStepRegistration sTransportService(StartupStep::TransportService, [](StartupContext&) {
   Tav::PolicyEngine::CreateTransportService();
   return StepOutcome::Continue();
});

} // namespace

// The policy engine's rows of the start-up sequence.

#include "server/core/StartupSequence.h"
#include "server/mgmt/TavManagerImpl.h"
#include "server/policyEngine/PolicyEngineSourceGroups.h"
#include "server/policyEngine/TransportServiceImpl.h"

namespace {

using namespace TavServer;

const StartupStepRegistration sTransportService(StartupStep::TransportService, [](StartupContext&) {
   Tav::PolicyEngine::CreateTransportService();
   return StepOutcome::Continue();
});

// The source-side manager starts the policy tracker, so its groups follow
// the local host's protected machines from here on.
const StartupStepRegistration sSourceManager(StartupStep::SourceManager, [](StartupContext&) {
   TavPrimary::InstallSourceGroupEngine(Tav::PolicyEngine::GetPolicyEngineSourceGroups());
   TavPrimary::CreateSourceSideManager();
   return StepOutcome::Continue();
});

} // namespace

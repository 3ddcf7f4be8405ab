// The start-up and shutdown rows of the management services.
#include "server/core/StartupSequence.h"
#include "server/mgmt/ServerManagerImpl.h"
#include "server/mgmt/SessionManagerImpl.h"

namespace TavServer {
namespace {

// After the broker tokens: from here on every call but the logins needs a
// logged-in session.
const StartupStepRegistration sManagers(StartupStep::SessionAndServerManagers, [](StartupContext&) {
   CreateSessionManager();
   CreateServerManager();
   return StepOutcome::Continue();
});

const MainShutdownStepRegistration sManagersDown(MainShutdownStep::Managers, [] {
   DestroySessionManager();
   DestroyServerManager();
});

} // namespace
} // namespace TavServer

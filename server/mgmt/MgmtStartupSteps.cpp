// The start-up and shutdown rows of the management services.
#include "server/core/StartupSequence.h"
#include "server/mgmt/ServerManagerImpl.h"
#include "server/mgmt/SessionManagerImpl.h"
#include "server/mgmt/StorageMap.h"
#include "server/storage/GroupStorageHandler.h"

namespace TavServer {
namespace {

// After the broker tokens: from here on every call but the logins needs a
// logged-in session.
const StartupStepRegistration sManagers(StartupStep::SessionAndServerManagers, [](StartupContext&) {
   CreateSessionManager();
   CreateServerManager();
   return StepOutcome::Continue();
});

const StartupStepRegistration sStorageMap(StartupStep::StorageMap, [](StartupContext&) {
   StorageMap::CreateStorageMap();
   StorageManagerHooks hooks;
   hooks.localHostReaches = [](const std::string& ds) { return StorageMap::Get()->LocalHostReaches(ds); };
   StorageManagerHooks::Install(hooks);
   return StepOutcome::Continue();
});

const MainShutdownStepRegistration sManagersDown(MainShutdownStep::Managers, [] {
   DestroySessionManager();
   DestroyServerManager();
});

} // namespace
} // namespace TavServer

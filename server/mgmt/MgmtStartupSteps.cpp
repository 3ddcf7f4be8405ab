// The start-up and shutdown rows of the management services.
#include "platform/kernix/Logger.h"
#include "server/core/StartupSequence.h"
#include "server/db/DbServices.h"
#include "server/mgmt/ServerManagerImpl.h"
#include "server/mgmt/SessionManagerImpl.h"
#include "server/mgmt/StorageManagerImpl.h"
#include "server/mgmt/StorageMap.h"
#include "shared/TavLogger.h"

namespace TavServer {
namespace {

// After the broker tokens: from here on every call but the logins needs a
// logged-in session.
const StartupStepRegistration sManagers(StartupStep::SessionAndServerManagers, [](StartupContext&) {
   CreateSessionManager();
   CreateServerManager();
   return StepOutcome::Continue();
});

// The storage map, then the storage manager, which makes the local host. A
// local host whose datastores are not known yet (its agent has not answered)
// does not stop the start: they come with its connection.
const StartupStepRegistration sStorageMap(StartupStep::StorageMap, [](StartupContext&) {
   StorageMap::CreateStorageMap();
   // Where the database looks for a group the mapping cache does not know.
   DbServices::Hooks db = DbServices::Get();
   db.localDatastores = [](std::set<std::string>& out) {
      out.merge(StorageMap::Get()->LocalHostDatastores());
      return TavError::NONE;
   };
   DbServices::Install(db);
   CreateStorageManager().Ignored(TavLogger::StorageManagerLog(), Kernix::Service::Logger::LEVEL_WARNING);
   return StepOutcome::Continue();
});

const StopStepRegistration sStorageManagerStop(StopStep::StorageManager, [] {
   if (Kernix::Ref<StorageManagerImpl> manager = StorageManagerImpl::GetIfCreated())
      manager->Cleanup();
});

const MainShutdownStepRegistration sManagersDown(MainShutdownStep::Managers, [] {
   DestroySessionManager();
   DestroyServerManager();
});

} // namespace
} // namespace TavServer

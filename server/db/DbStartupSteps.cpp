// The database's rows of the server's start-up and shutdown sequences.

#include <chrono>
#include <set>

#include "server/core/MaintenanceModes.h"
#include "server/core/StartupSequence.h"
#include "server/db/DbEngine.h"
#include "server/db/DbEngineCache.h"
#include "server/db/DbLog.h"
#include "server/db/DbServices.h"
#include "server/db/DbTransactionGate.h"
#include "server/db/DistDb.h"
#include "server/db/GroupMapCache.h"
#include "shared/Path.h"

namespace {

using namespace TavServer;

// Before any SQLite call: SQLite's configuration and the file-system layers.
// Without them no database can be opened, so a failure ends start-up.
const StartupStepRegistration sDbEngine(StartupStep::DbEngine, [](StartupContext&) {
   TavError err = DbEngine::Initialize();
   if (err) {
      DbLogf(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_ERROR, "Cannot initialize the database engine: %1",
             err.Summarize());
      return StepOutcome::Fail();
   }
   return StepOutcome::Continue();
});

// Until the storage map knows the host's datastores, they are the folders
// under the volumes root: where a group the cache does not know yet is
// looked for.
TavError VolumesRootDatastores(std::set<std::string>& out)
{
   out.merge(Path::MountedDatastores());
   return TavError::NONE;
}

// An empty mapping cache (filled by the first rescan of the host's
// datastores) and the idle purge of group databases.
const StartupStepRegistration sGroupDbLayer(StartupStep::GroupDbLayer, [](StartupContext&) {
   DbServices::Hooks hooks = DbServices::Get();
   if (!hooks.localDatastores) {
      hooks.localDatastores = VolumesRootDatastores;
      DbServices::Install(hooks);
   }
   DistDb::Start(Kernix::Ref<GroupMapCache>(new GroupMapCache()));
   return StepOutcome::Continue();
});

// The one-shot owner changes of the maintenance modes.
const struct OwnerUpdateModes {
   OwnerUpdateModes()
   {
      MaintenanceModes::SetUpdateMappingOwner(&DistDb::UpdateMappingOwner);
      MaintenanceModes::SetUpdateGroupOwner(&DistDb::UpdateDbOwner);
   }
} sOwnerUpdateModes;

// Last of the storage clean-up: the purge thread stops and every database no
// handle holds is closed.
const MainShutdownStepRegistration sEngineCache(
   MainShutdownStep::StorageInfrastructure, [] { DbEngineCache::Get().Shutdown(); }, 100);

// Each end of the process ends it from its own thread right after: the
// statement sequences under way on other threads finish first and later
// ones wait for the end.
void CloseTransactionGate()
{
   constexpr std::chrono::seconds kBound(15);
   if (!DbTransactionGate::Get().Close(kBound)) {
      DbLogf(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_WARNING,
             "Stopping with database transactions still under way after %1 seconds", kBound.count());
   }
}

// The very last of the stop, after the cleanup index work.
const StopStepRegistration sStopDbTransactions(StopStep::PlatformLibraries, CloseTransactionGate, 110);

// The last of the main thread's storage clean-up, once the purge thread has
// stopped: a sequence it began would otherwise wait for the end while the
// cache waits for it.
const MainShutdownStepRegistration sMainDbTransactions(MainShutdownStep::StorageInfrastructure, CloseTransactionGate,
                                                       110);

// The end of a maintenance mode, after the cleanup index work.
const struct ModeEndWait {
   ModeEndWait() { MaintenanceModes::AddEndWait(110, CloseTransactionGate); }
} sModeEndWait;

} // namespace

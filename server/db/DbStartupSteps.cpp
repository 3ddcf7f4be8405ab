// The database's rows of the server's start-up and shutdown sequences.

#include "server/core/StartupSequence.h"
#include "server/db/DbEngine.h"
#include "server/db/DbEngineCache.h"
#include "server/db/DbLog.h"
#include "server/db/DistDb.h"
#include "server/db/GroupMapCache.h"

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

// An empty mapping cache (filled by the first rescan of the host's
// datastores) and the idle purge of group databases.
const StartupStepRegistration sGroupDbLayer(StartupStep::GroupDbLayer, [](StartupContext&) {
   DistDb::Start(Kernix::Ref<GroupMapCache>(new GroupMapCache()));
   return StepOutcome::Continue();
});

// Last of the storage clean-up: the purge thread stops and every database no
// handle holds is closed.
const MainShutdownStepRegistration sEngineCache(
   MainShutdownStep::StorageInfrastructure, [] { DbEngineCache::Get().Shutdown(); }, 100);

} // namespace

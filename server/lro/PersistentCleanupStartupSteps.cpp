// The persistent cleanups' rows of the server's start-up and stop: after the
// storage manager, whose services the cleanups use, the stored cleanups of
// the local host's datastores restart and the periodic stamp and takeover
// begin; the stop lets the index work under way finish.
#include "platform/kernix/Logger.h"
#include "server/core/MaintenanceModes.h"
#include "server/core/StartupSequence.h"
#include "server/lro/PersistentCleanup.h"
#include "shared/TavLogger.h"

namespace {

using namespace TavServer;

// Second on its row: the storage manager installs the cleanups' services first.
const StartupStepRegistration sPersistentCleanups(
   StartupStep::PersistentCleanups,
   [](StartupContext&) {
      TavError err = PersistentCleanup::Init();
      if (err) {
         err.PrintMessages(TavLogger::PersistentCleanupLog(), Kernix::Service::Logger::LEVEL_ERROR);
         return StepOutcome::Fail();
      }
      return StepOutcome::Continue();
   },
   1);

// Last of the stop: the process ends right after, from this thread, while the
// thread pool may be inside an index transaction.
const StopStepRegistration sStopIndexWork(
   StopStep::PlatformLibraries, [] { PersistentCleanup::StopIndexWork(); }, 100);

// The main thread's own end, when the run loop returns, ends the process as
// abruptly: the index work under way finishes before the database layer shuts
// down.
const MainShutdownStepRegistration sMainStopIndexWork(
   MainShutdownStep::StorageInfrastructure, [] { PersistentCleanup::StopIndexWork(); }, 90);

// A maintenance mode ends the process as soon as its work is done, while the
// cleanups that start-up restarted may be inside an index.
const struct ModeEndWait {
   ModeEndWait()
   {
      MaintenanceModes::AddEndWait(100, [] { PersistentCleanup::StopIndexWork(); });
   }
} sModeEndWait;

} // namespace

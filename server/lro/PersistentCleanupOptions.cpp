#include "server/lro/PersistentCleanupOptions.h"

#include "server/config/TavConfigManager.h"
#include "platform/kernix/Stress.h"
#include "shared/StressRegisterer.h"

namespace TavServer::PersistentCleanupOptions {

long cleanupInitialDelaySec = 1L;
long cleanupMaxDelaySec = 300L;
int cleanupMaxRetries = 4096;
long cleanupPrePostStressDelaySec = 30L;
long cleanupPendingDecRefDelaySec = 5L;
long cleanupIndexTakeoverIntervalSec = 43200L;
long cfgCleanupPeriodicErrorRetry = 60L;
Kernix::Ref<Kernix::StressOption> delayPreCleanup;
Kernix::Ref<Kernix::StressOption> delayPostCleanup;
Kernix::Ref<Kernix::StressOption> errorsFailCleanup;
Kernix::Ref<Kernix::StressOption> crashAfterCleanupLogToDB;
Kernix::Ref<Kernix::StressOption> crashAfterCleanup;
Kernix::Ref<Kernix::StressOption> crashBeforeCleanupRemoveFromDB;

} // namespace TavServer::PersistentCleanupOptions

namespace {

using namespace TavServer::PersistentCleanupOptions;

const bool sRegistered = [] {
   TavConfigManager* config = TavConfigManager::GetInstance();
   StressRegisterer* stress = GetStressRegisterer();
   TavConfigManager::RegisterOption(config, &cleanupInitialDelaySec, "cleanupInitialDelaySec", "Persistent Cleanup", "",
                                    false, "Long");
   TavConfigManager::RegisterOption(config, &cleanupMaxDelaySec, "cleanupMaxDelaySec", "Persistent Cleanup", "", false,
                                    "Long");
   TavConfigManager::RegisterOption(config, &cleanupMaxRetries, "cleanupMaxRetries", "Persistent Cleanup", "", false,
                                    "int");
   TavConfigManager::RegisterOption(config, &cleanupPrePostStressDelaySec, "cleanupPrePostStressDelaySec",
                                    "Persistent Cleanup", "", false, "Long");
   TavConfigManager::RegisterOption(config, &cleanupPendingDecRefDelaySec, "cleanupPendingDecRefDelaySec",
                                    "Persistent Cleanup", "", false, "Long");
   TavConfigManager::RegisterOption(config, &cleanupIndexTakeoverIntervalSec, "cleanupIndexTakeoverIntervalSec",
                                    "Persistent Cleanup", "", false, "Long");
   TavConfigManager::RegisterOption(config, &cfgCleanupPeriodicErrorRetry, "cfgCleanupPeriodicErrorRetry",
                                    "Persistent Cleanup", "", false, "Long");
   delayPreCleanup = stress->NewOption("delay.preCleanup", 0, 1000000, 0, 0, "Delay before running a cleanup.");
   delayPostCleanup = stress->NewOption("delay.postCleanup", 0, 1000000, 0, 0, "Delay after running a cleanup.");
   errorsFailCleanup = stress->NewOption("errors.failCleanup", 0, 1000000, 0, 0, "Fail to do a cleanup.");
   crashAfterCleanupLogToDB =
      stress->NewOption("crash.afterCleanupLogToDB", 0, 1000000, 0, 0,
                        "Crash the TAV server after a cleanup is logged but before the cleanup actually happens.");
   crashAfterCleanup = stress->NewOption("crash.afterCleanup", 0, 1000000, 0, 0,
                                         "Crash the TAV server after a cleanup has run successfully.");
   crashBeforeCleanupRemoveFromDB =
      stress->NewOption("crash.beforeCleanupRemoveFromDB", 0, 1000000, 0, 0,
                        "Crash the TAV server after a cleanup is logged but before the cleanup actually happens.");
   return true;
}();

} // namespace

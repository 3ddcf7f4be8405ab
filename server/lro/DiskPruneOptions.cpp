#include "server/lro/DiskPruneOptions.h"

#include "server/config/TavConfigManager.h"
#include "platform/kernix/Stress.h"
#include "shared/StressRegisterer.h"

namespace TavServer::DiskPruneOptions {

int maxWaitGrandChildDiskRetries = 15;
int grandChildDiskWaitTimeMillis = 1000;
unsigned int diskConsolidateMinStatUpdateSec = 60u;
Kernix::Ref<Kernix::StressOption> crashConsolidatingBaseOnBase1;
Kernix::Ref<Kernix::StressOption> crashConsolidatingBaseOnBase2;
Kernix::Ref<Kernix::StressOption> crashConsolidatingBaseOnBase3;
Kernix::Ref<Kernix::StressOption> crashDiskPruneOnStart;
Kernix::Ref<Kernix::StressOption> errorsDiskPruneOnStart;
Kernix::Ref<Kernix::StressOption> crashDiskPruneOnCombine;
Kernix::Ref<Kernix::StressOption> errorsDiskPruneOnCombine;
Kernix::Ref<Kernix::StressOption> crashDiskPruneAfterCombine;
Kernix::Ref<Kernix::StressOption> errorsDiskPruneAfterCombine;
Kernix::Ref<Kernix::StressOption> crashDiskPruneOnReparent;
Kernix::Ref<Kernix::StressOption> errorsDiskPruneOnReparent;
Kernix::Ref<Kernix::StressOption> crashDiskPruneAfterReparent;
Kernix::Ref<Kernix::StressOption> errorsDiskPruneAfterReparent;
Kernix::Ref<Kernix::StressOption> crashDiskPruneOnZombify;
Kernix::Ref<Kernix::StressOption> errorsDiskPruneOnZombify;
Kernix::Ref<Kernix::StressOption> crashDiskPruneOnRm;
Kernix::Ref<Kernix::StressOption> errorsDiskPruneOnRm;
Kernix::Ref<Kernix::StressOption> crashDiskPruneAfterRm;
Kernix::Ref<Kernix::StressOption> errorsDiskPruneAfterRm;
Kernix::Ref<Kernix::StressOption> crashDuringRemoveDisk;
Kernix::Ref<Kernix::StressOption> crashAfterRevertDuringRunningPointMove;
Kernix::Ref<Kernix::StressOption> crashAfterCombineDuringRunningPointMove;

} // namespace TavServer::DiskPruneOptions

namespace {

using namespace TavServer::DiskPruneOptions;

const bool sRegistered = [] {
   TavConfigManager* config = TavConfigManager::GetInstance();
   StressRegisterer* stress = GetStressRegisterer();
   TavConfigManager::RegisterOption(config, &maxWaitGrandChildDiskRetries, "maxWaitGrandChildDiskRetries", "DiskPrune",
                                    "Maximum number of retries while waiting for grand child to be created.", false,
                                    "int");
   TavConfigManager::RegisterOption(
      config, &grandChildDiskWaitTimeMillis, "grandChildDiskWaitTimeMillis", "DiskPrune",
      "The amount of time in milliseconds to wait for grand child disk to be created before retrying.", false, "int");
   TavConfigManager::RegisterOption(
      config, &diskConsolidateMinStatUpdateSec, "diskConsolidateMinStatUpdateSec", "DiskPrune",
      "The minimum interval in seconds before we publish disk consolidate events to the observability system.", false,
      "uint32");
   crashConsolidatingBaseOnBase1 = stress->NewOption("crash.consolidatingBaseOnBase1", 0, 1000000, 0, 0,
                                                     "Crash server after removing parent-most basedisk backing");
   crashConsolidatingBaseOnBase2 = stress->NewOption(
      "crash.consolidatingBaseOnBase2", 0, 1000000, 0, 0,
      "Crash server after copying new parent-most basedisk descriptor (and potentially reparenting or grandchild)");
   crashConsolidatingBaseOnBase3 =
      stress->NewOption("crash.consolidatingBaseOnBase3", 0, 1000000, 0, 0,
                        "Crash server after descriptor-zombifying old parent-most instance");
   crashDiskPruneOnStart =
      stress->NewOption("crash.diskPruneOnStart", 0, 1000000, 0, 0, "Crash server during prune (on startup)");
   errorsDiskPruneOnStart =
      stress->NewOption("errors.diskPruneOnStart", 0, 1000000, 0, 0, "Inject an error during prune (on startup)");
   crashDiskPruneOnCombine =
      stress->NewOption("crash.diskPruneOnCombine", 0, 1000000, 0, 0, "Crash server during prune (on consolidate)");
   errorsDiskPruneOnCombine =
      stress->NewOption("errors.diskPruneOnCombine", 0, 1000000, 0, 0, "Inject an error during prune (on consolidate)");
   crashDiskPruneAfterCombine = stress->NewOption("crash.diskPruneAfterCombine", 0, 1000000, 0, 0,
                                                  "Crash server during prune (after consolidate)");
   errorsDiskPruneAfterCombine = stress->NewOption("errors.diskPruneAfterCombine", 0, 1000000, 0, 0,
                                                   "Inject an error during prune (after consolidate)");
   crashDiskPruneOnReparent =
      stress->NewOption("crash.diskPruneOnReparent", 0, 1000000, 0, 0, "Crash server during prune (on reparent)");
   errorsDiskPruneOnReparent =
      stress->NewOption("errors.diskPruneOnReparent", 0, 1000000, 0, 0, "Inject an error during prune (on reparent)");
   crashDiskPruneAfterReparent =
      stress->NewOption("crash.diskPruneAfterReparent", 0, 1000000, 0, 0, "Crash server during prune (after reparent)");
   errorsDiskPruneAfterReparent = stress->NewOption("errors.diskPruneAfterReparent", 0, 1000000, 0, 0,
                                                    "Inject an error during prune (after reparent)");
   crashDiskPruneOnZombify = stress->NewOption("crash.diskPruneOnZombify", 0, 1000000, 0, 0,
                                               "Crash server during prune (on zombify database update)");
   errorsDiskPruneOnZombify = stress->NewOption("errors.diskPruneOnZombify", 0, 1000000, 0, 0,
                                                "Inject an error during prune (on zombify database update)");
   crashDiskPruneOnRm =
      stress->NewOption("crash.diskPruneOnRm", 0, 1000000, 0, 0, "Crash server during prune (on disk remove)");
   errorsDiskPruneOnRm =
      stress->NewOption("errors.diskPruneOnRm", 0, 1000000, 0, 0, "Inject an error during prune (on disk remove)");
   crashDiskPruneAfterRm =
      stress->NewOption("crash.diskPruneAfterRm", 0, 1000000, 0, 0, "Crash server during prune (after disk remove)");
   errorsDiskPruneAfterRm = stress->NewOption("errors.diskPruneAfterRm", 0, 1000000, 0, 0,
                                              "Inject an error during prune (after disk remove)");
   crashDuringRemoveDisk =
      stress->NewOption("crash.duringRemoveDisk", 0, 1000000, 0, 0,
                        "Terminate server after removing disk instances, but before disk db entries are cleaned.");
   crashAfterRevertDuringRunningPointMove =
      stress->NewOption("crash.afterRevertDuringRunningPointMove", 0, 1000000, 0, 0,
                        "Crash after revert while moving the running point of a COW disk.");
   crashAfterCombineDuringRunningPointMove =
      stress->NewOption("crash.afterCombineDuringRunningPointMove", 0, 1000000, 0, 0,
                        "Crash after combine while moving the running point of a COW disk.");
   return true;
}();

} // namespace

#include "server/image/InstanceMgmtOptions.h"

#include "server/config/TavConfigManager.h"
#include "platform/kernix/Stress.h"
#include "shared/StressRegisterer.h"

namespace TavServer::InstanceMgmtOptions {

Kernix::Ref<Kernix::StressOption> crashPruneOnStart;
Kernix::Ref<Kernix::StressOption> errorsPruneOnMark;
Kernix::Ref<Kernix::StressOption> crashPruneAfterMark;
bool removeMPITsBeforeBaseDisks = true;
long minPITsForRansomware = 25L;
unsigned int groupConsolidateMinStatUpdateSec = 60u;

} // namespace TavServer::InstanceMgmtOptions

namespace {

using namespace TavServer::InstanceMgmtOptions;

const bool sRegistered = [] {
   TavConfigManager* config = TavConfigManager::GetInstance();
   StressRegisterer* stress = GetStressRegisterer();
   crashPruneOnStart = stress->NewOption("crash.pruneOnStart", 0, 1000000, 0, 0,
                                         "Crash on group instance prune operation before doing anything");
   errorsPruneOnMark =
      stress->NewOption("errors.pruneOnMark", 0, 1000000, 0, 0, "Inject an error on marking instance as pruned");
   crashPruneAfterMark =
      stress->NewOption("crash.pruneAfterMark", 0, 1000000, 0, 0,
                        "Crash on group instance prune operation right after marking the instance as pruned");
   TavConfigManager::RegisterOption(config, &removeMPITsBeforeBaseDisks, "removeMPITsBeforeBaseDisks", "Active Group",
                                    "Should the MPITs before the PIT with a base disk be removed. For now a base disk "
                                    "is only an extended disk. This is irrelevant if PITs were collapsed on the extend",
                                    false, "bool");
   TavConfigManager::RegisterOption(
      config, &minPITsForRansomware, "minPITsForRansomware", "Active Group",
      "The minimum number of PITs a replication should be configured with to be considered a ransomware replication, "
      "causing the removeMPITsBeforeBaseDisks config option to be ignored",
      false, "int64");
   TavConfigManager::RegisterOption(
      config, &groupConsolidateMinStatUpdateSec, "groupConsolidateMinStatUpdateSec", "Active Group",
      "The minimum interval in seconds before we publish group consolidation events to the observability system.",
      false, "uint32");
   return true;
}();

} // namespace

#include "server/wire/GroupClientHandlerOptions.h"

#include "server/config/TavConfigManager.h"
#include "platform/kernix/Stress.h"
#include "shared/StressRegisterer.h"

namespace TavServer::GroupClientHandlerOptions {

Kernix::Ref<Kernix::StressOption> errorsSessionID;
Kernix::Ref<Kernix::StressOption> errorsFailActivateGroup;
Kernix::Ref<Kernix::StressOption> otherLastCompletedStalenessUnset;
Kernix::Ref<Kernix::StressOption> otherLastCompletedStalenessHigher;
Kernix::Ref<Kernix::StressOption> otherCurrentStalenessUnset;
Kernix::Ref<Kernix::StressOption> otherCurrentStalenessHigher;
int maxUnrecoverableErrors = 3;
int maxIndependentInstances = 30;
int maxPartialInstancesOnStart = 3;
int maxInstancesOnStart = 3;

} // namespace TavServer::GroupClientHandlerOptions

namespace TavConfigOpts {
const TavConfigManager::RuntimeAccessor<int> maxPartialInstancesOnStart{
   &TavServer::GroupClientHandlerOptions::maxPartialInstancesOnStart};
const TavConfigManager::RuntimeAccessor<int> maxInstancesOnStart{
   &TavServer::GroupClientHandlerOptions::maxInstancesOnStart};
} // namespace TavConfigOpts

namespace {

using namespace TavServer::GroupClientHandlerOptions;

const bool sRegistered = [] {
   TavConfigManager* config = TavConfigManager::GetInstance();
   StressRegisterer* stress = GetStressRegisterer();
   errorsSessionID =
      stress->NewOption("errors.sessionID", 0, 100, 0, 10, "Reject client sessionID as invalid (when re-connecting).");
   errorsFailActivateGroup = stress->NewOption("errors.failActivateGroup", 0, 100, 0, 10, "Fail to activate a group");
   otherLastCompletedStalenessUnset = stress->NewOption("other.lastCompletedStalenessUnset", 0, 1000000, 0, 0,
                                                        "Unset the last delta time on get-server-state.");
   otherLastCompletedStalenessHigher =
      stress->NewOption("other.lastCompletedStalenessHigher", 0, 1000000, 0, 0,
                        "Return a higher value for the last delta time on get-server-state.");
   otherCurrentStalenessUnset = stress->NewOption("other.currentStalenessUnset", 0, 1000000, 0, 0,
                                                  "Unset the current delta time on get-server-state.");
   otherCurrentStalenessHigher =
      stress->NewOption("other.currentStalenessHigher", 0, 1000000, 0, 0,
                        "Return a higher value for the current delta time on get-server-state.");
   TavConfigManager::RegisterOption(config, &maxUnrecoverableErrors, "maxUnrecoverableErrors", "Group Client", "",
                                    false, "int");
   TavConfigManager::RegisterOption(config, &maxIndependentInstances, "maxIndependentInstances", "Group Client",
                                    "Maximum number of independent instances for the Qarn Quenbry use case.", false,
                                    "int");
   TavConfigManager::RegisterOption(config, &maxPartialInstancesOnStart, "maxPartialInstancesOnStart", "Group Client",
                                    "Maximum number of partial instances before forcing a prune during instance start.",
                                    true, "int");
   TavConfigManager::RegisterOption(
      config, &maxInstancesOnStart, "maxInstancesOnStart", "Group Client",
      "Maximum number of complete instances before forcing a prune during instance start.", true, "int");
   return true;
}();

} // namespace

#include "server/replica/BaseGroupImplOptions.h"

#include "server/config/TavConfigManager.h"
#include "platform/kernix/Stress.h"
#include "shared/StressRegisterer.h"

namespace TavServer::BaseGroupImplOptions {

int maxNumOfReportedLatestInstances = 200;
Kernix::Ref<Kernix::StressOption> delayDuringGetInstancesEx;

} // namespace TavServer::BaseGroupImplOptions

namespace {

using namespace TavServer::BaseGroupImplOptions;

const bool sRegistered = [] {
   TavConfigManager* config = TavConfigManager::GetInstance();
   StressRegisterer* stress = GetStressRegisterer();
   TavConfigManager::RegisterOption(
      config, &maxNumOfReportedLatestInstances, "maxNumOfReportedLatestInstances", "Group Instance",
      "The maximum number of latest instances that a group reports to the client.", false, "int");
   delayDuringGetInstancesEx = stress->NewOption("delay.duringGetInstancesEx", 0, 100, 0, 10,
                                                 "Add a sleep in the getInstancesEx SIREX method between getting the "
                                                 "available published instances and querying for the instance data.");
   return true;
}();

} // namespace

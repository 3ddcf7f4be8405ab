/*
 * Defines the tunable values of the group instance reports and registers them by name during
 * static initialisation.
 */
#include "server/replica/BaseGroupImplOptions.h"

#include "server/config/TavOptionTable.h"

namespace TavServer::BaseGroupImplOptions {

// Used as the default query limit and as the size of the published window.
int maxNumOfReportedLatestInstances = 200;
TavFaultPoint delayDuringGetInstancesEx;

} // namespace TavServer::BaseGroupImplOptions

namespace {

using namespace TavServer::BaseGroupImplOptions;
using namespace TavOptionTable;

// Rows point at the variables above, so readers use those directly without a lookup by name.
const Row kTable[] = {
   Boot(&maxNumOfReportedLatestInstances, "maxNumOfReportedLatestInstances", "int",
        "The maximum number of latest instances that a group reports to the client."),
   Fault(&delayDuringGetInstancesEx, "delay.duringGetInstancesEx", 0, 100, 0, 10,
         "Add a sleep in the getInstancesEx SIREX method between getting the available published instances and "
         "querying for the instance data."),
};

const bool sRegistered = Register("Group Instance", kTable);

} // namespace

#include "server/wire/GroupClientHandlerOptions.h"

#include "server/config/TavOptionTable.h"

namespace TavServer::GroupClientHandlerOptions {

TavFaultPoint errorsSessionID;
TavFaultPoint errorsFailActivateGroup;
TavFaultPoint otherLastCompletedStalenessUnset;
TavFaultPoint otherLastCompletedStalenessHigher;
TavFaultPoint otherCurrentStalenessUnset;
TavFaultPoint otherCurrentStalenessHigher;
int maxUnrecoverableErrors = 3;
int maxIndependentInstances = 30;
int maxPartialInstancesOnStart = 3;
int maxInstancesOnStart = 3;

} // namespace TavServer::GroupClientHandlerOptions

namespace {

using namespace TavServer::GroupClientHandlerOptions;
using namespace TavOptionTable;

const Row kTable[] = {
   Fault(&errorsSessionID, "errors.sessionID", 0, 100, 0, 10,
         "Reject client sessionID as invalid (when re-connecting)."),
   Fault(&errorsFailActivateGroup, "errors.failActivateGroup", 0, 100, 0, 10, "Fail to activate a group"),
   Fault(&otherLastCompletedStalenessUnset, "other.lastCompletedStalenessUnset",
         "Unset the last delta time on get-server-state."),
   Fault(&otherLastCompletedStalenessHigher, "other.lastCompletedStalenessHigher",
         "Return a higher value for the last delta time on get-server-state."),
   Fault(&otherCurrentStalenessUnset, "other.currentStalenessUnset",
         "Unset the current delta time on get-server-state."),
   Fault(&otherCurrentStalenessHigher, "other.currentStalenessHigher",
         "Return a higher value for the current delta time on get-server-state."),
   Boot(&maxUnrecoverableErrors, "maxUnrecoverableErrors", "int", ""),
   Boot(&maxIndependentInstances, "maxIndependentInstances", "int",
        "Maximum number of independent instances for the Qarn Quenbry use case."),
   Runtime(&maxPartialInstancesOnStart, "maxPartialInstancesOnStart", "int",
           "Maximum number of partial instances before forcing a prune during instance start."),
   Runtime(&maxInstancesOnStart, "maxInstancesOnStart", "int",
           "Maximum number of complete instances before forcing a prune during instance start."),
};

const bool sRegistered = Register("Group Client", kTable);

} // namespace

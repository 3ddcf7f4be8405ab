#include "server/storage/ActiveGroupOptions.h"

#include "server/config/TavOptionTable.h"

namespace TavServer::ActiveGroupOptions {

long idleDiskPeriodSecs = 120L;
std::string extendDiskPITHierarchyPolicy = "auto";
double extendDiskPITHierarchyPolicyAutoThreshold = 0.9;
TavFaultPoint crashAfterDiskComplete;
TavFaultPoint errorsFailDiskSnapshot;
TavFaultPoint errorsAbortDuringDiskSnapshot;
TavFaultPoint errorsAbortDuringLastDiskSnapshot;
TavFaultPoint crashDuringDiskSnapshot;
TavFaultPoint crashLastDiskSnapshotGap;
TavFaultPoint errorsFailConfigUpdate;
TavFaultPoint errorsAbortDuringConfigUpdate;
TavFaultPoint crashDuringConfigUpdate;
TavFaultPoint errorsFailQCFUpdate;
TavFaultPoint crashDuringQCFUpdate;
TavFaultPoint crashAfterConfigUpdate;
TavFaultPoint crashDuringExtendDisks;
TavFaultPoint errorsExtendingDisk;
TavFaultPoint errorsCompleteInstance;
TavFaultPoint errorsCompleteInstanceRetryCounter;

} // namespace TavServer::ActiveGroupOptions

namespace {

using namespace TavServer::ActiveGroupOptions;
using namespace TavOptionTable;

const Row kTable[] = {
   Boot(&idleDiskPeriodSecs, "idleDiskPeriodSecs", "Long",
        "Frequency with which a group's disks are checked to see if there are any idle connections to the storage host "
        "that can be cleaned up."),
   Enum(&extendDiskPITHierarchyPolicy, "extendDiskPITHierarchyPolicy", {"collapse", "preserve", "auto"},
        "Determines how the extend creates the base disk it extends - by collapsing to end up with 1 base disk, by "
        "making a deep copy of the top-most delta to preserve the hierarchy, or a runtime choice between the twoNote: "
        "'collapse' will leave the replication in an unrecoverable state until the next instance is created"),
   Boot(&extendDiskPITHierarchyPolicyAutoThreshold, "extendDiskPITHierarchyPolicyAutoThreshold", "double",
        "The threshold of datastore occupation after which disk extend will result in a collapse of the PIT hierarchy "
        "instead of making a deep clone. Only considered if extendDiskPITHierarchyPolicy==auto"),
   Fault(&crashAfterDiskComplete, "crash.afterDiskComplete", "Crash tavd after a disk is completed."),
   Fault(&errorsFailDiskSnapshot, "errors.failDiskSnapshot", "Fail a disk snapshot request with a generic error."),
   Fault(&errorsAbortDuringDiskSnapshot, "errors.abortDuringDiskSnapshot",
         "Abort instance during a disk snapshot request."),
   Fault(&errorsAbortDuringLastDiskSnapshot, "errors.abortDuringLastDiskSnapshot",
         "Abort instance during last disk snapshot request."),
   Fault(&crashDuringDiskSnapshot, "crash.duringDiskSnapshot", "Crash tavd during a disk snapshot request."),
   Fault(&crashLastDiskSnapshotGap, "crash.lastDiskSnapshotGap",
         "Crash tavd during gap between last disk and group complete updates."),
   Fault(&errorsFailConfigUpdate, "errors.failConfigUpdate", "Fail a config file update with a generic error."),
   Fault(&errorsAbortDuringConfigUpdate, "errors.abortDuringConfigUpdate",
         "Abort instance during a config file update."),
   Fault(&crashDuringConfigUpdate, "crash.duringConfigUpdate", "Crash tavd during a config file update."),
   Fault(&errorsFailQCFUpdate, "errors.failQCFUpdate", "Fail a QCF config file update with a generic error."),
   Fault(&crashDuringQCFUpdate, "crash.duringQCFUpdate", "Crash tavd during a QCF config file update."),
   Fault(&crashAfterConfigUpdate, "crash.afterConfigUpdate",
         "Crash tavd after a config file update (before sending the reply)."),
   Fault(&crashDuringExtendDisks, "crash.duringExtendDisks",
         "Crash tavd after flattening of the instance hierarchy is completed, but before extending any disk."),
   Fault(&errorsExtendingDisk, "errors.extendingDisk",
         "Fail extending disks after having successfully extended a disk"),
   Fault(&errorsCompleteInstance, "errors.completeInstance",
         "Simulate a DB unavailable error while completing the instance"),
   Fault(&errorsCompleteInstanceRetryCounter, "errors.completeInstanceRetryCounter", 0, 1000000, 1, 0,
         "Return the injected error (counter) times"),
};

const bool sRegistered = Register("Active Group", kTable);

} // namespace

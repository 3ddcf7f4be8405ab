#include "server/replica/ReplicaVirtualMachineImplOptions.h"

#include "platform/kernix/Stress.h"
#include "shared/StressRegisterer.h"

namespace TavServer::ReplicaVirtualMachineImplOptions {

Kernix::Ref<Kernix::StressOption> crashDuringVmImplRemove;

} // namespace TavServer::ReplicaVirtualMachineImplOptions

namespace {

using namespace TavServer::ReplicaVirtualMachineImplOptions;

const bool sRegistered = [] {
   StressRegisterer* stress = GetStressRegisterer();
   crashDuringVmImplRemove = stress->NewOption("crash.duringVmImplRemove", 0, 1000000, 0, 0,
                                               "Terminate server during removing disks in VirutalMachineImpl Some "
                                               "disks (including its db entries) are left,some are deleted.");
   return true;
}();

} // namespace

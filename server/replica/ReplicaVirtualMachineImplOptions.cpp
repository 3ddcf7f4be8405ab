#include "server/replica/ReplicaVirtualMachineImplOptions.h"

#include "server/config/TavOptionTable.h"

namespace TavServer::ReplicaVirtualMachineImplOptions {

TavFaultPoint crashDuringVmImplRemove;

} // namespace TavServer::ReplicaVirtualMachineImplOptions

namespace {

using namespace TavServer::ReplicaVirtualMachineImplOptions;
using namespace TavOptionTable;

const Row kTable[] = {
   Fault(&crashDuringVmImplRemove, "crash.duringVmImplRemove",
         "Terminate server during removing disks in VirutalMachineImpl Some disks (including its db entries) are "
         "left,some are deleted."),
};

const bool sRegistered = Register(kTable);

} // namespace

#include "server/replica/ReplicaGroupSpecOptions.h"

#include "server/config/TavOptionTable.h"

namespace TavServer::ReplicaGroupSpecOptions {

TavFaultPoint crashGroupAdd;

} // namespace TavServer::ReplicaGroupSpecOptions

namespace {

using namespace TavServer::ReplicaGroupSpecOptions;
using namespace TavOptionTable;

const Row kTable[] = {
   Fault(&crashGroupAdd, "crash.groupAdd", "Trigger a crash of the TAV server during the group add"),
};

const bool sRegistered = Register(kTable);

} // namespace

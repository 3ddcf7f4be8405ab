#include "server/replica/ReplicaGroupSpecOptions.h"

#include "platform/kernix/Stress.h"
#include "shared/StressRegisterer.h"

namespace TavServer::ReplicaGroupSpecOptions {

Kernix::Ref<Kernix::StressOption> crashGroupAdd;

} // namespace TavServer::ReplicaGroupSpecOptions

namespace {

using namespace TavServer::ReplicaGroupSpecOptions;

const bool sRegistered = [] {
   StressRegisterer* stress = GetStressRegisterer();
   crashGroupAdd =
      stress->NewOption("crash.groupAdd", 0, 1000000, 0, 0, "Trigger a crash of the TAV server during the group add");
   return true;
}();

} // namespace

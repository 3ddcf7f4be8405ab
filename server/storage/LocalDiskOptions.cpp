#include "server/storage/LocalDiskOptions.h"

#include "platform/kernix/Stress.h"
#include "shared/StressRegisterer.h"

namespace TavServer::LocalDiskOptions {

Kernix::Ref<Kernix::StressOption> delayOltWrites;

} // namespace TavServer::LocalDiskOptions

namespace {

using namespace TavServer::LocalDiskOptions;

const bool sRegistered = [] {
   StressRegisterer* stress = GetStressRegisterer();
   delayOltWrites =
      stress->NewOption("delay.oltWrites", 0, 100000, 0, 0, "Introduce a 10 second delay before doing a disk write.");
   return true;
}();

} // namespace

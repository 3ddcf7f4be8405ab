#include "server/storage/DiskChecksumOptions.h"

#include "platform/kernix/Stress.h"
#include "shared/StressRegisterer.h"

namespace TavServer::DiskChecksumOptions {

Kernix::Ref<Kernix::StressOption> stressChecksumFailRead;

} // namespace TavServer::DiskChecksumOptions

namespace {

using namespace TavServer::DiskChecksumOptions;

const bool sRegistered = [] {
   StressRegisterer* stress = GetStressRegisterer();
   stressChecksumFailRead =
      stress->NewOption("stress.checksumFailRead", 0, 1000000, 0, 0, "Simulate failed read IO during checksumming");
   return true;
}();

} // namespace

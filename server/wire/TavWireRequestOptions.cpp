#include "server/wire/TavWireRequestOptions.h"

#include "platform/kernix/Stress.h"
#include "shared/StressRegisterer.h"

namespace TavServer::TavWireRequestOptions {

Kernix::Ref<Kernix::StressOption> errorsRequestChecksum;
Kernix::Ref<Kernix::StressOption> stressCommandPreprocessingDelayMs;

} // namespace TavServer::TavWireRequestOptions

namespace {

using namespace TavServer::TavWireRequestOptions;

const bool sRegistered = [] {
   StressRegisterer* stress = GetStressRegisterer();
   errorsRequestChecksum =
      stress->NewOption("errors.requestChecksum", 0, 1000000, 0, 0, "Force incoming request checksum to be invalid.");
   stressCommandPreprocessingDelayMs =
      stress->NewOption("stress.commandPreprocessingDelayMs", 0, 10000, 0, 0,
                        "Add a delay before processing every command. Use to throttle throughput.");
   return true;
}();

} // namespace

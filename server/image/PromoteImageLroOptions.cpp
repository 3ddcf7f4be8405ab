#include "server/image/PromoteImageLroOptions.h"

#include "platform/kernix/Stress.h"
#include "shared/StressRegisterer.h"

namespace TavServer::PromoteImageLroOptions {

Kernix::Ref<Kernix::StressOption> crashAfterDiskPromote;

} // namespace TavServer::PromoteImageLroOptions

namespace {

using namespace TavServer::PromoteImageLroOptions;

const bool sRegistered = [] {
   StressRegisterer* stress = GetStressRegisterer();
   crashAfterDiskPromote =
      stress->NewOption("crash.afterDiskPromote", 0, 1000000, 0, 0, "Crash tavd after promoting disks");
   return true;
}();

} // namespace

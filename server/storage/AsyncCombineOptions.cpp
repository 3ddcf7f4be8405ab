#include "server/storage/AsyncCombineOptions.h"

#include "server/config/TavConfigManager.h"
#include "platform/kernix/Stress.h"
#include "shared/StressRegisterer.h"

namespace TavServer::AsyncCombineOptions {

unsigned int copyBitmapTimeoutSec = 120u;
unsigned int missingBitmapLogIntervalSec = 1u;
Kernix::Ref<Kernix::StressOption> errorsFailFDSMakeDev;
Kernix::Ref<Kernix::StressOption> errorsFailInstallMirrorDriver;
Kernix::Ref<Kernix::StressOption> errorsFailStartCombine;
Kernix::Ref<Kernix::StressOption> errorsFailGetAllocatedChunks;
Kernix::Ref<Kernix::StressOption> errorsFailSendRegionBitmap;

} // namespace TavServer::AsyncCombineOptions

namespace TavConfigOpts {
const TavConfigManager::RuntimeAccessor<unsigned int> copyBitmapTimeoutSec{
   &TavServer::AsyncCombineOptions::copyBitmapTimeoutSec};
const TavConfigManager::RuntimeAccessor<unsigned int> missingBitmapLogIntervalSec{
   &TavServer::AsyncCombineOptions::missingBitmapLogIntervalSec};
} // namespace TavConfigOpts

namespace {

using namespace TavServer::AsyncCombineOptions;

const bool sRegistered = [] {
   TavConfigManager* config = TavConfigManager::GetInstance();
   StressRegisterer* stress = GetStressRegisterer();
   TavConfigManager::RegisterOption(config, &copyBitmapTimeoutSec, "copyBitmapTimeoutSec", "Combine",
                                    "Maximum time (in seconds) QMirror driver will wait for copy bitmap.", true,
                                    "unsigned");
   TavConfigManager::RegisterOption(config, &missingBitmapLogIntervalSec, "missingBitmapLogIntervalSec", "Combine",
                                    "Amount of time (in seconds) QMirror driver to log missing copy bitmap.", true,
                                    "unsigned");
   errorsFailFDSMakeDev =
      stress->NewOption("errors.FailFDSMakeDev", 0, 1000000, 0, 0, "Simulate an error from Norvik_FailFDSMakeDev");
   errorsFailInstallMirrorDriver = stress->NewOption("errors.FailInstallMirrorDriver", 0, 1000000, 0, 0,
                                                     "Simulate an error from ParvLib_InstallMirrorDriver");
   errorsFailStartCombine =
      stress->NewOption("errors.FailStartCombine", 0, 1000000, 0, 0, "Simulate an error in StartCombine");
   errorsFailGetAllocatedChunks = stress->NewOption("errors.FailGetAllocatedChunks", 0, 1000000, 0, 0,
                                                    "Simulate an error in ParvLib_GetAllocatedChunks");
   errorsFailSendRegionBitmap =
      stress->NewOption("errors.FailSendRegionBitmap", 0, 1000000, 0, 0, "Simulate an error in SendRegionBitmapLocked");
   return true;
}();

} // namespace

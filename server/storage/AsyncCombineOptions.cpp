#include "server/storage/AsyncCombineOptions.h"

#include "server/config/TavOptionTable.h"

namespace TavServer::AsyncCombineOptions {

unsigned int copyBitmapTimeoutSec = 120u;
unsigned int missingBitmapLogIntervalSec = 1u;
TavFaultPoint errorsFailFDSMakeDev;
TavFaultPoint errorsFailInstallMirrorDriver;
TavFaultPoint errorsFailStartCombine;
TavFaultPoint errorsFailGetAllocatedChunks;
TavFaultPoint errorsFailSendRegionBitmap;

} // namespace TavServer::AsyncCombineOptions

namespace {

using namespace TavServer::AsyncCombineOptions;
using namespace TavOptionTable;

const Row kTable[] = {
   Runtime(&copyBitmapTimeoutSec, "copyBitmapTimeoutSec", "unsigned",
           "Maximum time (in seconds) QMirror driver will wait for copy bitmap."),
   Runtime(&missingBitmapLogIntervalSec, "missingBitmapLogIntervalSec", "unsigned",
           "Amount of time (in seconds) QMirror driver to log missing copy bitmap."),
   Fault(&errorsFailFDSMakeDev, "errors.FailFDSMakeDev", "Simulate an error from Norvik_FailFDSMakeDev"),
   Fault(&errorsFailInstallMirrorDriver, "errors.FailInstallMirrorDriver",
         "Simulate an error from ParvLib_InstallMirrorDriver"),
   Fault(&errorsFailStartCombine, "errors.FailStartCombine", "Simulate an error in StartCombine"),
   Fault(&errorsFailGetAllocatedChunks, "errors.FailGetAllocatedChunks",
         "Simulate an error in ParvLib_GetAllocatedChunks"),
   Fault(&errorsFailSendRegionBitmap, "errors.FailSendRegionBitmap", "Simulate an error in SendRegionBitmapLocked"),
};

const bool sRegistered = Register("Combine", kTable);

} // namespace

#include "server/wire/TavWireRequestOptions.h"

#include "server/config/TavOptionTable.h"

namespace TavServer::TavWireRequestOptions {

TavFaultPoint errorsRequestChecksum;
TavFaultPoint stressCommandPreprocessingDelayMs;

} // namespace TavServer::TavWireRequestOptions

namespace {

using namespace TavServer::TavWireRequestOptions;
using namespace TavOptionTable;

const Row kTable[] = {
   Fault(&errorsRequestChecksum, "errors.requestChecksum", "Force incoming request checksum to be invalid."),
   Fault(&stressCommandPreprocessingDelayMs, "stress.commandPreprocessingDelayMs", 10000,
         "Add a delay before processing every command. Use to throttle throughput."),
};

const bool sRegistered = Register(kTable);

} // namespace

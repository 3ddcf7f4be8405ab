#include "server/wire/ClientConnectionOptions.h"

#include "server/config/TavConfigManager.h"
#include "platform/kernix/Stress.h"
#include "shared/StressRegisterer.h"

namespace TavServer::ClientConnectionOptions {

long mdvAsyncReadTimeoutSec = 300L;
long mdvWriteTimeoutSec = 120L;
long mdvOpTooLongSec = 10L;
unsigned int maxResponsesToCoalesce = 32u;
unsigned int flushResponseTimeMs = 5u;
unsigned int minInitialResponseQueue = 64u;
unsigned int minInitialRequestPool = 64u;
Kernix::Ref<Kernix::StressOption> errorsResponseChecksum;
Kernix::Ref<Kernix::StressOption> errorsClientWrite;
Kernix::Ref<Kernix::StressOption> errorsClientRead;
Kernix::Ref<Kernix::StressOption> errorsFailRequest;
Kernix::Ref<Kernix::StressOption> delayWireRequestDelayCompletion;
Kernix::Ref<Kernix::StressOption> errorsClientInitError;
Kernix::Ref<Kernix::StressOption> errorsBogusRequestHeader;

} // namespace TavServer::ClientConnectionOptions

namespace {

using namespace TavServer::ClientConnectionOptions;

const bool sRegistered = [] {
   TavConfigManager* config = TavConfigManager::GetInstance();
   StressRegisterer* stress = GetStressRegisterer();
   TavConfigManager::RegisterOption(config, &mdvAsyncReadTimeoutSec, "mdvAsyncReadTimeoutSec", "Client Connection",
                                    "How long to wait reading a asynchronous request socket before giving up.", false,
                                    "Long");
   TavConfigManager::RegisterOption(config, &mdvWriteTimeoutSec, "mdvWriteTimeoutSec", "Client Connection",
                                    "How long to wait when writing to a socket before giving up.", false, "Long");
   TavConfigManager::RegisterOption(
      config, &mdvOpTooLongSec, "mdvOpTooLongSec", "Client Connection",
      "Number of seconds considered unusually long for a single request to complete processing.", false, "Long");
   TavConfigManager::RegisterOption(config, &maxResponsesToCoalesce, "maxResponsesToCoalesce", "Client Connection",
                                    "Minimum number of pending responses to coalesce in a single socket write.", false,
                                    "uint32");
   TavConfigManager::RegisterOption(config, &flushResponseTimeMs, "flushResponseTimeMs", "Client Connection",
                                    "Amount of time to wait for responses to flush.", false, "uint32");
   TavConfigManager::RegisterOption(config, &minInitialResponseQueue, "minInitialResponseQueue", "Client Connection",
                                    "Minimum number of memory chunks allocated for responses.", false, "uint32");
   TavConfigManager::RegisterOption(config, &minInitialRequestPool, "minInitialRequestPool", "Client Connection",
                                    "Minimum number of memory chunks allocated for requests.", false, "uint32");
   errorsResponseChecksum = stress->NewOption("errors.responseChecksum", 0, 1000000, 0, 0,
                                              "Generate an incorrect outgoing response checksum.");
   errorsClientWrite =
      stress->NewOption("errors.clientWrite", 0, 1000000, 0, 0, "Fake a write error on a client connection.");
   errorsClientRead =
      stress->NewOption("errors.clientRead", 0, 1000000, 0, 0, "Fake a async read error on a client connection.");
   errorsFailRequest =
      stress->NewOption("errors.failRequest", 0, 1000000, 0, 0, "Fail a request with a generic error.");
   delayWireRequestDelayCompletion = stress->NewOption("delay.wireRequestDelayCompletion", 0, 1000000, 0, 0,
                                                       "Delay before completing a wire request.");
   errorsClientInitError = stress->NewOption("errors.clientInitError", 0, 1, 0, 0, "Fail client initialization.");
   errorsBogusRequestHeader =
      stress->NewOption("errors.bogusRequestHeader", 0, 1, 0, 0, "Simulate bogus wire request header.");
   return true;
}();

} // namespace

#include "server/core/BoostKernixStreamOptions.h"

#include "server/config/TavConfigManager.h"
#include "platform/kernix/Stress.h"
#include "shared/StressRegisterer.h"

namespace TavServer::BoostKernixStreamOptions {

long mdvSslHandshakeTimeoutSec = 20L;
std::string mdvTCPCCAlgo = "cubic";
unsigned int streamReadBufferSizeKB = 132u;
Kernix::Ref<Kernix::StressOption> stressConnectionResetOnStartStream;

} // namespace TavServer::BoostKernixStreamOptions

namespace {

using namespace TavServer::BoostKernixStreamOptions;

const bool sRegistered = [] {
   TavConfigManager* config = TavConfigManager::GetInstance();
   StressRegisterer* stress = GetStressRegisterer();
   TavConfigManager::RegisterOption(config, &mdvSslHandshakeTimeoutSec, "mdvSslHandshakeTimeoutSec", "TavSrv",
                                    "How long to wait (in seconds) for SSL handshake to complete.", false, "Long");
   TavConfigManager::RegisterOption(
      config, &mdvTCPCCAlgo, "mdvTCPCCAlgo", "TavSrv",
      "The name of the TCP congestion control algorithm to use for MDV socket connections.", false, "std::string");
   TavConfigManager::RegisterOption(config, &streamReadBufferSizeKB, "streamReadBufferSizeKB", "TavSrv",
                                    "The size of the read buffer in KiB used by the usermodesocket stream. This should "
                                    "not be confused with the socket buffer size passed to the operating system.",
                                    false, "uint32");
   stressConnectionResetOnStartStream = stress->NewOption("stress.connectionResetOnStartStream", 0, 1000000, 0, 0,
                                                          "Simulate connection reset while starting the TCP stream.");
   return true;
}();

} // namespace

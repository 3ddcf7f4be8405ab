/*
 * Defines the stream options and one fault point and registers them by name during static
 * initialization; BoostStream reads the values when it is built and started.
 */
#include "server/core/BoostKernixStreamOptions.h"

#include "server/config/TavOptionTable.h"

namespace TavServer::BoostKernixStreamOptions {

long mdvSslHandshakeTimeoutSec = 20L;
std::string mdvTCPCCAlgo = "cubic";
unsigned int streamReadBufferSizeKB = 132u;
TavFaultPoint stressConnectionResetOnStartStream;

} // namespace TavServer::BoostKernixStreamOptions

namespace {

using namespace TavServer::BoostKernixStreamOptions;
using namespace TavOptionTable;

const Row kTable[] = {
   Boot(&mdvSslHandshakeTimeoutSec, "mdvSslHandshakeTimeoutSec", "Long",
        "How long to wait (in seconds) for SSL handshake to complete."),
   Boot(&mdvTCPCCAlgo, "mdvTCPCCAlgo", "std::string",
        "The name of the TCP congestion control algorithm to use for MDV socket connections."),
   Boot(&streamReadBufferSizeKB, "streamReadBufferSizeKB", "uint32",
        "The size of the read buffer in KiB used by the usermodesocket stream. This should not be confused with the "
        "socket buffer size passed to the operating system."),
   Fault(&stressConnectionResetOnStartStream, "stress.connectionResetOnStartStream",
         "Simulate connection reset while starting the TCP stream."),
};

// Has to stay below the variables. Within one source file dynamic initialization follows the order
// of definition, so the string and the fault point are constructed before Register is handed a
// table with their addresses.
const bool sRegistered = Register("TavSrv", kTable);

} // namespace

#include "server/transport/TransportSyncWorkflowOptions.h"

#include "server/config/TavOptionTable.h"

namespace TavTransport::TransportSyncWorkflowOptions {

unsigned int tavStreamReadTimeoutSec = 300u;
unsigned int tavStreamWriteTimeoutSec = 120u;
unsigned int tavStreamReadBufferSizeKB = 32u;
unsigned int tavStreamUdsRcvBufferSizeKB = 64u;
unsigned int tavStreamUdsSndBufferSizeKB = 64u;
unsigned int twpcCommandStoreSize = 32u;
unsigned int twpcMaxRemoteCommands = 2048u;
unsigned int twpcMaxPacketsPerCommand = 4u;

} // namespace TavTransport::TransportSyncWorkflowOptions

namespace {

using namespace TavTransport::TransportSyncWorkflowOptions;
using namespace TavOptionTable;

const Row kTavStream[] = {
   Boot(&tavStreamReadTimeoutSec, "tavStreamReadTimeoutSec", "uint32", "Read timeout in seconds for TavStream socket."),
   Boot(&tavStreamWriteTimeoutSec, "tavStreamWriteTimeoutSec", "uint32",
        "Write timeout in seconds for TavStream socket."),
   Boot(&tavStreamReadBufferSizeKB, "tavStreamReadBufferSizeKB", "uint32",
        "The size of the read buffer in KiB used by the TavStream socket stream. This should not be confused with the "
        "socket buffer size passed to the operating system."),
   Boot(&tavStreamUdsRcvBufferSizeKB, "tavStreamUdsRcvBufferSizeKB", "uint32",
        "The size of the read buffer in KiB used by the TavStream tunnel socket."),
   Boot(&tavStreamUdsSndBufferSizeKB, "tavStreamUdsSndBufferSizeKB", "uint32",
        "The size of the write buffer in KiB used by the TavStream tunnel socket."),
};

const Row kTAVWireProtocolClient[] = {
   Boot(&twpcCommandStoreSize, "twpcCommandStoreSize", "uint32",
        "The size of the TAV WireProtocolClient command store."),
   Boot(&twpcMaxRemoteCommands, "twpcMaxRemoteCommands", "uint32",
        "The maximum number of TAV WireProtocolClient commands that can be outstanding without responses at any given "
        "time."),
   Boot(&twpcMaxPacketsPerCommand, "twpcMaxPacketsPerCommand", "uint32",
        "The maximum number of packets each TAV WireProtocolClient command can send."),
};

const bool sTavStream = Register("TavStream", kTavStream);
const bool sTAVWireProtocolClient = Register("TAV WireProtocolClient", kTAVWireProtocolClient);

} // namespace

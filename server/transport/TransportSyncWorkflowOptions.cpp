#include "server/transport/TransportSyncWorkflowOptions.h"

#include "server/config/TavConfigManager.h"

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

const bool sRegistered = [] {
   TavConfigManager* config = TavConfigManager::GetInstance();
   TavConfigManager::RegisterOption(config, &tavStreamReadTimeoutSec, "tavStreamReadTimeoutSec", "TavStream",
                                    "Read timeout in seconds for TavStream socket.", false, "uint32");
   TavConfigManager::RegisterOption(config, &tavStreamWriteTimeoutSec, "tavStreamWriteTimeoutSec", "TavStream",
                                    "Write timeout in seconds for TavStream socket.", false, "uint32");
   TavConfigManager::RegisterOption(
      config, &tavStreamReadBufferSizeKB, "tavStreamReadBufferSizeKB", "TavStream",
      "The size of the read buffer in KiB used by the TavStream socket stream. This should not be confused with the "
      "socket buffer size passed to the operating system.",
      false, "uint32");
   TavConfigManager::RegisterOption(config, &tavStreamUdsRcvBufferSizeKB, "tavStreamUdsRcvBufferSizeKB", "TavStream",
                                    "The size of the read buffer in KiB used by the TavStream tunnel socket.", false,
                                    "uint32");
   TavConfigManager::RegisterOption(config, &tavStreamUdsSndBufferSizeKB, "tavStreamUdsSndBufferSizeKB", "TavStream",
                                    "The size of the write buffer in KiB used by the TavStream tunnel socket.", false,
                                    "uint32");
   TavConfigManager::RegisterOption(config, &twpcCommandStoreSize, "twpcCommandStoreSize", "TAV WireProtocolClient",
                                    "The size of the TAV WireProtocolClient command store.", false, "uint32");
   TavConfigManager::RegisterOption(config, &twpcMaxRemoteCommands, "twpcMaxRemoteCommands", "TAV WireProtocolClient",
                                    "The maximum number of TAV WireProtocolClient commands that can be outstanding "
                                    "without responses at any given time.",
                                    false, "uint32");
   TavConfigManager::RegisterOption(
      config, &twpcMaxPacketsPerCommand, "twpcMaxPacketsPerCommand", "TAV WireProtocolClient",
      "The maximum number of packets each TAV WireProtocolClient command can send.", false, "uint32");
   return true;
}();

} // namespace

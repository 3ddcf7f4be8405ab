// Options of TransportSyncWorkflow, registered with the option registry while the program
// loads.
//
// Every variable holds its default until main loads the configuration.
// All options here are boot-scoped: code reads the variables directly, and a
// change takes effect at the next start.
#pragma once

namespace TavTransport::TransportSyncWorkflowOptions {

extern unsigned int tavStreamReadTimeoutSec;
extern unsigned int tavStreamWriteTimeoutSec;
extern unsigned int tavStreamReadBufferSizeKB;
extern unsigned int tavStreamUdsRcvBufferSizeKB;
extern unsigned int tavStreamUdsSndBufferSizeKB;
extern unsigned int twpcCommandStoreSize;
extern unsigned int twpcMaxRemoteCommands;
extern unsigned int twpcMaxPacketsPerCommand;

} // namespace TavTransport::TransportSyncWorkflowOptions

/*
 * Defines the settings of the IO buffer memory and enters them in the option table under "Memory"
 * during static initialization, each row tying a variable's address to its option name.
 */
#include "server/core/IoMemoryControlOptions.h"

#include "server/config/TavOptionTable.h"

namespace TavServer::IoMemoryControlOptions {

unsigned int maxIoSizeKB = 1024u;
unsigned int maxMemIo = 32u;
unsigned int ioBufferAllocDelaySec = 10u;
TavFaultPoint delayDuringIOBufferAlloc;

} // namespace TavServer::IoMemoryControlOptions

namespace {

using namespace TavServer::IoMemoryControlOptions;
using namespace TavOptionTable;

// The rows point at the variables above, so readers see the configured value directly. maxMemIo
// must not be zero because an arena of no bytes makes IoMemoryControl::Init panic.
const Row kTable[] = {
   Boot(&maxIoSizeKB, "maxIoSizeKB", "unsigned", "Maximum disk IO size."),
   Boot(&maxMemIo, "maxMemIo", "unsigned", "Maximum memory to use for IO in MB.", &NonZero<unsigned int>),
   Boot(&ioBufferAllocDelaySec, "ioBufferAllocDelaySec", "unsigned",
        "Delay the delivery of the IO buffer alloc callback by the specified number of seconds when the corresponding "
        "stress option is hit."),
   Fault(&delayDuringIOBufferAlloc, "delay.duringIOBufferAlloc", 0, 100, 0, 10,
         "Delay the delivery of the IO buffer allocation callback, simulating conditions under load when free IO "
         "buffers are scarce."),
};

const bool sRegistered = Register("Memory", kTable);

} // namespace

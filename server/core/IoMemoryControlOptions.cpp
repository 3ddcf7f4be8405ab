#include "server/core/IoMemoryControlOptions.h"

#include "server/config/TavConfigManager.h"
#include "platform/kernix/Stress.h"
#include "shared/StressRegisterer.h"

namespace TavServer::IoMemoryControlOptions {

unsigned int maxIoSizeKB = 1024u;
unsigned int maxMemIo = 32u;
unsigned int ioBufferAllocDelaySec = 10u;
Kernix::Ref<Kernix::StressOption> delayDuringIOBufferAlloc;

} // namespace TavServer::IoMemoryControlOptions

namespace {

using namespace TavServer::IoMemoryControlOptions;

template <typename T>
std::string NonZero(const T& v)
{
   return v != 0 ? std::string() : std::string("must not be 0");
}

const bool sRegistered = [] {
   TavConfigManager* config = TavConfigManager::GetInstance();
   StressRegisterer* stress = GetStressRegisterer();
   TavConfigManager::RegisterOption(config, &maxIoSizeKB, "maxIoSizeKB", "Memory", "Maximum disk IO size.", false,
                                    "unsigned");
   TavConfigManager::RegisterOption(config, &maxMemIo, "maxMemIo", "Memory", "Maximum memory to use for IO in MB.",
                                    false, "unsigned", &NonZero<unsigned int>);
   TavConfigManager::RegisterOption(config, &ioBufferAllocDelaySec, "ioBufferAllocDelaySec", "Memory",
                                    "Delay the delivery of the IO buffer alloc callback by the specified number of "
                                    "seconds when the corresponding stress option is hit.",
                                    false, "unsigned");
   delayDuringIOBufferAlloc = stress->NewOption("delay.duringIOBufferAlloc", 0, 100, 0, 10,
                                                "Delay the delivery of the IO buffer allocation callback, simulating "
                                                "conditions under load when free IO buffers are scarce.");
   return true;
}();

} // namespace

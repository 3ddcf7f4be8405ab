#include "server/host/PropertyCollectorManagerOptions.h"

#include "server/config/TavConfigManager.h"
#include "platform/kernix/Stress.h"
#include "shared/StressRegisterer.h"

namespace TavServer::PropertyCollectorManagerOptions {

Kernix::Ref<Kernix::StressOption> errorsCreateFilterException;
long pcMaxWaitSeconds = -1L;

} // namespace TavServer::PropertyCollectorManagerOptions

namespace {

using namespace TavServer::PropertyCollectorManagerOptions;

const bool sRegistered = [] {
   TavConfigManager* config = TavConfigManager::GetInstance();
   StressRegisterer* stress = GetStressRegisterer();
   errorsCreateFilterException = stress->NewOption("errors.createFilterException", 0, 1000000, 0, 0,
                                                   "Force an exception when trying to create a property filter");
   TavConfigManager::RegisterOption(config, &pcMaxWaitSeconds, "pcMaxWaitSeconds", "Property Collector Manager",
                                    "Number of seconds the property collector for the host will wait before timing "
                                    "out. A negative value means that the call will wait forever.",
                                    false, "Long");
   return true;
}();

} // namespace

#include "server/host/PropertyCollectorManagerOptions.h"

#include "server/config/TavOptionTable.h"

namespace TavServer::PropertyCollectorManagerOptions {

TavFaultPoint errorsCreateFilterException;
long pcMaxWaitSeconds = -1L;

} // namespace TavServer::PropertyCollectorManagerOptions

namespace {

using namespace TavServer::PropertyCollectorManagerOptions;
using namespace TavOptionTable;

const Row kTable[] = {
   Fault(&errorsCreateFilterException, "errors.createFilterException",
         "Force an exception when trying to create a property filter"),
   Boot(&pcMaxWaitSeconds, "pcMaxWaitSeconds", "Long",
        "Number of seconds the property collector for the host will wait before timing out. A negative value means "
        "that the call will wait forever."),
};

const bool sRegistered = Register("Property Collector Manager", kTable);

} // namespace

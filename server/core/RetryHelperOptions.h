// Options of RetryHelper, registered with the option registry while the program
// loads.
//
// Every variable holds its default until main loads the configuration.
// All options here are boot-scoped: code reads the variables directly, and a
// change takes effect at the next start.
#pragma once

namespace TavServer::RetryHelperOptions {

extern int hostOpTries;
extern int hostOpRetryDelayMS;
extern int hostCriticalOpTries;
extern int hostCriticalOpRetryDelayMS;
extern int hostLongStorageOpTries;
extern int hostLongStorageOpRetryDelayMS;

} // namespace TavServer::RetryHelperOptions

// Options of TavInitialization, registered with the option registry while the program
// loads.
//
// Every variable holds its default until main loads the configuration.
// All options here are boot-scoped: code reads the variables directly, and a
// change takes effect at the next start.
#pragma once

#include <string>

namespace TavServer::TavInitializationOptions {

extern unsigned int workerThreadLimit;
extern unsigned int grusLibUpCallLimit;
extern std::string replicationSchedulerAlgo;
// An absolute path, or empty for no page.
extern std::string replicationScheduleReportPath;

} // namespace TavServer::TavInitializationOptions

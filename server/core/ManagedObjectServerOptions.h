// Options of the managed-object SOAP endpoint, registered with the option registry while the program
// loads.
//
// Every variable holds its default until main loads the configuration.
// All options here are boot-scoped: code reads the variables directly, and a
// change takes effect at the next start.
#pragma once

#include <string>

namespace TavServer::ManagedObjectServerOptions {

extern std::string soapLogLevel;

} // namespace TavServer::ManagedObjectServerOptions

// Options of the program entry point, registered with the option registry while the program
// loads.
//
// Every variable holds its default until main loads the configuration.
// All options here are boot-scoped: code reads the variables directly, and a
// change takes effect at the next start.
#pragma once

namespace TavServer::MainOptions {

extern unsigned int ioServicePoolThreadCount;
extern unsigned int numLocalUncompressInParallel;
extern bool useInternalFastLZ;

} // namespace TavServer::MainOptions

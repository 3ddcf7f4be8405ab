// Options of TavLro, registered with the option registry while the program
// loads.
//
// Every variable holds its default until main loads the configuration.
// All options here are boot-scoped: code reads the variables directly, and a
// change takes effect at the next start.
#pragma once

namespace TavServer::TavLroOptions {

extern unsigned int createGroupConcurrency;
extern unsigned int loadGroupConcurrency;
extern unsigned int recoverGroupConcurrency;
extern unsigned int removeGroupConcurrency;
extern unsigned int releaseGroupConcurrency;
extern unsigned int unconfigureGroupConcurrency;

} // namespace TavServer::TavLroOptions

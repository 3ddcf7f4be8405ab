// Options of DatastoreIoControl, registered with the option registry while the program
// loads.
//
// Every variable holds its default until main loads the configuration.
// All options here are boot-scoped: code reads the variables directly, and a
// change takes effect at the next start.
#pragma once

#include "server/config/TavFaultPoint.h"

namespace TavServer::DatastoreIoControlOptions {

// Read by no engine: each engine has a kernel context of its own, sized
// datastoreMaxIo (on a shared context an engine can reap another engine's
// completions, count itself idle and stop while its own requests are still
// in the kernel), so the number of contexts is the number of datastores
// with open disks. Kept so that configuration files setting it still load.
extern unsigned int maxAioContexts;
extern unsigned int datastoreMaxIo;

// "errors.ioSubmitAgain": a submission to the kernel answers EAGAIN.
extern TavFaultPoint errorsIoSubmitAgain;
// "errors.ioGetEvents": a wait for completions fails with EIO.
extern TavFaultPoint errorsIoGetEvents;

} // namespace TavServer::DatastoreIoControlOptions

// Options and fault-injection points of BoostKernixStream, registered with the
// option registry and the fault-injection registry while the program loads.
//
// Every variable holds its default until main loads the configuration.
// All options here are boot-scoped: code reads the variables directly, and a
// change takes effect at the next start.
// A point is consulted with Kernix::GetRandomStressOptionHit(point).
#pragma once

#include <string>
#include "server/config/TavFaultPoint.h"

namespace TavServer::BoostKernixStreamOptions {

extern long mdvSslHandshakeTimeoutSec;
extern std::string mdvTCPCCAlgo;
extern unsigned int streamReadBufferSizeKB;
extern TavFaultPoint stressConnectionResetOnStartStream; // stress.connectionResetOnStartStream

} // namespace TavServer::BoostKernixStreamOptions

// Options and fault-injection points of ClientConnection, registered with the
// option registry and the fault-injection registry while the program loads.
//
// Every variable holds its default until main loads the configuration.
// All options here are boot-scoped: code reads the variables directly, and a
// change takes effect at the next start.
// A point is consulted with Kernix::GetRandomStressOptionHit(point).
#pragma once

#include "server/config/TavFaultPoint.h"

namespace TavServer::ClientConnectionOptions {

extern long mdvAsyncReadTimeoutSec;
extern long mdvWriteTimeoutSec;
extern long mdvOpTooLongSec;
extern unsigned int maxResponsesToCoalesce;
extern unsigned int flushResponseTimeMs;
extern unsigned int minInitialResponseQueue;
extern unsigned int minInitialRequestPool;
extern TavFaultPoint errorsResponseChecksum;          // errors.responseChecksum
extern TavFaultPoint errorsClientWrite;               // errors.clientWrite
extern TavFaultPoint errorsClientRead;                // errors.clientRead
extern TavFaultPoint errorsFailRequest;               // errors.failRequest
extern TavFaultPoint delayWireRequestDelayCompletion; // delay.wireRequestDelayCompletion
extern TavFaultPoint errorsClientInitError;           // errors.clientInitError
extern TavFaultPoint errorsBogusRequestHeader;        // errors.bogusRequestHeader

} // namespace TavServer::ClientConnectionOptions

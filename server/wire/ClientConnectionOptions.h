// Options and fault-injection points of ClientConnection, registered with the
// option registry and the fault-injection registry while the program loads.
//
// Every variable holds its default until main loads the configuration.
// All options here are boot-scoped: code reads the variables directly, and a
// change takes effect at the next start.
// A point is consulted with Kernix::GetRandomStressOptionHit(point).
#pragma once

#include "platform/kernix/Object.h"

namespace Kernix {
class StressOption;
}

namespace TavServer::ClientConnectionOptions {

extern long mdvAsyncReadTimeoutSec;
extern long mdvWriteTimeoutSec;
extern long mdvOpTooLongSec;
extern unsigned int maxResponsesToCoalesce;
extern unsigned int flushResponseTimeMs;
extern unsigned int minInitialResponseQueue;
extern unsigned int minInitialRequestPool;
extern Kernix::Ref<Kernix::StressOption> errorsResponseChecksum;          // errors.responseChecksum
extern Kernix::Ref<Kernix::StressOption> errorsClientWrite;               // errors.clientWrite
extern Kernix::Ref<Kernix::StressOption> errorsClientRead;                // errors.clientRead
extern Kernix::Ref<Kernix::StressOption> errorsFailRequest;               // errors.failRequest
extern Kernix::Ref<Kernix::StressOption> delayWireRequestDelayCompletion; // delay.wireRequestDelayCompletion
extern Kernix::Ref<Kernix::StressOption> errorsClientInitError;           // errors.clientInitError
extern Kernix::Ref<Kernix::StressOption> errorsBogusRequestHeader;        // errors.bogusRequestHeader

} // namespace TavServer::ClientConnectionOptions

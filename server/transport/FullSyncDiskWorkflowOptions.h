// Fault-injection points of FullSyncDiskWorkflow, registered with the fault-injection
// registry while the program loads.
//
// A point is consulted with Kernix::GetRandomStressOptionHit(point).
#pragma once

#include "server/config/TavFaultPoint.h"

namespace TavTransport::FullSyncDiskWorkflowOptions {

extern TavFaultPoint errorsFailOnceUqReadCompletion;       // errors.failOnceUqReadCompletion
extern TavFaultPoint errorsFailOnceUqGetExtentsCompletion; // errors.failOnceUqGetExtentsCompletion
extern TavFaultPoint errorsFailOnceUqRetireCompletion;     // errors.failOnceUqRetireCompletion
extern TavFaultPoint errorsFailOnceWireUpdate;             // errors.failOnceWireUpdate

} // namespace TavTransport::FullSyncDiskWorkflowOptions

// Fault-injection points of FullSyncDiskWorkflow, registered with the fault-injection
// registry while the program loads.
//
// A point is consulted with Kernix::GetRandomStressOptionHit(point).
#pragma once

#include "platform/kernix/Object.h"

namespace Kernix {
class StressOption;
}

namespace TavTransport::FullSyncDiskWorkflowOptions {

extern Kernix::Ref<Kernix::StressOption> errorsFailOnceUqReadCompletion;       // errors.failOnceUqReadCompletion
extern Kernix::Ref<Kernix::StressOption> errorsFailOnceUqGetExtentsCompletion; // errors.failOnceUqGetExtentsCompletion
extern Kernix::Ref<Kernix::StressOption> errorsFailOnceUqRetireCompletion;     // errors.failOnceUqRetireCompletion
extern Kernix::Ref<Kernix::StressOption> errorsFailOnceWireUpdate;             // errors.failOnceWireUpdate

} // namespace TavTransport::FullSyncDiskWorkflowOptions

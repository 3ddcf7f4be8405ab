// Fault-injection points of UqFileCopier, registered with the fault-injection
// registry while the program loads.
//
// A point is consulted with Kernix::GetRandomStressOptionHit(point).
#pragma once

#include "platform/kernix/Object.h"

namespace Kernix {
class StressOption;
}

namespace TavTransport::UqFileCopierOptions {

extern Kernix::Ref<Kernix::StressOption> errorsFailOnceUqMetadataPathSize;    // errors.failOnceUqMetadataPathSize
extern Kernix::Ref<Kernix::StressOption> errorsFailOnceUqMetadataPath;        // errors.failOnceUqMetadataPath
extern Kernix::Ref<Kernix::StressOption> errorsFailOnceUqMetadataSize;        // errors.failOnceUqMetadataSize
extern Kernix::Ref<Kernix::StressOption> errorsFailOnceUqMetadataRead;        // errors.failOnceUqMetadataRead
extern Kernix::Ref<Kernix::StressOption> errorsFailOnceUqMetadataSendUpdate1; // errors.failOnceUqMetadataSendUpdate1
extern Kernix::Ref<Kernix::StressOption> errorsFailOnceUqMetadataSendUpdate2; // errors.failOnceUqMetadataSendUpdate2

} // namespace TavTransport::UqFileCopierOptions

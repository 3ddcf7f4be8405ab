// Fault-injection points of UqFileCopier, registered with the fault-injection
// registry while the program loads.
//
// A point is consulted with Kernix::GetRandomStressOptionHit(point).
#pragma once

#include "server/config/TavFaultPoint.h"

namespace TavTransport::UqFileCopierOptions {

extern TavFaultPoint errorsFailOnceUqMetadataPathSize;    // errors.failOnceUqMetadataPathSize
extern TavFaultPoint errorsFailOnceUqMetadataPath;        // errors.failOnceUqMetadataPath
extern TavFaultPoint errorsFailOnceUqMetadataSize;        // errors.failOnceUqMetadataSize
extern TavFaultPoint errorsFailOnceUqMetadataRead;        // errors.failOnceUqMetadataRead
extern TavFaultPoint errorsFailOnceUqMetadataSendUpdate1; // errors.failOnceUqMetadataSendUpdate1
extern TavFaultPoint errorsFailOnceUqMetadataSendUpdate2; // errors.failOnceUqMetadataSendUpdate2

} // namespace TavTransport::UqFileCopierOptions

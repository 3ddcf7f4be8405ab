// Options and fault-injection points of ImageMgmt, registered with the
// option registry and the fault-injection registry while the program loads.
//
// Every variable holds its default until main loads the configuration.
// All options here are boot-scoped: code reads the variables directly, and a
// change takes effect at the next start.
// A point is consulted with Kernix::GetRandomStressOptionHit(point).
#pragma once

#include "server/config/TavFaultPoint.h"

namespace TavServer::ImageMgmtOptions {

extern TavFaultPoint errorsImageCompletion;               // errors.imageCompletion
extern TavFaultPoint crashAfterCreateChildForImage;       // crash.afterCreateChildForImage
extern TavFaultPoint crashAfterRevertChildForImage;       // crash.afterRevertChildForImage
extern TavFaultPoint crashDuringDeleteImage;              // crash.duringDeleteImage
extern TavFaultPoint crashDuringTestImageDelete;          // crash.duringTestImageDelete
extern TavFaultPoint crashAfterCreateManagedDiskForImage; // crash.afterCreateManagedDiskForImage
extern TavFaultPoint crashAfterCreateChildOnManagedDisk;  // crash.afterCreateChildOnManagedDisk
extern TavFaultPoint crashDuringIndependentImagePrepare;  // crash.duringIndependentImagePrepare
extern unsigned int maxConfigFileSize;
extern int numQcfSnapshotsInParallel;

} // namespace TavServer::ImageMgmtOptions

// Options and fault-injection points of ImageMgmt, registered with the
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

namespace TavServer::ImageMgmtOptions {

extern Kernix::Ref<Kernix::StressOption> errorsImageCompletion;               // errors.imageCompletion
extern Kernix::Ref<Kernix::StressOption> crashAfterCreateChildForImage;       // crash.afterCreateChildForImage
extern Kernix::Ref<Kernix::StressOption> crashAfterRevertChildForImage;       // crash.afterRevertChildForImage
extern Kernix::Ref<Kernix::StressOption> crashDuringDeleteImage;              // crash.duringDeleteImage
extern Kernix::Ref<Kernix::StressOption> crashAfterCreateManagedDiskForImage; // crash.afterCreateManagedDiskForImage
extern Kernix::Ref<Kernix::StressOption> crashAfterCreateChildOnManagedDisk;  // crash.afterCreateChildOnManagedDisk
extern Kernix::Ref<Kernix::StressOption> crashDuringIndependentImagePrepare;  // crash.duringIndependentImagePrepare
extern unsigned int maxConfigFileSize;
extern int numQcfSnapshotsInParallel;

} // namespace TavServer::ImageMgmtOptions

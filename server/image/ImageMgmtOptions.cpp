#include "server/image/ImageMgmtOptions.h"

#include "server/config/TavConfigManager.h"
#include "platform/kernix/Stress.h"
#include "shared/StressRegisterer.h"

namespace TavServer::ImageMgmtOptions {

Kernix::Ref<Kernix::StressOption> errorsImageCompletion;
Kernix::Ref<Kernix::StressOption> crashAfterCreateChildForImage;
Kernix::Ref<Kernix::StressOption> crashAfterRevertChildForImage;
Kernix::Ref<Kernix::StressOption> crashDuringDeleteImage;
Kernix::Ref<Kernix::StressOption> crashAfterCreateManagedDiskForImage;
Kernix::Ref<Kernix::StressOption> crashAfterCreateChildOnManagedDisk;
Kernix::Ref<Kernix::StressOption> crashDuringIndependentImagePrepare;
unsigned int maxConfigFileSize = 262144u;
int numQcfSnapshotsInParallel = 16;

} // namespace TavServer::ImageMgmtOptions

namespace {

using namespace TavServer::ImageMgmtOptions;

const bool sRegistered = [] {
   TavConfigManager* config = TavConfigManager::GetInstance();
   StressRegisterer* stress = GetStressRegisterer();
   errorsImageCompletion =
      stress->NewOption("errors.imageCompletion", 0, 100, 0, 10, "Fail db.CompleteImage for CreateImage.");
   crashAfterCreateChildForImage = stress->NewOption("crash.afterCreateChildForImage", 0, 1000000, 0, 0,
                                                     "Crash after CreateChildDisk during creation of failover image");
   crashAfterRevertChildForImage = stress->NewOption("crash.afterRevertChildForImage", 0, 1000000, 0, 0,
                                                     "Crash after RevertChildDisk during creation of failover image");
   crashDuringDeleteImage = stress->NewOption("crash.duringDeleteImage", 0, 1000000, 0, 0,
                                              "Crash after RevertChildDisk during deletion of failover image");
   crashAfterCreateManagedDiskForImage =
      stress->NewOption("crash.afterCreateManagedDiskForImage", 0, 1000000, 0, 0,
                        "Crash after ImportUnmanagedSnapshot during testbubble creation");
   crashAfterCreateChildOnManagedDisk =
      stress->NewOption("crash.afterCreateChildOnManagedDisk", 0, 1000000, 0, 0,
                        "Crash after CreateChildDisk on a managed disk during testbubble creation");
   crashDuringIndependentImagePrepare = stress->NewOption("crash.duringIndependentImagePrepare", 0, 1000000, 0, 0,
                                                          "Crash during preparing of an independent image.");
   TavConfigManager::RegisterOption(config, &maxConfigFileSize, "maxConfigFileSize", "Image Management", "", false,
                                    "uint32");
   TavConfigManager::RegisterOption(config, &numQcfSnapshotsInParallel, "numQcfSnapshotsInParallel", "Image Management",
                                    "", false, "int");
   return true;
}();

} // namespace

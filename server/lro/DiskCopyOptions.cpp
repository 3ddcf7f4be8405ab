#include "server/lro/DiskCopyOptions.h"

#include "server/config/TavConfigManager.h"
#include "platform/kernix/Stress.h"
#include "shared/StressRegisterer.h"

namespace TavServer::DiskCopyOptions {

bool allowOltDeferredZeroOpt = true;
Kernix::Ref<Kernix::StressOption> errorsDiskCopy;

} // namespace TavServer::DiskCopyOptions

namespace {

using namespace TavServer::DiskCopyOptions;

const bool sRegistered = [] {
   TavConfigManager* config = TavConfigManager::GetInstance();
   StressRegisterer* stress = GetStressRegisterer();
   TavConfigManager::RegisterOption(config, &allowOltDeferredZeroOpt, "allowOltDeferredZeroOpt", "Disk Copy",
                                    "Use deferred zero optimization when copying disks.", false, "bool");
   errorsDiskCopy =
      stress->NewOption("errors.diskCopy", 0, 1000000, 0, 0, "Inject an error during a disk instance copy.");
   return true;
}();

} // namespace

#include "server/storage/FileSystemDiskOptions.h"

#include "server/config/TavConfigManager.h"
#include "platform/kernix/Stress.h"
#include "shared/StressRegisterer.h"

namespace TavServer::FileSystemDiskOptions {

Kernix::Ref<Kernix::StressOption> stressDelayConsolidation;
Kernix::Ref<Kernix::StressOption> errorsFakeInvalidHierarchy;
bool useQMirrorCombine = true;

} // namespace TavServer::FileSystemDiskOptions

namespace TavConfigOpts {
const TavConfigManager::RuntimeAccessor<bool> useQMirrorCombine{&TavServer::FileSystemDiskOptions::useQMirrorCombine};
} // namespace TavConfigOpts

namespace {

using namespace TavServer::FileSystemDiskOptions;

const bool sRegistered = [] {
   TavConfigManager* config = TavConfigManager::GetInstance();
   StressRegisterer* stress = GetStressRegisterer();
   stressDelayConsolidation =
      stress->NewOption("stress.delayConsolidation", 0, 1000000, 0, 0, "Delays the consolidation process.");
   errorsFakeInvalidHierarchy =
      stress->NewOption("errors.fakeInvalidHierarchy", 0, 100, 0, 10, "Act as if disk hierarchy is invalid.");
   TavConfigManager::RegisterOption(config, &useQMirrorCombine, "useQMirrorCombine", "Disk",
                                    "Use Skmover driver for combines.", true, "bool");
   return true;
}();

} // namespace

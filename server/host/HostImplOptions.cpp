#include "server/host/HostImplOptions.h"

#include "server/config/TavConfigManager.h"
#include "platform/kernix/Stress.h"
#include "shared/StressRegisterer.h"

namespace TavServer::HostImplOptions {

Kernix::Ref<Kernix::StressOption> errorsCreateChildDiskLeavesFile;
Kernix::Ref<Kernix::StressOption> errorsCheckDiskFilePath;
Kernix::Ref<Kernix::StressOption> errorsInsufficientStorageForChildDisk;
bool useDatastoreTickets = true;

} // namespace TavServer::HostImplOptions

namespace {

using namespace TavServer::HostImplOptions;

const bool sRegistered = [] {
   TavConfigManager* config = TavConfigManager::GetInstance();
   StressRegisterer* stress = GetStressRegisterer();
   errorsCreateChildDiskLeavesFile =
      stress->NewOption("errors.createChildDiskLeavesFile", 0, 1000000, 0, 0,
                        "Simulate an error that leaves behind a partially created child disk.");
   errorsCheckDiskFilePath = stress->NewOption("errors.checkDiskFilePath", 0, 1000000, 0, 0,
                                               "Simulate the case where a disk or config file is invalid.");
   errorsInsufficientStorageForChildDisk =
      stress->NewOption("errors.insufficientStorageForChildDisk", 0, 1000000, 0, 0,
                        "Simulate an error caused by insufficient storage on target for the creation of a child disk.");
   TavConfigManager::RegisterOption(config, &useDatastoreTickets, "useDatastoreTickets", "Host",
                                    "Use more restrictive datastore tickets", false, "bool");
   return true;
}();

} // namespace

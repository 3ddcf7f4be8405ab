#include "server/image/BackupLocalFileOptions.h"

#include "server/config/TavConfigManager.h"
#include "platform/kernix/Stress.h"
#include "shared/StressRegisterer.h"

namespace TavServer::BackupLocalFileOptions {

std::string backupMode = "backup_mode_off";
Kernix::Ref<Kernix::StressOption> crashBeforeRecoveryFileUpdate;
Kernix::Ref<Kernix::StressOption> crashAfterRecoveryFileUpdate;

}  // namespace TavServer::BackupLocalFileOptions

namespace {

using namespace TavServer::BackupLocalFileOptions;

const bool sRegistered = [] {
   TavConfigManager* config = TavConfigManager::GetInstance();
   StressRegisterer* stress = GetStressRegisterer();
   TavConfigManager::RegisterEnumOption(config, &backupMode, "backupMode", "Group Recovery",
      "backup_mode_off for no backup, backup_mode_on for full backup",
      {"backup_mode_on", "backup_mode_off"});
   crashBeforeRecoveryFileUpdate = stress->NewOption("crash.beforeRecoveryFileUpdate", 0, 1000, 0, 0,
      "Crash tavd just before updating the recovery file.");
   crashAfterRecoveryFileUpdate = stress->NewOption("crash.afterRecoveryFileUpdate", 0, 1000, 0, 0,
      "Crash tavd after updating the recovery file.");
   return true;
}();

}  // namespace

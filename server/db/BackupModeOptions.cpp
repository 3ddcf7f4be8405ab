#include "server/db/BackupModeOptions.h"

#include "server/config/TavConfigManager.h"

namespace TavServer::BackupLocalFileOptions {

std::string backupMode = "backup_mode_off";

} // namespace TavServer::BackupLocalFileOptions

namespace {

using namespace TavServer::BackupLocalFileOptions;

const bool sRegistered = [] {
   TavConfigManager* config = TavConfigManager::GetInstance();
   TavConfigManager::RegisterEnumOption(config, &backupMode, "backupMode", "Group Recovery",
                                        "backup_mode_off for no backup, backup_mode_on for full backup",
                                        {"backup_mode_on", "backup_mode_off"});
   return true;
}();

} // namespace

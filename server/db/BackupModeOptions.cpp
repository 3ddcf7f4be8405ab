#include "server/db/BackupModeOptions.h"

#include "server/config/TavOptionTable.h"

namespace TavServer::BackupLocalFileOptions {

std::string backupMode = "backup_mode_off";

} // namespace TavServer::BackupLocalFileOptions

namespace {

using namespace TavServer::BackupLocalFileOptions;
using namespace TavOptionTable;

const Row kTable[] = {
   Enum(&backupMode, "backupMode", {"backup_mode_on", "backup_mode_off"},
        "backup_mode_off for no backup, backup_mode_on for full backup"),
};

const bool sRegistered = Register("Group Recovery", kTable);

} // namespace

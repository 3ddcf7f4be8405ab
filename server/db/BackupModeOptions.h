// The backup-mode option, registered with the option registry while the
// program loads. It lives with the database because the database engine
// decides from it whether writes are mirrored into the group recovery file;
// the recovery-file unit above reads the same variable.
//
// The variable holds its default until main loads the configuration; the
// option is boot-scoped, so code reads the variable directly.
#pragma once

#include <string>

namespace TavServer::BackupLocalFileOptions {

extern std::string backupMode; // one of "backup_mode_on", "backup_mode_off"

} // namespace TavServer::BackupLocalFileOptions

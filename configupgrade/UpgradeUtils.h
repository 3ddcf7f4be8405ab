// UpgradeUtils: moving typed settings from an old configuration into the
// host configuration store, for the configuration-upgrade plug-ins.
//
// A table lists the settings to move, each a slash-separated path inside a
// configuration view ("log/level", "level[IO]/logLevel") and a value type.
// A setting is copied only when the old configuration holds a value of its
// type and the new one does not hold the same value already, so running an
// upgrade again changes nothing and logs nothing.
//
// Every routine reports through syslog (error and info priorities, with the
// process's identity and facility) and through its result; none throws.
// A routine that fails has saved nothing unless it says so: the store keeps
// whatever the last successful save wrote, and the old configuration is
// never changed. The routines keep no state; calls on different targets may
// run on any threads at once (the views lock themselves).
#pragma once

#include "platform/cfgvault/CfgVault.h"
#include "platform/kernix/Config.h"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace UpgradeUtils {

enum CfgOptionType : int32_t {
   CFG_OPTION_STRING = 0,
   CFG_OPTION_INT = 1,
   CFG_OPTION_BOOL = 2,
   CFG_OPTION_DOUBLE = 3,
};

struct CfgOptionDef {
   std::string path;
   int32_t type; // a CfgOptionType; entries of other types are skipped
};

using CfgOptionTable = std::vector<CfgOptionDef>;
// Old path -> new path.
using RenameMap = std::unordered_map<std::string, std::string>;
using View = Kernix::Service::Config::View;

// Copies the table from the XML file at oldPath into the store objects ids,
// or, when there is no such file, from the objects' stored settings into
// their default configuration. Saves only when a setting changed. Returns 0,
// or 1 when the old or the new configuration cannot be opened or the save
// fails (then nothing was saved).
int UpgradeOldConfigToCs(const CfgOptionTable& table, const std::string& oldPath,
                         const Orv::CfgVault::CsObjectIds& ids);

// The same, writing each setting under its renamed path (renames maps the
// table's paths; a path not in it keeps its name). A setting that cannot be
// copied is logged and skipped; the others are still copied and saved.
int UpgradeOldConfigToCs(const CfgOptionTable& table, const std::string& oldPath, const Orv::CfgVault::CsObjectIds& ids,
                         const RenameMap& renames);

// Copies the table from the XML file at path into the store objects ids and
// saves them, changed or not. A missing or unreadable file returns 1 and
// saves nothing.
int UpgradeXmlFileToCs(const CfgOptionTable& table, const std::string& path, const Orv::CfgVault::CsObjectIds& ids);

// Copies the table, renamed as in the second UpgradeOldConfigToCs, from the
// store objects oldIds into newIds; saves when a setting changed.
int UpgradeConfigWithinCs(const CfgOptionTable& table, const Orv::CfgVault::CsObjectIds& oldIds,
                          const Orv::CfgVault::CsObjectIds& newIds, const RenameMap& renames);

// Copies the value of type T at path from oldView into newView. Returns true
// when newView changed: false when oldView holds no value of the type at
// path, or newView holds the same value (doubles: NaN is never the same).
// Platform exceptions of the views propagate.
// T: std::string, int32_t, bool or double.
template <class T>
bool MigrateOneOption(const std::string& path, View& oldView, View& newView);

// As MigrateOneOption, reading oldPath from oldView and writing newPath (or
// oldPath when there is none) into newView; a platform exception is logged
// and gives false.
template <class T>
bool MigrateOneOptionSafely(const std::string& oldPath, const std::optional<std::string>& newPath, View& oldView,
                            View& newView);

} // namespace UpgradeUtils

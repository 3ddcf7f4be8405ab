/*
 * Runs one upgrade of the server's settings: constant lists are expanded into an option table at
 * load time, and UpgradeConfig hands that table, the legacy path and the store object ids to
 * UpgradeOldConfigToCs. Only when that reports 0 is the legacy file removed, so the file stays
 * available as the source for a retry until its settings have been dealt with. The table and the
 * ids are constant after load, and the accessors hand out references to them.
 */
#include "configupgrade/UpgradeConfig.h"

#include "platform/helpers/HostRoot.h"
#include "platform/nep/Nep.h"

#include <syslog.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <string_view>

namespace TavConfigUpgrade {

namespace {

using UpgradeUtils::CFG_OPTION_BOOL;
using UpgradeUtils::CFG_OPTION_INT;
using UpgradeUtils::CFG_OPTION_STRING;

// Plain pointer and enum, so the lists below can be constexpr; CfgOptionDef holds a std::string,
// and BuildTable makes those strings when it copies the entries.
struct Setting {
   const char* path;
   UpgradeUtils::CfgOptionType type;
};

constexpr Setting kSettings[] = {
   {"workingDir", CFG_OPTION_STRING},
   {"log/directory", CFG_OPTION_STRING},
   {"log/name", CFG_OPTION_STRING},
   {"log/outputToConsole", CFG_OPTION_BOOL},
   {"log/outputToFiles", CFG_OPTION_BOOL},
   {"log/maxFileSize", CFG_OPTION_INT},
   {"log/maxFileNum", CFG_OPTION_INT},
   {"log/level", CFG_OPTION_STRING},
   {"log/outputToSyslog", CFG_OPTION_BOOL},
   {"log/syslog/ident", CFG_OPTION_STRING},
   {"log/syslog/facility", CFG_OPTION_STRING},
   {"kernix/http/defaultClientPoolConnectionsPerServer", CFG_OPTION_INT},
   {"kernix/threadPool/ioMin", CFG_OPTION_INT},
   {"kernix/threadPool/ioMax", CFG_OPTION_INT},
   {"kernix/threadPool/taskMin", CFG_OPTION_INT},
   {"kernix/threadPool/taskMax", CFG_OPTION_INT},
   {"kernix/threadPool/maxConcurrency", CFG_OPTION_INT},
   {"kernix/threadPool/threadStackSizeKb", CFG_OPTION_INT},
   {"kernix/threadPool/threadNamePrefix", CFG_OPTION_STRING},
   {"kernix/debug/exceptionBacktraceLogSize", CFG_OPTION_INT},
   {"kernix/tcpKeepAlive/serverSocket/isEnabled", CFG_OPTION_BOOL},
   {"kernix/tcpKeepAlive/serverSocket/idleTimeSec", CFG_OPTION_INT},
   {"kernix/tcpKeepAlive/serverSocket/probeTimeSec", CFG_OPTION_INT},
   {"kernix/tcpKeepAlive/serverSocket/probeCount", CFG_OPTION_INT},
   {"kernix/tcpKeepAlive/clientSocket/isEnabled", CFG_OPTION_BOOL},
   {"kernix/tcpKeepAlive/clientSocket/idleTimeSec", CFG_OPTION_INT},
   {"kernix/tcpKeepAlive/clientSocket/probeTimeSec", CFG_OPTION_INT},
   {"kernix/tcpKeepAlive/clientSocket/probeCount", CFG_OPTION_INT},
   {"kernix/ssl/doVersionCheck", CFG_OPTION_BOOL},
   {"kernix/ssl/protocols", CFG_OPTION_STRING},
   {"kernix/ssl/libraryPath", CFG_OPTION_STRING},
   {"kernix/soap/maxSessionCount", CFG_OPTION_INT},
   {"kernix/soap/sessionTimeout", CFG_OPTION_INT},
};

// The log modules whose level settings move; "" is the module of the
// unnamed channel.
constexpr std::string_view kLogModules[] = {
   "IO",
   "PropertyProvider",
   "AgentConnection",
   "Asio",
   "Checksum",
   "ConfigManager",
   "Consolidate",
   "Db",
   "Delta",
   "DiskCopy",
   "DiskMove",
   "Failover",
   "Firewall",
   "GroupErr",
   "Host",
   "HostAgentConnection",
   "HostCreds",
   "HostPicker",
   "IoTrackers",
   "Image",
   "Main",
   "",
   "Memory",
   "Misc",
   "PersistentCleanup",
   "PropertyCollector",
   "Recover",
   "RemoteArchive",
   "LocalDisk",
   "RemoteStorageTest",
   "RemoteTask",
   "ReplicaTaskManager",
   "SSL",
   "Scheduler",
   "SessionManager",
   "Setup",
   "Soap",
   "Stats",
   "StatsLog",
   "StorageManager",
   "StorageMap",
   "Testing",
};

// Last path segments only; BuildTable puts the module's "level[...]/" in front of each.
constexpr Setting kLogModuleSettings[] = {
   {"logName", CFG_OPTION_STRING},
   {"logLevel", CFG_OPTION_STRING},
   {"prefix", CFG_OPTION_BOOL},
};

// 33 settings plus 42 modules times 3 settings each give 159. Adding or removing an entry stops
// the build until this total is changed with it, so a line lost by accident is noticed.
static_assert(std::size(kSettings) + std::size(kLogModules) * std::size(kLogModuleSettings) == 159);

UpgradeUtils::CfgOptionTable BuildTable()
{
   UpgradeUtils::CfgOptionTable table;
   for (const Setting& s : kSettings)
      table.push_back({s.path, s.type});
   for (std::string_view module : kLogModules) {
      // The module "IO" yields "level[IO]/logName", "level[IO]/logLevel" and "level[IO]/prefix",
      // in that order. The explicit std::string is needed because a string_view does not
      // concatenate with a literal through +.
      for (const Setting& s : kLogModuleSettings)
         table.push_back({"level[" + std::string(module) + "]/" + s.path, s.type});
   }
   return table;
}

// Built when the plug-in is loaded, before the framework can call it.
const UpgradeUtils::CfgOptionTable kTable = BuildTable();

const Orv::CfgVault::CsObjectIds kObjectIds = {{"", Orv::CfgVault::CsObjectId{"tavd", "services", "tav", ""}}};

} // namespace

// The reference stays good for as long as the plug-in is loaded. A static initializer in another
// source file must not call this, since the table might not be built yet.
const UpgradeUtils::CfgOptionTable& OptionTable() { return kTable; }

const Orv::CfgVault::CsObjectIds& ObjectIds() { return kObjectIds; }

std::string LegacyConfigPath() { return Plat::HostPath("/etc/korvan/tavd.xml"); }

} // namespace TavConfigUpgrade

extern "C" int UpgradeConfig(void)
{
   try {
      // Computed once, so that the migration, the existence check and the removal all work on the
      // same path.
      const std::string path = TavConfigUpgrade::LegacyConfigPath();
      int rc = UpgradeUtils::UpgradeOldConfigToCs(TavConfigUpgrade::OptionTable(), path, TavConfigUpgrade::ObjectIds());
      // Leaving here keeps the legacy file, which is still the only source for whatever was not
      // saved.
      if (rc != 0)
         return rc;
      // A missing file is an ordinary success, so it is tested for first instead of letting the
      // unlink fail on it.
      if (Nep_Exists(path.c_str()) && Nep_Unlink(path.c_str()) != 0) {
         // Copied at once, because later calls may overwrite errno before the message is
         // formatted.
         int err = errno;
         syslog(LOG_ERR, "Can't remove old config file '%s': %s", path.c_str(), std::strerror(err));
         return 1;
      }
      return 0;
   } catch (const std::exception& e) {
      // Names the literal path because the variable belongs to the try block, and computing it may
      // be the very step that threw.
      syslog(LOG_ERR, "Upgrade failed for %s: %s", "/etc/korvan/tavd.xml", e.what());
      return 1;
   }
}

#include "server/mgmt/StatsLogChannelOptions.h"

#include "server/config/TavConfigManager.h"

namespace TavServer::StatsLogChannelOptions {

std::string statsLogDir = "/var/log/korvan";
std::string statsLogName = "tavd";
int statsLogMaxFiles = 5;
long statsLogMaxFileSizeMegs = 10L;

} // namespace TavServer::StatsLogChannelOptions

namespace {

using namespace TavServer::StatsLogChannelOptions;

const bool sRegistered = [] {
   TavConfigManager* config = TavConfigManager::GetInstance();
   TavConfigManager::RegisterOption(config, &statsLogDir, "statsLogDir", "Stats",
                                    "Directory the stats should be stored in.", false, "std::string");
   TavConfigManager::RegisterOption(config, &statsLogName, "statsLogName", "Stats",
                                    "Base filename used for the stats files.", false, "std::string");
   TavConfigManager::RegisterOption(config, &statsLogMaxFiles, "statsLogMaxFiles", "Stats",
                                    "Max number of stats files to keep. -1 = infinite.", false, "int");
   TavConfigManager::RegisterOption(config, &statsLogMaxFileSizeMegs, "statsLogMaxFileSizeMegs", "Stats", "", false,
                                    "Long");
   return true;
}();

} // namespace

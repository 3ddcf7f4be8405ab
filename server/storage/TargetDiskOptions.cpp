#include "server/storage/TargetDiskOptions.h"

#include "server/config/TavConfigManager.h"

namespace TavServer::TargetDiskOptions {

unsigned int diskQueueMaxSize = 512u;

} // namespace TavServer::TargetDiskOptions

namespace {

using namespace TavServer::TargetDiskOptions;

const bool sRegistered = [] {
   TavConfigManager* config = TavConfigManager::GetInstance();
   TavConfigManager::RegisterOption(config, &diskQueueMaxSize, "diskQueueMaxSize", "Disk Queue",
                                    "Maximum disk queue size.", false, "unsigned");
   return true;
}();

} // namespace

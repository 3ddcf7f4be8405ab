#include "server/db/DatabaseOptions.h"

#include "server/config/TavConfigManager.h"

namespace TavServer::DatabaseOptions {

int maxRetentionSlots = 2048;

} // namespace TavServer::DatabaseOptions

namespace {

using namespace TavServer::DatabaseOptions;

const bool sRegistered = [] {
   TavConfigManager* config = TavConfigManager::GetInstance();
   TavConfigManager::RegisterOption(config, &maxRetentionSlots, "maxRetentionSlots", "Database", "", false, "int");
   return true;
}();

} // namespace

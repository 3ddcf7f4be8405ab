#include "server/storage/DatastoreIoControlOptions.h"

#include "server/config/TavConfigManager.h"

namespace TavServer::DatastoreIoControlOptions {

unsigned int maxAioContexts = 2u;
unsigned int datastoreMaxIo = 64u;

} // namespace TavServer::DatastoreIoControlOptions

namespace {

using namespace TavServer::DatastoreIoControlOptions;

const bool sRegistered = [] {
   TavConfigManager* config = TavConfigManager::GetInstance();
   TavConfigManager::RegisterOption(config, &maxAioContexts, "maxAioContexts", "DatastoreIoControl",
                                    "Maximum number of libaio contexts to use.", false, "unsigned");
   TavConfigManager::RegisterOption(config, &datastoreMaxIo, "datastoreMaxIo", "DatastoreIoControl",
                                    "Maximum number of datastore OIO.", false, "unsigned");
   return true;
}();

} // namespace

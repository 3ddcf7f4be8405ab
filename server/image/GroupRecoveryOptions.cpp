#include "server/image/GroupRecoveryOptions.h"

#include "server/config/TavConfigManager.h"

namespace TavServer::GroupRecoveryOptions {

int numRecoveryOpsInParallel = 8;

} // namespace TavServer::GroupRecoveryOptions

namespace {

using namespace TavServer::GroupRecoveryOptions;

const bool sRegistered = [] {
   TavConfigManager* config = TavConfigManager::GetInstance();
   TavConfigManager::RegisterOption(config, &numRecoveryOpsInParallel, "numRecoveryOpsInParallel", "Group Recovery", "",
                                    false, "int");
   return true;
}();

} // namespace

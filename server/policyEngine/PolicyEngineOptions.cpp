#include "server/policyEngine/PolicyEngineOptions.h"

#include "server/config/TavConfigManager.h"

namespace Tav::PolicyEngine::PolicyEngineOptions {

unsigned int policyEngineSyncConnectionWaitPauseMs = 200u;
unsigned int policyEngineSyncConnectionRetries = 25u;

} // namespace Tav::PolicyEngine::PolicyEngineOptions

namespace {

using namespace Tav::PolicyEngine::PolicyEngineOptions;

const bool sRegistered = [] {
   TavConfigManager* config = TavConfigManager::GetInstance();
   TavConfigManager::RegisterOption(config, &policyEngineSyncConnectionWaitPauseMs,
                                    "policyEngineSyncConnectionWaitPauseMs", "Policy Engine",
                                    "The pause between each attempt to perform PE-related operationswhen the transport "
                                    "is not connected to the target site.",
                                    false, "uint32");
   TavConfigManager::RegisterOption(config, &policyEngineSyncConnectionRetries, "policyEngineSyncConnectionRetries",
                                    "Policy Engine",
                                    "The the retry count to try PE-related operations before giving upwhen the "
                                    "transport is not connected to the target site.",
                                    false, "uint32");
   return true;
}();

} // namespace

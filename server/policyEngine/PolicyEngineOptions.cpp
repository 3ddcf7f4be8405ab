/*
 * Holds the policy engine's tunable values and registers them, by address, in the server's option
 * table.
 */
#include "server/policyEngine/PolicyEngineOptions.h"

#include "server/config/TavOptionTable.h"

namespace Tav::PolicyEngine::PolicyEngineOptions {

// With both defaults, 25 tries 200 ms apart come to about 5 s of waiting (25 * 200 = 5000 ms).
unsigned int policyEngineSyncConnectionWaitPauseMs = 200u;
unsigned int policyEngineSyncConnectionRetries = 25u;

} // namespace Tav::PolicyEngine::PolicyEngineOptions

namespace {

using namespace Tav::PolicyEngine::PolicyEngineOptions;
using namespace TavOptionTable;

// Each row points at its variable, so the type text must match the variable's real type.
const Row kTable[] = {
   Boot(&policyEngineSyncConnectionWaitPauseMs, "policyEngineSyncConnectionWaitPauseMs", "uint32",
        "The pause between each attempt to perform PE-related operationswhen the transport is not connected to the "
        "target site."),
   Boot(&policyEngineSyncConnectionRetries, "policyEngineSyncConnectionRetries", "uint32",
        "The the retry count to try PE-related operations before giving upwhen the transport is not connected to the "
        "target site."),
};

// The constant exists for its initialiser, which registers the table during static initialisation.
const bool sRegistered = Register("Policy Engine", kTable);

} // namespace

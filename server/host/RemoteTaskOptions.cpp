#include "server/host/RemoteTaskOptions.h"

#include "server/config/TavConfigManager.h"

namespace TavServer::RemoteTaskOptions {

long taskNoProgressTimeoutSec = 18000L;
long taskNoHostTimeoutSec = 900L;
long taskNoDsTimeoutSec = 900L;

} // namespace TavServer::RemoteTaskOptions

namespace {

using namespace TavServer::RemoteTaskOptions;

// A time-out of zero or less would fail every task at once.
std::string Positive(const long& v) { return v > 0 ? std::string() : std::string("must be positive"); }

const bool sRegistered = [] {
   TavConfigManager* config = TavConfigManager::GetInstance();
   TavConfigManager::RegisterOption(config, &taskNoProgressTimeoutSec, "taskNoProgressTimeoutSec", "Remote Task",
                                    "A timeout in case a task gets stuck, making no progress for a reason other than "
                                    "loss of host or datastore connectivity.",
                                    false, "Long", Positive);
   TavConfigManager::RegisterOption(config, &taskNoHostTimeoutSec, "taskNoHostTimeoutSec", "Remote Task",
                                    "Fail tasks when the server loses connectivity to the relevant host for more than "
                                    "this amount of time in seconds.",
                                    false, "Long", Positive);
   TavConfigManager::RegisterOption(config, &taskNoDsTimeoutSec, "taskNoDsTimeoutSec", "Remote Task",
                                    "Fail tasks when the host loses datastore connectivity to the relevant "
                                    "datastore(s) for more than this amount of time in seconds.",
                                    false, "Long", Positive);
   return true;
}();

} // namespace

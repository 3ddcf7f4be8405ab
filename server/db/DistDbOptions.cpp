#include "server/db/DistDbOptions.h"

#include "server/config/TavConfigManager.h"

namespace TavServer::DistDbOptions {

unsigned int idleDbCheckSeconds = 10u;
unsigned int maxDbIdleTimeSec = 40u;

} // namespace TavServer::DistDbOptions

namespace TavConfigOpts {
const TavConfigManager::RuntimeAccessor<unsigned int> idleDbCheckSeconds{&TavServer::DistDbOptions::idleDbCheckSeconds};
const TavConfigManager::RuntimeAccessor<unsigned int> maxDbIdleTimeSec{&TavServer::DistDbOptions::maxDbIdleTimeSec};
} // namespace TavConfigOpts

namespace {

using namespace TavServer::DistDbOptions;

const bool sRegistered = [] {
   TavConfigManager* config = TavConfigManager::GetInstance();
   TavConfigManager::RegisterOption(config, &idleDbCheckSeconds, "idleDbCheckSeconds", "DistDb",
                                    "Interval (in seconds) to check for idle per group database file.", true,
                                    "unsigned");
   TavConfigManager::RegisterOption(config, &maxDbIdleTimeSec, "maxDbIdleTimeSec", "DistDb",
                                    "Maximum time (in seconds) to keep the per group db in idle state.", true,
                                    "unsigned");
   return true;
}();

} // namespace

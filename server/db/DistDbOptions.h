// Options of DistDb, registered with the option registry while the program
// loads.
//
// Every variable holds its default until main loads the configuration.
// Boot-scope options are read directly; the runtime-scope ones only through
// their TavConfigOpts accessor, which copies the value under the registry's
// lock, so that a change made by the server manager is seen at the next read.
#pragma once

#include "server/config/TavConfigManager.h"

namespace TavServer::DistDbOptions {

extern unsigned int idleDbCheckSeconds; // runtime: read through TavConfigOpts::idleDbCheckSeconds
extern unsigned int maxDbIdleTimeSec;   // runtime: read through TavConfigOpts::maxDbIdleTimeSec

} // namespace TavServer::DistDbOptions

namespace TavConfigOpts {
inline constexpr TavConfigManager::RuntimeAccessor<unsigned int> idleDbCheckSeconds{
   &TavServer::DistDbOptions::idleDbCheckSeconds};
inline constexpr TavConfigManager::RuntimeAccessor<unsigned int> maxDbIdleTimeSec{
   &TavServer::DistDbOptions::maxDbIdleTimeSec};
} // namespace TavConfigOpts

// Options of ReplicaTaskManager, registered with the option registry while the program
// loads.
//
// Every variable holds its default until main loads the configuration.
// Boot-scope options are read directly; the runtime-scope ones only through
// their TavConfigOpts accessor, which copies the value under the registry's
// lock, so that a change made by the server manager is seen at the next read.
#pragma once

#include "server/config/TavConfigManager.h"

namespace TavServer::ReplicaTaskManagerOptions {

extern long taskRetentionSec;
extern long taskCleanupSec;
extern unsigned int maxCompletedTasks; // runtime: read through TavConfigOpts::maxCompletedTasks

} // namespace TavServer::ReplicaTaskManagerOptions

namespace TavConfigOpts {
inline constexpr TavConfigManager::RuntimeAccessor<unsigned int> maxCompletedTasks{
   &TavServer::ReplicaTaskManagerOptions::maxCompletedTasks};
} // namespace TavConfigOpts

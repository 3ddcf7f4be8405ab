#include "server/replica/ReplicaTaskManagerOptions.h"

#include "server/config/TavConfigManager.h"

namespace TavServer::ReplicaTaskManagerOptions {

long taskRetentionSec = 600L;
long taskCleanupSec = 60L;
unsigned int maxCompletedTasks = 2000u;

} // namespace TavServer::ReplicaTaskManagerOptions

namespace TavConfigOpts {
const TavConfigManager::RuntimeAccessor<unsigned int> maxCompletedTasks{
   &TavServer::ReplicaTaskManagerOptions::maxCompletedTasks};
} // namespace TavConfigOpts

namespace {

using namespace TavServer::ReplicaTaskManagerOptions;

const bool sRegistered = [] {
   TavConfigManager* config = TavConfigManager::GetInstance();
   TavConfigManager::RegisterOption(config, &taskRetentionSec, "taskRetentionSec", "Replica Task Manager",
                                    "How long a completed task should be retained before being cleaned up.", false,
                                    "Long");
   TavConfigManager::RegisterOption(config, &taskCleanupSec, "taskCleanupSec", "Replica Task Manager",
                                    "How often to probe for tasks to cleanup when thereare completed tasks.", false,
                                    "Long");
   TavConfigManager::RegisterOption(config, &maxCompletedTasks, "maxCompletedTasks", "Replica Task Manager",
                                    "Maximum tasks to keep in the completed list.", true, "unsigned");
   return true;
}();

} // namespace

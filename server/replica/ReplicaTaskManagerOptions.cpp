/*
 * Defines the task manager's tunables with their defaults and binds each variable to its option
 * name, type and scope in a table that is registered during static initialization.
 */
#include "server/replica/ReplicaTaskManagerOptions.h"

#include "server/config/TavOptionTable.h"

namespace TavServer::ReplicaTaskManagerOptions {

long taskRetentionSec = 600L;
long taskCleanupSec = 60L;
unsigned int maxCompletedTasks = 2000u;

} // namespace TavServer::ReplicaTaskManagerOptions

namespace {

using namespace TavServer::ReplicaTaskManagerOptions;
using namespace TavOptionTable;

// RunCleanup uses taskCleanupSec as its shortest re-arm delay, which is why that row carries the
// Positive check.
const Row kTable[] = {
   Boot(&taskRetentionSec, "taskRetentionSec", "Long",
        "How long a completed task should be retained before being cleaned up."),
   Boot(&taskCleanupSec, "taskCleanupSec", "Long",
        "How often to probe for tasks to cleanup when thereare completed tasks.", &Positive<long>),
   Runtime(&maxCompletedTasks, "maxCompletedTasks", "unsigned", "Maximum tasks to keep in the completed list."),
};

const bool sRegistered = Register("Replica Task Manager", kTable);

} // namespace

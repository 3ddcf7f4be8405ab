/*
 * Defines the option variables with their defaults and registers them in two groups while the
 * program loads. Each table row ties an option name to the address of its variable.
 */
#include "server/core/TavInitializationOptions.h"

#include "server/config/TavOptionTable.h"

namespace TavServer::TavInitializationOptions {

// With grusLibUpCallLimit this also sets the cap on platform threads in CreatePlatformThread.
unsigned int workerThreadLimit = 4u;
unsigned int grusLibUpCallLimit = 4u;
std::string replicationSchedulerAlgo = "hybrid";
std::string replicationScheduleReportPath;

} // namespace TavServer::TavInitializationOptions

namespace {

using namespace TavServer::TavInitializationOptions;
using namespace TavOptionTable;

const Row kServerInit[] = {
   Boot(&workerThreadLimit, "workerThreadLimit", "unsigned", "Max number of threads lumoLib can spawn."),
   Boot(&grusLibUpCallLimit, "grusLibUpCallLimit", "unsigned", "Max number of GrusLib upcall threads."),
};

const Row kReplicationScheduler[] = {
   Boot(&replicationSchedulerAlgo, "replicationSchedulerAlgo", "std::string", "Replication scheduler algorithm."),
   Boot(&replicationScheduleReportPath, "replicationScheduleReportPath", "std::string",
        "File the replication scheduler writes each computed schedule to, as an HTML page; empty writes none."),
};

// These constants exist for their initialisers, which make the Register calls run before main.
// They stand last because initialisation within a file goes from top to bottom, so the variables
// and tables are ready by then.
const bool sServerInit = Register("ServerInit", kServerInit);
const bool sReplicationScheduler = Register("ReplicationScheduler", kReplicationScheduler);

} // namespace

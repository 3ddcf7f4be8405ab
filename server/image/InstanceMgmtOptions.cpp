/*
 * Holds the settings and fault points of instance pruning and registers them by name in the option
 * table while the program's statics are initialized.
 */
#include "server/image/InstanceMgmtOptions.h"

#include "server/config/TavOptionTable.h"

namespace TavServer::InstanceMgmtOptions {

TavFaultPoint crashPruneOnStart;
TavFaultPoint errorsPruneOnMark;
TavFaultPoint crashPruneAfterMark;
// Starting value; the PruneCheck overload without this parameter reads it on each call.
bool removeMPITsBeforeBaseDisks = true;
long minPITsForRansomware = 25L;
unsigned int groupConsolidateMinStatUpdateSec = 60u;

} // namespace TavServer::InstanceMgmtOptions

namespace {

using namespace TavServer::InstanceMgmtOptions;
using namespace TavOptionTable;

// Each row ties a variable's address to its option name and help text, so a new option needs both
// a definition above and a row here.
const Row kTable[] = {
   Fault(&crashPruneOnStart, "crash.pruneOnStart", "Crash on group instance prune operation before doing anything"),
   Fault(&errorsPruneOnMark, "errors.pruneOnMark", "Inject an error on marking instance as pruned"),
   Fault(&crashPruneAfterMark, "crash.pruneAfterMark",
         "Crash on group instance prune operation right after marking the instance as pruned"),
   Boot(&removeMPITsBeforeBaseDisks, "removeMPITsBeforeBaseDisks", "bool",
        "Should the MPITs before the PIT with a base disk be removed. For now a base disk is only an extended disk. "
        "This is irrelevant if PITs were collapsed on the extend"),
   Boot(&minPITsForRansomware, "minPITsForRansomware", "int64",
        "The minimum number of PITs a replication should be configured with to be considered a ransomware replication, "
        "causing the removeMPITsBeforeBaseDisks config option to be ignored"),
   Boot(&groupConsolidateMinStatUpdateSec, "groupConsolidateMinStatUpdateSec", "uint32",
        "The minimum interval in seconds before we publish group consolidation events to the observability system."),
};

// The initializer does the registration. It has to follow kTable, since statics in one source file
// are initialized in the order of their definition.
const bool sRegistered = Register("Active Group", kTable);

} // namespace

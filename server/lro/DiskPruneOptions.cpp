/*
 * Defines the tunable values and fault points of the disk prune and publishes them to the option
 * and fault registries. The variables sit in a named namespace so that other code can read them
 * directly, while the table that ties each one to its external name and help text stays private to
 * this source. Loading the program runs the initializer at the end, which passes the whole table
 * to the registry, so no start-up code has to call anything here.
 */
#include "server/lro/DiskPruneOptions.h"

#include "server/config/TavOptionTable.h"

namespace TavServer::DiskPruneOptions {

// Works together with the next value: by their help texts, 15 retries with a wait of 1000 ms
// before each give a missing grandchild about 15 seconds to appear. Raising either one lengthens
// that limit.
int maxWaitGrandChildDiskRetries = 15;
int grandChildDiskWaitTimeMillis = 1000;
unsigned int diskConsolidateMinStatUpdateSec = 60u;
// These three mark successive stages of the base-on-base path, each with different files and rows
// left behind, so each exercises a different resume.
TavFaultPoint crashConsolidatingBaseOnBase1;
TavFaultPoint crashConsolidatingBaseOnBase2;
TavFaultPoint crashConsolidatingBaseOnBase3;
// From here the points come in pairs for the same place: the crash one ends the server there, the
// errors one makes the step fail while the process lives on. Combine, re-parent and remove have a
// pair both at and after the step; start and zombify have just one.
TavFaultPoint crashDiskPruneOnStart;
TavFaultPoint errorsDiskPruneOnStart;
TavFaultPoint crashDiskPruneOnCombine;
TavFaultPoint errorsDiskPruneOnCombine;
TavFaultPoint crashDiskPruneAfterCombine;
TavFaultPoint errorsDiskPruneAfterCombine;
TavFaultPoint crashDiskPruneOnReparent;
TavFaultPoint errorsDiskPruneOnReparent;
TavFaultPoint crashDiskPruneAfterReparent;
TavFaultPoint errorsDiskPruneAfterReparent;
TavFaultPoint crashDiskPruneOnZombify;
TavFaultPoint errorsDiskPruneOnZombify;
TavFaultPoint crashDiskPruneOnRm;
TavFaultPoint errorsDiskPruneOnRm;
TavFaultPoint crashDiskPruneAfterRm;
TavFaultPoint errorsDiskPruneAfterRm;
TavFaultPoint crashDuringRemoveDisk;
// This point and the next concern moving the running point of a copy-on-write disk, not the phases
// of a prune.
TavFaultPoint crashAfterRevertDuringRunningPointMove;
TavFaultPoint crashAfterCombineDuringRunningPointMove;
// Unlike the points above, this one neither crashes nor fails the prune; it widens the window
// between the combine and the re-parent.
TavFaultPoint stressDelayPruneReparent;

} // namespace TavServer::DiskPruneOptions

namespace {

using namespace TavServer::DiskPruneOptions;
using namespace TavOptionTable;

// Each row holds the address of its variable. The quoted name is the external one, so renaming a
// variable leaves configurations working, while changing the string does not. The type text has to
// agree with the variable's C++ type, as "uint32" does for an unsigned int.
const Row kTable[] = {
   Boot(&maxWaitGrandChildDiskRetries, "maxWaitGrandChildDiskRetries", "int",
        "Maximum number of retries while waiting for grand child to be created."),
   Boot(&grandChildDiskWaitTimeMillis, "grandChildDiskWaitTimeMillis", "int",
        "The amount of time in milliseconds to wait for grand child disk to be created before retrying."),
   Boot(&diskConsolidateMinStatUpdateSec, "diskConsolidateMinStatUpdateSec", "uint32",
        "The minimum interval in seconds before we publish disk consolidate events to the observability system."),
   Fault(&crashConsolidatingBaseOnBase1, "crash.consolidatingBaseOnBase1",
         "Crash server after removing parent-most basedisk backing"),
   Fault(&crashConsolidatingBaseOnBase2, "crash.consolidatingBaseOnBase2",
         "Crash server after copying new parent-most basedisk descriptor (and potentially reparenting or grandchild)"),
   Fault(&crashConsolidatingBaseOnBase3, "crash.consolidatingBaseOnBase3",
         "Crash server after descriptor-zombifying old parent-most instance"),
   Fault(&crashDiskPruneOnStart, "crash.diskPruneOnStart", "Crash server during prune (on startup)"),
   Fault(&errorsDiskPruneOnStart, "errors.diskPruneOnStart", "Inject an error during prune (on startup)"),
   Fault(&crashDiskPruneOnCombine, "crash.diskPruneOnCombine", "Crash server during prune (on consolidate)"),
   Fault(&errorsDiskPruneOnCombine, "errors.diskPruneOnCombine", "Inject an error during prune (on consolidate)"),
   Fault(&crashDiskPruneAfterCombine, "crash.diskPruneAfterCombine", "Crash server during prune (after consolidate)"),
   Fault(&errorsDiskPruneAfterCombine, "errors.diskPruneAfterCombine",
         "Inject an error during prune (after consolidate)"),
   Fault(&crashDiskPruneOnReparent, "crash.diskPruneOnReparent", "Crash server during prune (on reparent)"),
   Fault(&errorsDiskPruneOnReparent, "errors.diskPruneOnReparent", "Inject an error during prune (on reparent)"),
   Fault(&crashDiskPruneAfterReparent, "crash.diskPruneAfterReparent", "Crash server during prune (after reparent)"),
   Fault(&errorsDiskPruneAfterReparent, "errors.diskPruneAfterReparent",
         "Inject an error during prune (after reparent)"),
   Fault(&crashDiskPruneOnZombify, "crash.diskPruneOnZombify",
         "Crash server during prune (on zombify database update)"),
   Fault(&errorsDiskPruneOnZombify, "errors.diskPruneOnZombify",
         "Inject an error during prune (on zombify database update)"),
   Fault(&crashDiskPruneOnRm, "crash.diskPruneOnRm", "Crash server during prune (on disk remove)"),
   Fault(&errorsDiskPruneOnRm, "errors.diskPruneOnRm", "Inject an error during prune (on disk remove)"),
   Fault(&crashDiskPruneAfterRm, "crash.diskPruneAfterRm", "Crash server during prune (after disk remove)"),
   Fault(&errorsDiskPruneAfterRm, "errors.diskPruneAfterRm", "Inject an error during prune (after disk remove)"),
   Fault(&crashDuringRemoveDisk, "crash.duringRemoveDisk",
         "Terminate server after removing disk instances, but before disk db entries are cleaned."),
   Fault(&crashAfterRevertDuringRunningPointMove, "crash.afterRevertDuringRunningPointMove",
         "Crash after revert while moving the running point of a COW disk."),
   Fault(&crashAfterCombineDuringRunningPointMove, "crash.afterCombineDuringRunningPointMove",
         "Crash after combine while moving the running point of a COW disk."),
   Fault(&stressDelayPruneReparent, "stress.delayPruneReparent",
         "Delays a prune between its combine and the re-parent of the grandchild."),
};

// The bool exists for its initializer, and its value is not read here. Objects in one source file
// are initialized from top to bottom, so the variables and rows above are ready when Register
// runs.
const bool sRegistered = Register("DiskPrune", kTable);

} // namespace

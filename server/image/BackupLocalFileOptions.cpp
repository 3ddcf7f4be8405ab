/*
 * Defines two fault points around the update of the recovery file and registers them by name while
 * the program's static objects are initialised.
 */
#include "server/image/BackupLocalFileOptions.h"

#include "server/config/TavOptionTable.h"

namespace TavServer::BackupLocalFileOptions {

TavFaultPoint crashBeforeRecoveryFileUpdate;
TavFaultPoint crashAfterRecoveryFileUpdate;

} // namespace TavServer::BackupLocalFileOptions

namespace {

using namespace TavServer::BackupLocalFileOptions;
using namespace TavOptionTable;

const Row kTable[] = {
   Fault(&crashBeforeRecoveryFileUpdate, "crash.beforeRecoveryFileUpdate", 1000,
         "Crash tavd just before updating the recovery file."),
   Fault(&crashAfterRecoveryFileUpdate, "crash.afterRecoveryFileUpdate", 1000,
         "Crash tavd after updating the recovery file."),
};

// Initialised for its side effect, after the table above it in the same file.
const bool sRegistered = Register(kTable);

} // namespace

/*
 * Defines the tunable numbers and fault points of the storage manager and ties each one to an
 * external name. The table rows hold the variables' addresses, so a variable and its named option
 * share one piece of storage. Three constants at the end hand the tables to the registry during
 * static initialization, which runs in order of definition within a source file; the variables and
 * tables must therefore stay above them.
 */
#include "server/mgmt/StorageManagerImplOptions.h"

#include "server/config/TavOptionTable.h"

namespace TavServer::StorageManagerImplOptions {

int hostOpTries = 10;
int hostConnectWait = 10;
int hostConnectStressDelay = 60;
// In seconds: 300 is a check every five minutes.
int hostDupFolderCheckFrequency = 300;
// The fault points take no initializer here; their names and numeric settings come from their rows
// in kHostDatastores.
TavFaultPoint errorsFailGetDiskType;
TavFaultPoint errorsFailCreateChildDisk;
TavFaultPoint errorsFailEnableQPIT;
TavFaultPoint errorsFailDisableQPIT;
TavFaultPoint errorsFailImportUnmanagedSnapshot;
TavFaultPoint errorsFailReleaseManagedSnapshot;
TavFaultPoint errorsFailRevertChildDisk;
TavFaultPoint errorsFailCopyVirtualDisk;
TavFaultPoint errorsStressSlowHostToConnect;
TavFaultPoint errorsFailAfterChildDiskCopy;
TavFaultPoint errorsCrashAfterChildDiskCopy;

} // namespace TavServer::StorageManagerImplOptions

namespace {

using namespace TavServer::StorageManagerImplOptions;
using namespace TavOptionTable;

// This row alone passes a validator, Positive<int>, because a try count of zero or less would
// leave no attempt to make.
const Row kRetryHelper[] = {
   Boot(&hostOpTries, "hostOpTries", "int", "Number of times to retry a host look up operation", &Positive<int>),
};

const Row kHostConnection[] = {
   Boot(&hostConnectWait, "hostConnectWait", "int", "Number of seconds to wait for a host connection"),
   Boot(&hostConnectStressDelay, "hostConnectStressDelay", "int", "Number of seconds to slow down host connection"),
};

// A new fault point needs a declaration in the header, a definition above and a row here; without
// the row it has no name in the registry.
const Row kHostDatastores[] = {
   Boot(&hostDupFolderCheckFrequency, "hostDupFolderCheckFrequency", "int",
        "How often to perform a check for duplicate serviceId folders in seconds."),
   Fault(&errorsFailGetDiskType, "errors.failGetDiskType", 100000, "Fail to get the disk type of a disk."),
   Fault(&errorsFailCreateChildDisk, "errors.failCreateChildDisk", 100000, "Fail to create a child disk."),
   Fault(&errorsFailEnableQPIT, "errors.failEnableQPIT", 100000, "Fail to enable QPIT on a disk."),
   Fault(&errorsFailDisableQPIT, "errors.failDisableQPIT", 100000, "Fail to disable QPIT on a disk."),
   Fault(&errorsFailImportUnmanagedSnapshot, "errors.failImportUnmanagedSnapshot", 100000,
         "Fail to import an unmanaged QPIT snapshot."),
   Fault(&errorsFailReleaseManagedSnapshot, "errors.failReleaseManagedSnapshot", 100000,
         "Fail to release a managed QPIT snapshot."),
   Fault(&errorsFailRevertChildDisk, "errors.failRevertChildDisk", 100000, "Fail to revert a child disk."),
   Fault(&errorsFailCopyVirtualDisk, "errors.failCopyVirtualDisk", 100000, "Fail to copy a virtual disk."),
   Fault(&errorsStressSlowHostToConnect, "errors.stressSlowHostToConnect", 100000,
         "Emulate a very slow to connect host."),
   Fault(&errorsFailAfterChildDiskCopy, "errors.failAfterChildDiskCopy", 100000,
         "Fail after a child disk has been copied"),
   Fault(&errorsCrashAfterChildDiskCopy, "errors.crashAfterChildDiskCopy", 100000,
         "Crash after a child disk has been copied"),
};

// The constants exist for their initializers: a call to Register cannot stand alone at namespace
// scope, so its result is stored.
const bool sRetryHelper = Register("Retry Helper", kRetryHelper);
const bool sHostConnection = Register("Host Connection", kHostConnection);
const bool sHostDatastores = Register("Host Datastores", kHostDatastores);

} // namespace

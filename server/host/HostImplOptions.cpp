/*
 * Defines three fault points and one flag and registers them by name under "Host" while the
 * program's static objects are initialized.
 */
#include "server/host/HostImplOptions.h"

#include "server/config/TavOptionTable.h"

namespace TavServer::HostImplOptions {

TavFaultPoint errorsCreateChildDiskLeavesFile;
TavFaultPoint errorsCheckDiskFilePath;
TavFaultPoint errorsInsufficientStorageForChildDisk;
bool useDatastoreTickets = true;

} // namespace TavServer::HostImplOptions

namespace {

using namespace TavServer::HostImplOptions;
using namespace TavOptionTable;

const Row kTable[] = {
   Fault(&errorsCreateChildDiskLeavesFile, "errors.createChildDiskLeavesFile",
         "Simulate an error that leaves behind a partially created child disk."),
   Fault(&errorsCheckDiskFilePath, "errors.checkDiskFilePath",
         "Simulate the case where a disk or config file is invalid."),
   Fault(&errorsInsufficientStorageForChildDisk, "errors.insufficientStorageForChildDisk",
         "Simulate an error caused by insufficient storage on target for the creation of a child disk."),
   Boot(&useDatastoreTickets, "useDatastoreTickets", "bool", "Use more restrictive datastore tickets"),
};

// Initializing this constant is what runs Register. It must stay below kTable, since objects of
// one source file are initialized in the order they are written and Register takes the finished
// rows.
const bool sRegistered = Register("Host", kTable);

} // namespace

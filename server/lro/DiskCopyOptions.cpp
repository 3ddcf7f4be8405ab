/*
 * Defines the switches that the disk copy code reads directly as variables, and registers them in
 * the option table.
 */
#include "server/lro/DiskCopyOptions.h"

#include "server/config/TavOptionTable.h"

namespace TavServer::DiskCopyOptions {

bool allowOltDeferredZeroOpt = true;
TavFaultPoint errorsDiskCopy;

} // namespace TavServer::DiskCopyOptions

namespace {

using namespace TavServer::DiskCopyOptions;
using namespace TavOptionTable;

const Row kTable[] = {
   Boot(&allowOltDeferredZeroOpt, "allowOltDeferredZeroOpt", "bool",
        "Use deferred zero optimization when copying disks."),
   Fault(&errorsDiskCopy, "errors.diskCopy", "Inject an error during a disk instance copy."),
};

// This initializer performs the registration as a side effect; it follows kTable so that the table
// is already built.
const bool sRegistered = Register("Disk Copy", kTable);

} // namespace

/*
 * Defines the lock verification switch, off by default, and enters it in the option table for
 * "DbEngine" while static objects are initialised.
 */
#include "server/db/NfsVfsOptions.h"

#include "server/config/TavOptionTable.h"

namespace TavServer::NfsVfsOptions {

bool nfsVfsVerifyLock = false;

} // namespace TavServer::NfsVfsOptions

namespace {

using namespace TavServer::NfsVfsOptions;
using namespace TavOptionTable;

const Row kTable[] = {
   Boot(&nfsVfsVerifyLock, "nfsVfsVerifyLock", "bool",
        "Does (expensive) lock verification in the sqlite NFS vfs if set to true"),
};

const bool sRegistered = Register("DbEngine", kTable);

} // namespace

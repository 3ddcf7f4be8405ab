/*
 * Defines the integer option numRecoveryOpsInParallel, 8 unless changed, and registers it in the
 * option table under "Group Recovery" during static initialization.
 */
#include "server/image/GroupRecoveryOptions.h"

#include "server/config/TavOptionTable.h"

namespace TavServer::GroupRecoveryOptions {

int numRecoveryOpsInParallel = 8;

} // namespace TavServer::GroupRecoveryOptions

namespace {

using namespace TavServer::GroupRecoveryOptions;
using namespace TavOptionTable;

const Row kTable[] = {
   Boot(&numRecoveryOpsInParallel, "numRecoveryOpsInParallel", "int", ""),
};

const bool sRegistered = Register("Group Recovery", kTable);

} // namespace

/*
 * Defines the retention slot setting, 2048 unless changed, and registers it in the option table as
 * "Database" during static initialisation.
 */
#include "server/db/DatabaseOptions.h"

#include "server/config/TavOptionTable.h"

namespace TavServer::DatabaseOptions {

int maxRetentionSlots = 2048;

} // namespace TavServer::DatabaseOptions

namespace {

using namespace TavServer::DatabaseOptions;
using namespace TavOptionTable;

const Row kTable[] = {
   Boot(&maxRetentionSlots, "maxRetentionSlots", "int", ""),
};

const bool sRegistered = Register("Database", kTable);

} // namespace

/*
 * Defines the fault point consulted around image promotion and registers it, by way of a one-row
 * table, during static initialisation, before main runs.
 */
#include "server/image/PromoteImageLroOptions.h"

#include "server/config/TavOptionTable.h"

namespace TavServer::PromoteImageLroOptions {

TavFaultPoint crashAfterDiskPromote;

} // namespace TavServer::PromoteImageLroOptions

namespace {

using namespace TavServer::PromoteImageLroOptions;
using namespace TavOptionTable;

const Row kTable[] = {
   Fault(&crashAfterDiskPromote, "crash.afterDiskPromote", "Crash tavd after promoting disks"),
};

const bool sRegistered = Register(kTable);

} // namespace

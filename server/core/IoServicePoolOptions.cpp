/*
 * Defines the thread count that IoServicePool::Create reads and enters it in the option table
 * under "TavSrv" during static initialization; a positive value is used as it stands.
 */
#include "server/core/IoServicePoolOptions.h"

#include "server/config/TavOptionTable.h"

namespace TavServer::IoServicePoolOptions {

int maxAsioThreads = 4;

} // namespace TavServer::IoServicePoolOptions

namespace {

using namespace TavServer::IoServicePoolOptions;
using namespace TavOptionTable;

const Row kTable[] = {
   Boot(&maxAsioThreads, "maxAsioThreads", "int",
        "The max number of asio threads this server will use. Value of 0 indicates 'auto' which will create num "
        "threads equal to the number of vCPUs on the appliance."),
};

const bool sRegistered = Register("TavSrv", kTable);

} // namespace

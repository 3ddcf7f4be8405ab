#include "server/db/DistDbOptions.h"

#include "server/config/TavOptionTable.h"

namespace TavServer::DistDbOptions {

unsigned int idleDbCheckSeconds = 10u;
unsigned int maxDbIdleTimeSec = 40u;

} // namespace TavServer::DistDbOptions

namespace {

using namespace TavServer::DistDbOptions;
using namespace TavOptionTable;

const Row kTable[] = {
   Runtime(&idleDbCheckSeconds, "idleDbCheckSeconds", "unsigned",
           "Interval (in seconds) to check for idle per group database file.", &NonZero<unsigned int>),
   Runtime(&maxDbIdleTimeSec, "maxDbIdleTimeSec", "unsigned",
           "Maximum time (in seconds) to keep the per group db in idle state."),
};

const bool sRegistered = Register("DistDb", kTable);

} // namespace

#include "server/host/RemoteTaskOptions.h"

#include "server/config/TavOptionTable.h"

namespace TavServer::RemoteTaskOptions {

long taskNoProgressTimeoutSec = 18000L;
long taskNoHostTimeoutSec = 900L;
long taskNoDsTimeoutSec = 900L;

} // namespace TavServer::RemoteTaskOptions

namespace {

using namespace TavServer::RemoteTaskOptions;
using namespace TavOptionTable;

// A time-out of zero or less would fail every task at once.
const Row kTable[] = {
   Boot(&taskNoProgressTimeoutSec, "taskNoProgressTimeoutSec", "Long",
        "A timeout in case a task gets stuck, making no progress for a reason other than loss of host or datastore "
        "connectivity.",
        &Positive<long>),
   Boot(&taskNoHostTimeoutSec, "taskNoHostTimeoutSec", "Long",
        "Fail tasks when the server loses connectivity to the relevant host for more than this amount of time in "
        "seconds.",
        &Positive<long>),
   Boot(&taskNoDsTimeoutSec, "taskNoDsTimeoutSec", "Long",
        "Fail tasks when the host loses datastore connectivity to the relevant datastore(s) for more than this amount "
        "of time in seconds.",
        &Positive<long>),
};

const bool sRegistered = Register("Remote Task", kTable);

} // namespace

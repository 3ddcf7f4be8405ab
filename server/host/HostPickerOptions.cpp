/*
 * Holds the two settings that the affinity picker reads while picking, and registers them under
 * "Host Picker" during static initialization.
 */
#include "server/host/HostPickerOptions.h"

#include "server/config/TavOptionTable.h"

namespace TavServer::HostPickerOptions {

double hostAffinity = 0.96;
// At 0 the cutoff equals the time of the current pick, so a sweep drops the entries stamped
// earlier and keeps the one just picked.
long affinityMapPurgeHrs = 48L;

} // namespace TavServer::HostPickerOptions

namespace {

using namespace TavServer::HostPickerOptions;
using namespace TavOptionTable;

const Row kTable[] = {
   Boot(&hostAffinity, "hostAffinity", "double",
        "A value between 0 and 1 that defines the probability that for a given task we choose the same host as the one "
        "we chose for the last task. A value of 0 means the host choice will be random (no affinity). A value of 0.9 "
        "means the server switch to a random host 1 out of 10 times on average. A value of 1 means that the server "
        "always chooses the same host, if possible. Values too close to 1 should be avoided since the distribution "
        "across hosts will be bad and/or the server will adapt too slowly when the set of available hosts becomes "
        "larger.",
        [](const double& v) -> std::string {
           // Both ends are allowed, and NaN is refused because its comparisons are false.
           // AffinityHostPicker::Pick repeats this check on the value it reads.
           return v >= 0.0 && v <= 1.0 ? std::string() : std::string("must lie between 0 and 1");
        }),
   Boot(&affinityMapPurgeHrs, "affinityMapPurgeHrs", "Long", ""),
};

const bool sRegistered = Register("Host Picker", kTable);

} // namespace

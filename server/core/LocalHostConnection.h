// LocalHostConnection: the start-up step that waits for the connection to
// the local host's management agent.
//
// The storage manager knows whether the host object "local-host" exists; it
// installs the probe. The step asks the probe with the critical retry class
// (8 attempts, 1 s apart by default) and ends start-up with 31 ("Failed to
// establish connection to local host. Giving up...") when no host appears.
// Without a probe (the host services are not part of this build) the step
// is passed over.
//
// Threads: the probe is installed before start-up reaches the step; the step
// runs on the main thread.
#pragma once

#include <functional>

namespace TavServer {
namespace LocalHostConnection {

// True when the local host object exists.
void SetProbe(std::function<bool()> localHostExists);

// Runs the retry loop; returns the exit code when start-up must end.
// REQUIRES: a probe is installed.
int WaitForLocalHost();

bool HasProbe();

} // namespace LocalHostConnection
} // namespace TavServer

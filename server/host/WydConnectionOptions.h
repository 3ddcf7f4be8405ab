// Options of WydConnection, registered with the option registry while the program
// loads.
//
// Every variable holds its default until main loads the configuration.
// All options here are boot-scoped: code reads the variables directly, and a
// change takes effect at the next start.
#pragma once

namespace TavServer::WydConnectionOptions {

extern int wydCheckConnectionIntervalSec;
extern int wydCheckConnectionFailurePrintRate;
extern int wydReconnectIntervalSec;
extern int wydTaskPollIntervalSec;
extern bool wydUseHttp2;

} // namespace TavServer::WydConnectionOptions

// Options and fault-injection points of TavSrv, registered with the
// option registry and the fault-injection registry while the program loads.
//
// Every variable holds its default until main loads the configuration.
// All options here are boot-scoped: code reads the variables directly, and a
// change takes effect at the next start.
// A point is consulted with Kernix::GetRandomStressOptionHit(point).
#pragma once

#include <string>
#include "server/config/TavFaultPoint.h"

namespace TavServer::TavSrvOptions {

extern bool failOnSocketBind;
extern bool datapathTunnelEnabled;
extern std::string datapathTunnelUnixSocketPath;
extern int maxDatapathClientConnections;
extern TavFaultPoint errorsFailTavSrvAcceptHard;   // errors.failTavSrvAcceptHard
extern TavFaultPoint errorsFailTavSrvAcceptSoft;   // errors.failTavSrvAcceptSoft
extern TavFaultPoint errorsFailTavSrvListenerOpen; // errors.failTavSrvListenerOpen

} // namespace TavServer::TavSrvOptions

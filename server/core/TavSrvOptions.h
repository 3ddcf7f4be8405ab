// Options and fault-injection points of TavSrv, registered with the
// option registry and the fault-injection registry while the program loads.
//
// Every variable holds its default until main loads the configuration.
// All options here are boot-scoped: code reads the variables directly, and a
// change takes effect at the next start.
// A point is consulted with Kernix::GetRandomStressOptionHit(point).
#pragma once

#include <string>
#include "platform/kernix/Object.h"

namespace Kernix {
class StressOption;
}

namespace TavServer::TavSrvOptions {

extern bool failOnSocketBind;
extern bool datapathTunnelEnabled;
extern std::string datapathTunnelUnixSocketPath;
extern int maxDatapathClientConnections;
extern Kernix::Ref<Kernix::StressOption> errorsFailTavSrvAcceptHard;   // errors.failTavSrvAcceptHard
extern Kernix::Ref<Kernix::StressOption> errorsFailTavSrvAcceptSoft;   // errors.failTavSrvAcceptSoft
extern Kernix::Ref<Kernix::StressOption> errorsFailTavSrvListenerOpen; // errors.failTavSrvListenerOpen

} // namespace TavServer::TavSrvOptions

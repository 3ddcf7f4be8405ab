/*
 * Defines the boot options and fault points of the listeners with their defaults, and registers
 * them through one table whose rows point at the variables that other code reads directly.
 */
#include "server/core/TavSrvOptions.h"

#include "server/config/TavOptionTable.h"

namespace TavServer::TavSrvOptions {

bool failOnSocketBind = false;
bool datapathTunnelEnabled = true;
std::string datapathTunnelUnixSocketPath = "/var/run/korvan/tavd-data-tunnel";
int maxDatapathClientConnections = 300;
TavFaultPoint errorsFailTavSrvAcceptHard;
TavFaultPoint errorsFailTavSrvAcceptSoft;
TavFaultPoint errorsFailTavSrvListenerOpen;

} // namespace TavServer::TavSrvOptions

namespace {

using namespace TavServer::TavSrvOptions;
using namespace TavOptionTable;

// The type text is written by hand beside each pointer, so a variable that changes type needs its
// row changed too.
const Row kTable[] = {
   Boot(&failOnSocketBind, "failOnSocketBind", "bool", "Stops all listeners if at least one fails."),
   Boot(&datapathTunnelEnabled, "datapathTunnelEnabled", "bool",
        "Enable listening for datapath connections on the tunnel through a proxy."),
   Boot(&datapathTunnelUnixSocketPath, "datapathTunnelUnixSocketPath", "std::string",
        "The unix socket path to listen for tunneled datapath connections from a proxy."),
   Boot(&maxDatapathClientConnections, "maxDatapathClientConnections", "int",
        "The maximum number of supported datapath client connections"),
   Fault(&errorsFailTavSrvAcceptHard, "errors.failTavSrvAcceptHard",
         "Fail to accept so that sockets have to be reopened."),
   Fault(&errorsFailTavSrvAcceptSoft, "errors.failTavSrvAcceptSoft",
         "Fail to accept so that sockets don't have to be reopened."),
   Fault(&errorsFailTavSrvListenerOpen, "errors.failTavSrvListenerOpen", "Fail to open listener sockets."),
};

// Only the call matters; the result is not read in this file. Variables at namespace scope in one
// file are initialised in order of definition, so this must stay below the options and the table
// it passes.
const bool sRegistered = Register("TavSrv", kTable);

} // namespace

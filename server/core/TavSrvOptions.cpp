#include "server/core/TavSrvOptions.h"

#include "server/config/TavConfigManager.h"
#include "platform/kernix/Stress.h"
#include "shared/StressRegisterer.h"

namespace TavServer::TavSrvOptions {

bool failOnSocketBind = false;
bool datapathTunnelEnabled = true;
std::string datapathTunnelUnixSocketPath = "/var/run/korvan/tavd-data-tunnel";
int maxDatapathClientConnections = 300;
Kernix::Ref<Kernix::StressOption> errorsFailTavSrvAcceptHard;
Kernix::Ref<Kernix::StressOption> errorsFailTavSrvAcceptSoft;
Kernix::Ref<Kernix::StressOption> errorsFailTavSrvListenerOpen;

} // namespace TavServer::TavSrvOptions

namespace {

using namespace TavServer::TavSrvOptions;

const bool sRegistered = [] {
   TavConfigManager* config = TavConfigManager::GetInstance();
   StressRegisterer* stress = GetStressRegisterer();
   TavConfigManager::RegisterOption(config, &failOnSocketBind, "failOnSocketBind", "TavSrv",
                                    "Stops all listeners if at least one fails.", false, "bool");
   TavConfigManager::RegisterOption(config, &datapathTunnelEnabled, "datapathTunnelEnabled", "TavSrv",
                                    "Enable listening for datapath connections on the tunnel through a proxy.", false,
                                    "bool");
   TavConfigManager::RegisterOption(config, &datapathTunnelUnixSocketPath, "datapathTunnelUnixSocketPath", "TavSrv",
                                    "The unix socket path to listen for tunneled datapath connections from a proxy.",
                                    false, "std::string");
   TavConfigManager::RegisterOption(config, &maxDatapathClientConnections, "maxDatapathClientConnections", "TavSrv",
                                    "The maximum number of supported datapath client connections", false, "int");
   errorsFailTavSrvAcceptHard = stress->NewOption("errors.failTavSrvAcceptHard", 0, 1000000, 0, 0,
                                                  "Fail to accept so that sockets have to be reopened.");
   errorsFailTavSrvAcceptSoft = stress->NewOption("errors.failTavSrvAcceptSoft", 0, 1000000, 0, 0,
                                                  "Fail to accept so that sockets don't have to be reopened.");
   errorsFailTavSrvListenerOpen =
      stress->NewOption("errors.failTavSrvListenerOpen", 0, 1000000, 0, 0, "Fail to open listener sockets.");
   return true;
}();

} // namespace

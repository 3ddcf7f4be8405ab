// A started tavd-bin and the local host's management agent (the kelpd
// simulator): the server connects at start-up, learns the host's datastores
// and its replication interface, and follows the host into and out of
// maintenance mode.
#include <signal.h>

#include <gtest/gtest.h>

#include "tests/support/KelpdSim.h"
#include "tests/support/TavTestSupport.h"
#include "tests/support/TavdProcess.h"

using namespace TavTest;

namespace {

std::string Inventory(bool maintenance, const std::string& address = "127.0.0.1")
{
   return KelpdSim::LocalHostInventory({"ds1"}, maintenance, address);
}

TEST(LocalHostE2E, ConnectsAtStartUpAndFollowsMaintenanceMode)
{
   TempHostLayout host;
   host.AddDatastore("ds1");
   KelpdSim sim(host, Inventory(false));
   TavdProcess tavd(host, {"--mdvport", std::to_string(FreeLocalPort())}, {"TAVD_LOCAL_PORTS=" + sim.LocalPorts()});
   ASSERT_TRUE(tavd.WaitForLog("Start-up complete.")) << tavd.Stderr();
   const std::string log = tavd.Stderr();
   EXPECT_NE(log.find("Established connection to agent local-host/kelpd"), std::string::npos) << log;
   EXPECT_NE(log.find("Host 'local-host', using datastore 'ds1'"), std::string::npos) << log;
   EXPECT_NE(log.find("Found tavReplication tagged vnic: vmk1 on vmk1 with IPv4: 127.0.0.1"), std::string::npos) << log;

   // A new replication address restarts the listeners on it.
   sim.SetInventory(Inventory(false, "127.0.0.2"));
   EXPECT_TRUE(tavd.WaitForLog("restarting listeners. Old: 127.0.0.1, New: 127.0.0.2")) << tavd.Stderr();

   sim.SetInventory(Inventory(true, "127.0.0.2"));
   EXPECT_TRUE(tavd.WaitForLog("Host 'local-host' maintenance mode changed to 'true'")) << tavd.Stderr();
   EXPECT_TRUE(tavd.WaitForLog("Local host entering maintenance mode")) << tavd.Stderr();
   sim.SetInventory(Inventory(false, "127.0.0.2"));
   EXPECT_TRUE(tavd.WaitForLog("Local host exiting maintenance mode")) << tavd.Stderr();

   ExpectCleanStop(tavd);
}

} // namespace

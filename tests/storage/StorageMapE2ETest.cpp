// The storage map's single-host sets reach the managed objects of a started
// tavd-bin: a few seconds after the local host (the kelpd simulator)
// reports its datastores, each replica disk publishes the other datastores
// one host could move it to.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/KelpdSim.h"
#include "tests/support/TavdProcess.h"
#include "tests/support/TempHostLayout.h"
#include "tools/soap/TavSoapClient.h"

using namespace TavTest;
using TavTools::TavSoapClient;
using namespace Tav::Replica;

namespace {

TEST(StorageMapE2E, ReplicaDisksLearnWhereOneHostCouldMoveThem)
{
   TempHostLayout host;
   host.AddDatastore("ds1");
   host.AddDatastore("ds2");
   host.SetConfig("tavd/datapathTunnelEnabled", "false");
   const std::string key = host.WriteLoginTokenKey("0123456789abcdef0123456789abcdef-smap");
   KelpdSim sim(host, KelpdSim::LocalHostInventory({"ds1", "ds2"}));
   TavdProcess tavd(host, {"--mdvport", std::to_string(FreeLocalPort())}, {"TAVD_LOCAL_PORTS=" + sim.LocalPorts()});
   ASSERT_TRUE(tavd.WaitForLog("Start-up complete.")) << tavd.Stderr();

   TavSoapClient soap(host.Path("/var/run/korvan/proxy-tav"));
   soap.LoginByJWT("svc", key);
   Kernix::Ref<Zulat::MoRef> task;
   soap.Stub<ReplicationManager>("TavServer")
      ->CreateReplicationGroup(TavSoapClient::SimpleGroupSpec("grp-smap", "ds1", {"smap-disk"}).get(), task);
   ASSERT_EQ(soap.TaskFailure(task.get(), 60), "") << tavd.Stderr();

   // The group's datastore becomes configured; the map is recomputed 5 s
   // later and pushed to the disk and the machine.
   ASSERT_TRUE(tavd.WaitForLog("Get disk object smap-disk for dsPath ds1. Sending PC updates for singleHost.",
                               std::chrono::seconds(40)))
      << tavd.Stderr();
   ASSERT_TRUE(tavd.WaitForLog("Get VM object grp-smap for dsPath ds1. Sending PC updates for singleHost."))
      << tavd.Stderr();
   Kernix::Ref<KplDiskInfo> info;
   soap.Stub<Disk>("Tav.Replica.Disk.smap-disk")->GetKplInfo(info);
   ASSERT_TRUE(info);
   ASSERT_TRUE(info->datastoresForSingleHostMove);
   EXPECT_EQ(info->datastoresForSingleHostMove->values, std::vector<std::string>{"ds2"});
}

} // namespace

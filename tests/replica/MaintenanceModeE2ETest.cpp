// Maintenance mode of the local host (the kelpd simulator) seen by a
// management client: entering it releases every group and refuses the calls
// that would change them, while logging in and watching the server go on;
// leaving it lets the calls run again.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "platform/zulat/MethodFault.h"
#include "tests/support/KelpdSim.h"
#include "tests/support/TavdProcess.h"
#include "tests/support/TempHostLayout.h"
#include "tools/soap/TavSoapClient.h"

using namespace TavTest;
using TavTools::TavSoapClient;
using namespace Tav::Replica;

namespace {

const std::string kSecret = "0123456789abcdef0123456789abcdef-maint";

std::string Inventory(bool maintenance) { return KelpdSim::LocalHostInventory({"ds1"}, maintenance); }

size_t Listed(TavSoapClient& soap)
{
   Kernix::Ref<Zulat::DataArray<Zulat::MoRef>> groups;
   soap.Stub<ReplicationManager>("TavServer")->GetReplicationGroups(groups);
   return groups ? groups->items.size() : 0;
}

template <class F>
std::string FaultOf(F call)
{
   try {
      call();
   } catch (const Zulat::MethodFault::Exception& e) {
      return e.GetFault()->_GetType()->GetName();
   }
   return std::string();
}

TEST(MaintenanceModeE2E, EnteringReleasesEveryGroupAndRefusesChanges)
{
   TempHostLayout host;
   host.AddDatastore("ds1");
   host.SetConfig("tavd/datapathTunnelEnabled", "false");
   const std::string key = host.WriteLoginTokenKey(kSecret);
   KelpdSim sim(host, Inventory(false));
   TavdProcess tavd(host, {"--mdvport", std::to_string(FreeLocalPort())}, {"TAVD_LOCAL_PORTS=" + sim.LocalPorts()});
   ASSERT_TRUE(tavd.WaitForLog("Start-up complete.")) << tavd.Stderr();

   TavSoapClient soap(host.Path("/var/run/korvan/proxy-tav"));
   soap.LoginByJWT("svc", key);
   auto manager = soap.Stub<ReplicationManager>("TavServer");
   for (const char* id : {"grp-m1", "grp-m2", "grp-m3"}) {
      Kernix::Ref<Zulat::MoRef> task;
      manager->CreateReplicationGroup(TavSoapClient::SimpleGroupSpec(id, "ds1", {std::string(id) + "-disk"}).get(),
                                      task);
      ASSERT_EQ(soap.TaskFailure(task.get(), 60), "") << tavd.Stderr();
   }
   ASSERT_EQ(Listed(soap), 3u);
   // The local host's statistics; an unknown host fails the query.
   Kernix::Ref<Zulat::Array<std::string>> hosts(new Zulat::Array<std::string>());
   hosts->values = {"local-host"};
   Kernix::Ref<Zulat::DataArray<HostStats>> hostStats;
   EXPECT_EQ(FaultOf([&] { manager->QueryHostsStats(hosts.get(), hostStats); }), "");
   hosts->values = {"no-host"};
   EXPECT_EQ(FaultOf([&] { manager->QueryHostsStats(hosts.get(), hostStats); }), "tav.replica.fault.HostNotFound");

   sim.SetInventory(Inventory(true));
   ASSERT_TRUE(tavd.WaitForLog("Host enters maintenance mode, release all groups")) << tavd.Stderr();
   size_t left = 3;
   for (int i = 0; i < 400 && left != 0; ++i) {
      left = Listed(soap); // allowed in maintenance mode
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
   }
   EXPECT_EQ(left, 0u) << tavd.Stderr();

   // Logging in and watching go on; changes are refused.
   TavSoapClient other(host.Path("/var/run/korvan/proxy-tav"));
   other.LoginByJWT("svc", key);
   Kernix::Ref<ServerStats> stats;
   EXPECT_EQ(FaultOf([&] { other.Stub<ReplicationManager>("TavServer")->GetServerStats(stats); }), "");
   Kernix::Ref<Zulat::MoRef> task;
   EXPECT_EQ(FaultOf([&] {
                manager->CreateReplicationGroup(TavSoapClient::SimpleGroupSpec("grp-m4", "ds1", {"grp-m4-disk"}).get(),
                                                task);
             }),
             "sirex.fault.SystemError");
   EXPECT_EQ(FaultOf([&] { manager->GetReplicationGroup("grp-m1", task); }), "sirex.fault.SystemError");

   sim.SetInventory(Inventory(false));
   ASSERT_TRUE(tavd.WaitForLog("Local host exiting maintenance mode")) << tavd.Stderr();
   std::string fault = "pending";
   for (int i = 0; i < 200 && !fault.empty(); ++i) {
      fault = FaultOf([&] {
         manager->CreateReplicationGroup(TavSoapClient::SimpleGroupSpec("grp-m4", "ds1", {"grp-m4-disk"}).get(), task);
      });
      if (!fault.empty())
         std::this_thread::sleep_for(std::chrono::milliseconds(25));
   }
   ASSERT_EQ(fault, "");
   EXPECT_EQ(soap.TaskFailure(task.get(), 60), "");

   ExpectCleanStop(tavd);
}

} // namespace

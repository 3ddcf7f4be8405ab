// End-to-end: the source-side manager "TavManager" of a started tavd-bin
// with the source side on, beside the host agent's simulator. A simulated
// machine whose extra configuration holds a replication policy becomes a
// source group that the manager answers for by the machine's instance uuid;
// a machine without a policy, or one the host does not know, is refused.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "platform/uq/ProtectionPolicy.h"
#include "platform/zulat/Fault.h"
#include "platform/zulat/MethodFault.h"
#include "platform/zulat/Stub.h"
#include "tests/support/KelpdSim.h"
#include "tests/support/PolicyOption.h"
#include "tests/support/TavdProcess.h"
#include "tests/support/TempHostLayout.h"
#include "tools/soap/TavSoapClient.h"

using TavTools::TavSoapClient;
using namespace TavTest;
using Tav::Replica::TavManager;

namespace {

const std::string kSecret = "0123456789abcdef0123456789abcdef-source";

std::string PolicyText()
{
   Kernix::Ref<Uq::VirtualMachineReplicationPolicy> policy(new Uq::VirtualMachineReplicationPolicy());
   policy->groupId = "group-7";
   policy->targetAddress = "127.0.0.1";
   policy->targetPort = 31031;
   policy->rpoMinutes = 15;
   policy->diskSettings = {{2000, "disk-a"}};
   return PolicyOptionText(policy);
}

std::string Vm(const std::string& id, const std::string& uuid, const std::string& policy, int capacity = 4096)
{
   std::string extra = R"({"@type":"OptionValue","key":"other","value":"x"})";
   if (!policy.empty())
      extra += R"(,{"@type":"OptionValue","key":"uq_protection_policy","value":")" + policy + R"("})";
   return R"({"id":")" + id + R"(","config.instanceUuid":")" + uuid +
          R"(","config.extraConfig":{"@type":"ArrayOfOptionValue","OptionValue":[)" + extra +
          R"(]},"config.hardware.device":{"@type":"ArrayOfVirtualDevice","VirtualDevice":[)"
          R"({"@type":"VirtualDisk","key":2000,"capacityInBytes":)" +
          std::to_string(capacity) +
          R"(,)"
          R"("backing":{"@type":"VirtualDiskFlatVer2BackingInfo","fileName":"[ds1] )" +
          id + R"(/a.vmdk"}}]}})";
}

std::string Inventory(bool protectedVm, int capacity = 4096)
{
   std::vector<std::string> vms;
   if (protectedVm) {
      vms.push_back(Vm("vm-7", "uuid-7", PolicyText(), capacity));
   }
   vms.push_back(Vm("vm-8", "uuid-8", ""));
   return KelpdSim::LocalHostInventory({"ds1"}, false, "127.0.0.1", vms);
}

// The fault a call raised, or null when it succeeded.
template <class F>
Kernix::Ref<Zulat::MethodFault> FaultOf(F call)
{
   try {
      call();
   } catch (const Zulat::MethodFault::Exception& e) {
      return Kernix::Ref<Zulat::MethodFault>(e.GetFault());
   }
   return Kernix::Ref<Zulat::MethodFault>();
}

TEST(SourceManagerE2E, AProtectedMachineBecomesAGroupAndLeavesWithItsPolicy)
{
   TempHostLayout host;
   host.AddDatastore("ds1");
   host.SetConfig("tavd/datapathTunnelEnabled", "false");
   const std::string keyFile = host.WriteLoginTokenKey(kSecret);
   std::ofstream(host.Path("/etc/korvan/featureSwitches")) << "tavd.sourceSide\n";
   KelpdSim sim(host, Inventory(true));
   TavdProcess tavd(host, {"--mdvport", std::to_string(FreeLocalPort())}, {"TAVD_LOCAL_PORTS=" + sim.LocalPorts()});
   ASSERT_TRUE(tavd.WaitForLog("Start-up complete.")) << tavd.Stderr();
   TavSoapClient soap(host.Path("/var/run/korvan/proxy-tav"));
   soap.LoginByJWT("svc", keyFile);
   Kernix::Ref<TavManager> manager = soap.Stub<TavManager>("TavManager");

   // The group appears once the tracker has seen the machine.
   Kernix::Ref<TavManager::ReplicationVmInfo> info;
   for (int i = 0; i < 200 && !info; ++i) {
      if (FaultOf([&] { manager->QueryReplicationState("uuid-7", info); }))
         std::this_thread::sleep_for(std::chrono::milliseconds(100));
   }
   ASSERT_TRUE(info) << tavd.Stderr();
   ASSERT_TRUE(info->imageId.IsSet());
   EXPECT_EQ(info->imageId.GetValue(), "group-7");
   EXPECT_FALSE(info->state.empty());
   Kernix::Ref<TavManager::SyncTaskInfo> syncInfo;
   EXPECT_FALSE(FaultOf([&] { manager->QuerySyncTaskInfo("uuid-7", syncInfo); })) << tavd.Stderr();
   ASSERT_TRUE(syncInfo);
   EXPECT_FALSE(syncInfo->task) << "no operation runs for the group";

   // A machine of the host without a policy is not configured.
   Kernix::Ref<Zulat::MoRef> task;
   Kernix::Ref<Zulat::MethodFault> fault = FaultOf([&] { manager->FullSync("uuid-8", task); });
   auto* notConfigured = dynamic_cast<Tav::Replica::Fault::ReplicationVmFault*>(fault.get());
   ASSERT_TRUE(notConfigured) << (fault ? fault->_GetType()->GetName() : "no fault") << tavd.Stderr();
   EXPECT_EQ(notConfigured->reason, "notConfigured");
   EXPECT_EQ(notConfigured->vmID, "vm-8");
   // The host look-up the method makes carries the call's operation id.
   {
      Zulat::InvokeContextOnStack op;
      op.Get()->Set("operationID", "e2e-source-op-8");
      EXPECT_TRUE(FaultOf([&] { manager->FullSync("uuid-8", task); }));
   }
   EXPECT_GT(sim.CountCalls("FindByUuid "), 1u);
   for (const std::string& line : sim.Calls()) {
      if (line.rfind("FindByUuid ", 0) == 0) {
         EXPECT_NE(line.find(" operationID="), std::string::npos) << line;
      }
   }
   EXPECT_EQ(sim.CountCalls("operationID=e2e-source-op-8"), 1u);

   // A uuid the host does not know is an invalid argument.
   fault = FaultOf([&] { manager->CreateInstance("uuid-unknown", Kernix::Optional<std::string>(), task); });
   auto* invalid = dynamic_cast<Zulat::Fault::InvalidArgument*>(fault.get());
   ASSERT_TRUE(invalid) << (fault ? fault->_GetType()->GetName() : "no fault") << tavd.Stderr();
   ASSERT_TRUE(invalid->invalidProperty.IsSet());
   EXPECT_EQ(invalid->invalidProperty.GetValue(), "vmUuid");
   EXPECT_TRUE(tavd.WaitForLog("No VM found for the instance uuid 'uuid-unknown'. Error 'Invalid uuid'"))
      << tavd.Stderr();

   // A disk that grows is a policy update: the group posts its
   // configuration-changed event on the host.
   EXPECT_EQ(sim.CountCalls("event vm-7"), 0u);
   sim.SetInventory(Inventory(true, 8192));
   EXPECT_TRUE(sim.WaitForCall("event vm-7")) << tavd.Stderr();

   // The machine leaving the host removes and destroys its group.
   sim.SetInventory(Inventory(false));
   ASSERT_TRUE(tavd.WaitForLog("Destroying replication group group-7")) << tavd.Stderr();
   fault = FaultOf([&] { manager->QueryReplicationState("uuid-7", info); });
   EXPECT_TRUE(dynamic_cast<Zulat::Fault::InvalidArgument*>(fault.get())) << "the group left with the machine";

   ExpectCleanStop(tavd);
}

} // namespace

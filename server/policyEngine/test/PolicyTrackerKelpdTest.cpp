// The policy tracker's filter on a local host connected to the host-agent
// simulator: a simulated machine whose extra configuration holds a policy
// set (Base64 of its SOAP text) is reported as an add with its instance
// uuid and disks, and its leaving as a remove.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "server/core/TavWorkQueue.h"
#include "server/host/HostImpl.h"
#include "server/policyEngine/PolicyConfigChangeTracker.h"
#include "tests/support/KelpdSim.h"
#include "tests/support/PolicyOption.h"
#include "tests/support/TavTestSupport.h"

namespace {

using namespace Tav::PolicyEngine;
using TavServer::HostImpl;

// Builds the inventory entry of one machine. policyText goes between JSON quotes unescaped, so it
// must hold no quote or backslash, which Base64 text never does. The second option and the CD-ROM
// are decoys: they show that the policy is found by its key and that the disks are picked by
// device type.
std::string Vm(const std::string& policyText)
{
   return R"({"id":"vm-7","config.instanceUuid":"uuid-7",)"
          R"("config.extraConfig":{"@type":"ArrayOfOptionValue","OptionValue":[)"
          R"({"@type":"OptionValue","key":"other","value":"x"},)"
          R"({"@type":"OptionValue","key":"uq_protection_policy","value":")" +
          policyText +
          R"("}]},"config.hardware.device":{"@type":"ArrayOfVirtualDevice","VirtualDevice":[)"
          R"({"@type":"VirtualDisk","key":2000,"capacityInBytes":4096,)"
          R"("backing":{"@type":"VirtualDiskFlatVer2BackingInfo","fileName":"[ds1] vm-7/a.vmdk"}},)"
          R"({"@type":"VirtualCdrom","key":3000}]}})";
}

class PolicyTrackerKelpd : public TavTest::TempHostRootTest {
protected:
   void SetUp() override
   {
      TempHostRootTest::SetUp();
      // SetUp runs before each test of the fixture, but a function-local static is initialised
      // once per process, so the queues are created a single time.
      static const bool queues = [] {
         TavWorkQueue::CreateAll();
         return true;
      }();
      (void)queues;
      std::filesystem::create_directories(HostPath("/kvol/volumes/ds1"));
      Kernix::Ref<Uq::VirtualMachineReplicationPolicy> policy(new Uq::VirtualMachineReplicationPolicy());
      policy->groupId = "group-7";
      policy->targetAddress = "127.0.0.1";
      policy->targetPort = 31031;
      policy->rpoMinutes = 15;
      // Key 2000 is the key of the one VirtualDisk that Vm() describes.
      policy->diskSettings = {{2000, "disk-a"}};
      stored = TavTest::PolicyOptionText(policy);
      // The simulator has to exist before the environment variable is set, since its value comes
      // from LocalPorts(), and the variable has to be set before the host below is created and
      // initialised.
      sim = std::make_unique<TavTest::KelpdSim>(dir.Path() + "/kelpd", R"({"vms":[)" + Vm(stored) + "]}");
      ::setenv("TAVD_LOCAL_PORTS", sim->LocalPorts().c_str(), 1);
      TavServer::HostCredsSpec spec;
      spec.hostId = "local-host";
      spec.addresses = "localhost";
      spec.isLocalHost = true;
      host = Kernix::Ref<HostImpl>(new HostImpl(spec));
      host->Init();
   }
   void TearDown() override
   {
      // Still empty when a test ended before its filter was created.
      if (!filterId.empty())
         host->DestroyPropertyCollectorFilter(filterId);
      host->OnHostRemoved();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      // The host's reference is dropped before the simulator, so the host does not lose its peer
      // while it is still being taken down.
      host.Reset();
      sim.reset();
   }
   // Polls 400 times, 25 ms apart, so it gives up after about 10 s. The lock is released before
   // each sleep, otherwise the subscriber could not append the list being waited for.
   bool WaitForLists(size_t n)
   {
      for (int i = 0; i < 400; ++i) {
         {
            std::lock_guard<std::mutex> g(lock);
            if (lists.size() >= n)
               return true;
         }
         std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
      return false;
   }

   TavTest::TempDir dir{"tav-policy-kelpd"};
   std::unique_ptr<TavTest::KelpdSim> sim;
   Kernix::Ref<HostImpl> host;
   std::string stored;
   std::string filterId;
   // Guards lists, which the tracker's subscriber appends to while the test reads.
   std::mutex lock;
   std::vector<std::vector<PolicyEngineUpdate>> lists;
};

TEST_F(PolicyTrackerKelpd, ASimulatedMachineWithAPolicyIsAddedThenRemovedWhenItLeaves)
{
   ASSERT_TRUE(host->IsAccessible());
   Kernix::Ref<PolicyConfigChangeTracker> tracker(new PolicyConfigChangeTracker());
   ASSERT_OK(tracker->Subscribe(PolicyConfigChangeTracker::TAV, [this](const auto& l) {
      std::lock_guard<std::mutex> g(lock);
      lists.push_back(l);
   }));
   Kernix::Ref<Zulat::MoRef> root;
   ASSERT_OK(host->GetRootFolder(root));
   // The callback holds its own reference to the tracker. The test's local one is gone when the
   // body returns, while the filter lives on until TearDown destroys it.
   ASSERT_OK(host->CreatePropertyCollectorFilter(
      PolicyConfigMonitor::MakeFilterSpec(root.get()), true,
      [tracker](const std::string&, const TavServer::PropertyCollectorManager::ObjectUpdates& updates,
                Zulat::MethodFault*) {
         // The callback also has a fault parameter, so a call may come without updates and is then
         // passed over.
         if (updates)
            tracker->OnInventoryUpdates(*updates);
      },
      filterId));

   ASSERT_TRUE(WaitForLists(1)) << "the machine's policy was never reported";
   {
      // This scope must close before WaitForLists(2), which takes the same non-recursive mutex.
      std::lock_guard<std::mutex> g(lock);
      ASSERT_EQ(lists[0].size(), 1u);
      const PolicyEngineUpdate& add = lists[0][0];
      EXPECT_EQ(add.kind, PolicyAdd);
      EXPECT_EQ(add.policy->GetIdentifier(), "group-7");
      auto* policy = dynamic_cast<const Uq::VirtualMachineReplicationPolicy*>(add.policy.get());
      ASSERT_TRUE(policy);
      EXPECT_EQ(policy->targetPort, 31031);
      EXPECT_EQ(add.vm->vm->GetId(), "vm-7");
      EXPECT_EQ(add.vm->instanceUuid, "uuid-7");
      ASSERT_EQ(add.vm->disks.size(), 1u) << "only virtual disks are tracked";
      // The tracked name is the last part of the backing path: "[ds1] vm-7/a.vmdk" gives "a.vmdk",
      // without datastore or folder.
      EXPECT_EQ(add.vm->disks.at(2000), (VmDiskInfo{2000, 4096, "a.vmdk"}));
   }

   // An empty inventory stands for the machine's leaving; nothing tells the tracker directly.
   sim->SetInventory(R"({"vms":[]})");
   ASSERT_TRUE(WaitForLists(2)) << "the machine's leaving was never reported";
   std::lock_guard<std::mutex> g(lock);
   ASSERT_EQ(lists[1].size(), 1u);
   EXPECT_EQ(lists[1][0].kind, PolicyRemove);
   // The machine and its configuration are gone by now, so the identifier in the remove has to
   // come from what was known before.
   EXPECT_EQ(lists[1][0].policy->GetIdentifier(), "group-7");
}

} // namespace

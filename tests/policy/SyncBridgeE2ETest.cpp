// End-to-end: a sync started through the data-protection daemon's
// simulator reaches the transport provider "TavTransport" of a started
// tavd-bin, through the transport library's socket, with its options and
// disks; the provider's answer (here its refusal of a group it has not
// activated) comes back as the sync task's transport fault.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/uq/ProtectionService.h"
#include "platform/uqtransport/UqTransportBridge.h"
#include "server/host/WydConnection.h"
#include "tests/support/KelpdSim.h"
#include "tests/support/TavTestSupport.h"
#include "tests/support/TavdProcess.h"
#include "tests/support/TempHostLayout.h"

using namespace TavTest;
using namespace std::chrono_literals;
using Uq::ProtectionService;

namespace {

class Owner : public TavServer::HostConnectionOwner {
public:
   std::string GetId() const override { return "local-host"; }
   bool IsRemoved() const override { return false; }
   void ClearDatastoresOnReconnect() override {}
   void UpdateConnectivity(bool, TavError) override {}
   void HostPropertyCallback(const std::string&, const TavServer::PropertyCollectorManager::ObjectUpdates&,
                             Zulat::MethodFault*) override
   {}
   std::string QueryQarnSystemText() override { return "qarn-text"; }
};

TEST(SyncBridgeE2E, ADaemonSyncReachesTheProviderOfTheServer)
{
   TempHostLayout host;
   host.SetConfig("tavd/datapathTunnelEnabled", "false");
   std::ofstream(host.Path("/etc/korvan/featureSwitches")) << "tavd.sourceSide\n";
   const std::string runDir = host.Path("/var/run/korvan");
   std::ofstream(host.Path("/tmp-disk-a.img")) << std::string(1024 * 1024, 'a');
   WydSim sim(host.Path("/wyd-sim"),
              R"({"transportBridgeDir":")" + runDir + R"(","syncDisks":{"disk-a":{"imagePath":")" +
                 host.Path("/tmp-disk-a.img") + R"("}}})",
              runDir + "/proxy-wyd");
   TavdProcess tavd(host, {"--mdvport", std::to_string(FreeLocalPort())});
   ASSERT_TRUE(tavd.WaitForLog("Start-up complete.")) << tavd.Stderr();
   ASSERT_TRUE(std::filesystem::exists(UqTransportBridge::SocketPath(runDir, "TavTransport")))
      << "the server's provider is served on its socket";

   // The daemon connection of this test, as the server's source groups have.
   ::setenv("TAVD_HOST_ROOT", host.Root().c_str(), 1);
   Owner owner;
   Kernix::Ref<RankRWLockableObjectImpl> lock(new RankRWLockableObjectImpl());
   Kernix::Ref<TavServer::WydConnection> conn(new TavServer::WydConnection(lock.get(), &owner));
   conn->HeartbeatHandler();
   ASSERT_TRUE(conn->IsConnected());
   Kernix::Ref<ProtectionService> service;
   {
      Kernix::System::ScopedReadLock g(*lock);
      service = conn->GetProtectionService();
   }
   ASSERT_TRUE(service);

   ProtectionService::SyncOp::Spec sync;
   sync.entity = new Uq::VirtualMachineProtectedEntity();
   sync.entity->id = "11111111-2222-3333-4444-555555555555";
   sync.entity->instanceUuid = sync.entity->id;
   sync.entity->includedDiskKeys = {2000};
   sync.type = ProtectionService::SyncType::full;
   sync.opId = "bridge-op";
   sync.transportProvider = "TavTransport";
   sync.options = {{"tav.group.id", "GID-00000000-0000-0000-0000-000000000001"},
                   {"tav.group.statsKey", sync.entity->id},
                   {"tav.target.ip", "127.0.0.1"},
                   {"tav.target.port", "1"},
                   {"disk-a-tav.capacity", "1048576"},
                   {"disk-a-tav.currentGeneration", "0"},
                   {"disk-a-tav.previousGeneration", "0"},
                   {"disk-a-tav.sourceDiskPath", "a.vmdk"}};
   sync.binding.disks = {{2000, "disk-a"}};
   ProtectionService::SyncOp started = service->Sync(sync);
   ASSERT_TRUE(started.task);

   std::mutex m;
   std::condition_variable cv;
   bool done = false;
   TavError err;
   int32_t state = -1;
   conn->MonitorTask(
      *started.task, [](int32_t) {},
      [&](Orv::TaskInfo* info, Zulat::MethodFault* fault) {
         std::lock_guard<std::mutex> g(m);
         state = info ? static_cast<int32_t>(info->state) : -1;
         err = fault || (info && info->fault) ? TavServer::WydErrorFromFault(fault ? fault : info->fault.get())
                                              : TavError::NONE;
         done = true;
         cv.notify_all();
      });
   {
      std::unique_lock<std::mutex> l(m);
      ASSERT_TRUE(cv.wait_for(l, 30s, [&] { return done; })) << tavd.Stderr();
   }
   EXPECT_EQ(state, static_cast<int32_t>(Orv::TaskInfo::error));
   ASSERT_ERR(err);
   EXPECT_NE(err.Summarize().find("Sync requires complete activation"), std::string::npos)
      << "the provider's own error comes back: " << err.Summarize();
   EXPECT_TRUE(sim.WaitForCall("bridged sync TavTransport status=2"));

   conn.Reset();
   ExpectCleanStop(tavd);
   EXPECT_FALSE(std::filesystem::exists(UqTransportBridge::SocketPath(runDir, "TavTransport")))
      << "the socket goes when the provider unregisters";
}

} // namespace

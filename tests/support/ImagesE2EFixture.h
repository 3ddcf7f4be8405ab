// The fixture of the group-image end-to-end tests: a host folder with one
// group of one disk ("disk-a") that tavd-bin loads over SOAP, a source that
// sends complete instances (one block at 0, the configuration file naming
// the protected disk), the image tasks driven over SOAP, and whole-sector
// reads and writes of an image's disk files through the disk library, as a
// machine run on the image would make them (GroupImageClient).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "platform/parvlib/ParvLib.h"
#include "platform/zulat/Format.h"
#include "tests/support/GroupImageClient.h"
#include "tests/support/KelpdSim.h"
#include "tests/support/SoapTestClient.h"
#include "tests/support/TavdProcess.h"
#include "tests/support/TempGroup.h"
#include "tests/support/TestManagementService.h"
#include "tests/support/WireFrames.h"
#include "tests/support/WireSessionClient.h"
#include "types/TavReplica.h"

namespace {

using namespace TavTest;
using namespace WireTest;

const char* kGroup = "e2e-images-1";
constexpr uint64_t kDiskSize = 8 << 20;

class Client : public WireSessionClient {
public:
   explicit Client(int port)
      : WireSessionClient(port, kGroup, 20)
   {}
};

std::string ReadText(const std::string& path) { return ReadFile(path); }

class ImagesE2E : public ::testing::Test {
protected:
   void SetUp() override
   {
      ParvLib_Init();
      _group = std::make_unique<TempGroup>(_host, "ds1", kGroup, std::vector<TempGroup::Disk>{{"disk-a", kDiskSize}});
      _host.SetConfig("tavd/datapathTunnelEnabled", "false");
      _host.SetConfig("log/level", "verbose");
      // The local host's agent, which makes the image folders.
      _sim = std::make_unique<KelpdSim>(_host, KelpdSim::LocalHostInventory({"ds1"}));
   }
   std::unique_ptr<TavdProcess> Start(int port)
   {
      auto tavd = std::make_unique<TavdProcess>(_host, std::vector<std::string>{"--mdvport", std::to_string(port)},
                                                std::vector<std::string>{"TAVD_LOCAL_PORTS=" + _sim->LocalPorts()});
      EXPECT_TRUE(tavd->WaitForLog("Start-up complete.")) << tavd->Stderr();
      EXPECT_EQ(_mgmt.LoadGroup(*tavd, kGroup, "ds1"), "") << tavd->Stderr();
      return tavd;
   }
   std::string Token(const std::string& service) const { return _mgmt.Token(service); }
   // One complete instance: its configuration file and one block at 0.
   void SendInstance(Client& c, uint64_t sid, uint32_t& cmd, const std::string& label, uint32_t seq)
   {
      SendInstanceWithConfig(c, sid, cmd, label, seq, {"disk-a"}, {{"disk-a", 0, Pattern(4096, uint8_t(seq))}});
   }
   Kernix::Ref<Tav::Replica::TaskInfo> WaitTask(const SoapTestClient::Answer& a) { return _images.WaitTask(a); }
   Kernix::Ref<Zulat::Any> Locations(const std::string& dir) { return _images.Locations("ds1", dir); }
   // Waits until the group object shows label as its newest instance: it
   // learns of an instance just after the instance's end is answered.
   void WaitForNewest(const std::string& label)
   {
      for (int i = 0; i < 200; ++i) {
         SoapTestClient::Answer a = _client.Call<Tav::Replica::ReplicationGroup>(kMoId, "latestInstance");
         auto* newest = dynamic_cast<Tav::Replica::GroupInstanceData*>(a.result.get());
         if (newest && newest->key == label)
            return;
         std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      ADD_FAILURE() << "the group never showed " << label << " as its newest instance";
   }
   // Sends instance pit1 to the server on port and makes a failover image of it, which a test run
   // then writes (a block of 9s at 0); imageDisk is the image's disk.
   void WrittenFailoverImage(TavdProcess& tavd, int port, std::string& imageDisk)
   {
      using State = Tav::Replica::TaskInfo::State;
      {
         Client c(port);
         const uint64_t sid = c.Session();
         uint32_t cmd = 10;
         SendInstance(c, sid, cmd, "pit1", 1);
      }
      ASSERT_TRUE(tavd.WaitForLog("\"eventID\":\"instanceComplete\"")) << tavd.Stderr();
      std::filesystem::create_directories(_host.Path("/kvol/volumes/ds1/fo"));
      // The group lists the instance shortly after its completion is told.
      Kernix::Ref<Tav::Replica::TaskInfo> info;
      for (int i = 0; i < 50; ++i) {
         info = WaitTask(_client.Call<Tav::Replica::ReplicationGroup>(
            kMoId, "createFailoverImage",
            {nullptr, Zulat::Box::Of(false), Locations("fo"), Zulat::Box::Of(false), Zulat::Box::Of(false), nullptr}));
         if (!info || info->state == State::success ||
             !dynamic_cast<Tav::Replica::Fault::NoInstances*>(info->error.get()))
            break;
         std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      ASSERT_TRUE(info);
      ASSERT_EQ(info->state, State::success) << Zulat::FormatObject(info->error.get(), 0) << tavd.Stderr();
      auto image = ActiveInfo();
      ASSERT_TRUE(image);
      imageDisk = ImageDiskPath(*image);
      ASSERT_FALSE(imageDisk.empty());
      WriteDiskFile(imageDisk, 0, Pattern(4096, 9));
   }
   Kernix::Ref<Tav::Replica::GroupImageInfo> ActiveInfo() { return _images.ActiveInfo(); }
   std::string ImageDiskPath(const Tav::Replica::GroupImageInfo& info) { return _images.ImageDiskPath(info); }
   Kernix::Ref<Tav::Replica::TaskInfo> Revert(const Tav::Replica::GroupImageInfo&) { return _images.Revert(); }

   static constexpr const char* kMoId = "Tav.Replica.Group.e2e-images-1";
   TempHostLayout _host;
   std::unique_ptr<TempGroup> _group;
   std::unique_ptr<KelpdSim> _sim;
   TestManagementService _mgmt{_host};
   SoapTestClient& _client = _mgmt.Client();
   GroupImageClient _images{_client, _host, kGroup};
};

} // namespace

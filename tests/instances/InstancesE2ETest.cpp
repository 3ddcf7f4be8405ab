// Instances through tavd-bin: a source sends instance after instance over a
// real socket, and the group keeps only what its retention policy keeps
// (with no policy: the newest), its redo-log chain included, while the
// replica still reads back every byte sent.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <thread>

#include "server/wire/test/WireFrames.h"
#include "tests/support/RawWireClient.h"
#include "tests/support/TavdProcess.h"
#include "tests/support/SoapTestClient.h"
#include "tests/support/TempGroup.h"
#include "tools/login-token/LoginToken.h"
#include "types/TavReplica.h"

using namespace TavTest;
using namespace WireTest;

namespace {

const char* kGroup = "e2e-instances-1";
const std::string kSecret = "0123456789abcdef0123456789abcdef-instances";

std::string Token(const std::string& service)
{
   TavTools::LoginToken::Spec spec;
   spec.serviceId = service;
   spec.expiresAt = std::time(nullptr) + 600;
   std::string t;
   EXPECT_EQ(TavTools::LoginToken::Sign(spec, kSecret, t), "");
   return t;
}
constexpr uint64_t kDiskSize = 8 << 20;

struct Response {
   TavWireHeader header{};
   std::vector<uint8_t> body;
};

class Client {
public:
   explicit Client(int port)
      : _c(port, 20)
   {}
   void Send(const std::vector<uint8_t>& bytes) { ASSERT_TRUE(_c.Send(bytes.data(), bytes.size())); }
   WireTest::Response Read()
   {
      WireTest::Response r;
      if (!_c.Read(&r.header, sizeof(r.header))) {
         ADD_FAILURE() << "no response";
         return r;
      }
      r.body.resize(r.header.length);
      if (r.header.length != 0 && !_c.Read(r.body.data(), r.body.size())) {
         ADD_FAILURE() << "short response";
      }
      return r;
   }
   uint64_t Session()
   {
      Send(Handshake());
      TavWireHandshakeResponse hs{};
      EXPECT_TRUE(_c.Read(&hs, sizeof(hs)));
      Send(Frame(TAV_WIRE_PROTOCOL_INIT_SESSION, 1, 0, InitSessionBody(kGroup)));
      auto r = Read();
      EXPECT_EQ(r.header.code, 0u) << r.Message();
      return r.header.sessionId;
   }

private:
   RawWireClient _c;
};

class InstancesE2E : public ::testing::Test {
protected:
   void SetUp() override
   {
      _group = std::make_unique<TempGroup>(_host, "ds1", kGroup, std::vector<TempGroup::Disk>{{"disk-a", kDiskSize}});
      _host.SetConfig("tavd/datapathTunnelEnabled", "false");
      _host.SetConfig("log/level", "verbose");
      std::ofstream(_host.Path("/etc/korvan/ssl/tavd-login-token.key")) << kSecret << "\n";
   }
   // Starts the server and has the management service load the group as a
   // group object.
   std::unique_ptr<TavdProcess> Start(int port)
   {
      auto tavd = std::make_unique<TavdProcess>(_host, std::vector<std::string>{"--mdvport", std::to_string(port)});
      EXPECT_TRUE(tavd->WaitForLog("Start-up complete.")) << tavd->Stderr();
      EXPECT_TRUE(_client.Login(TempGroup::kServiceId, Token(TempGroup::kServiceId))) << tavd->Stderr();
      SoapTestClient::Answer a = _client.Call<Tav::Replica::ReplicationManager>(
         "TavServer", "loadGroup",
         {Zulat::Box::Of(std::string(kGroup)), Zulat::Box::Of(std::string("ds1")), Zulat::Box::Of(false)});
      EXPECT_EQ(a.fault, "") << tavd->Stderr();
      EXPECT_TRUE(tavd->WaitForLog(std::string("Group ") + kGroup + " loaded")) << tavd->Stderr();
      return tavd;
   }
   TempHostLayout _host;
   std::unique_ptr<TempGroup> _group;
   SoapTestClient _client{_host.Path("/var/run/korvan/proxy-tav")};
};

TEST_F(InstancesE2E, CompletedInstancesArePrunedToWhatThePolicyKeeps)
{
   const int port = FreeLocalPort();
   auto tavd = Start(port);
   Client c(port);
   const uint64_t sid = c.Session();
   constexpr uint32_t kInstances = 12;
   uint32_t cmd = 10;
   for (uint32_t i = 0; i < kInstances; ++i) {
      SCOPED_TRACE("instance " + std::to_string(i));
      c.Send(Frame(TAV_WIRE_PROTOCOL_REPLICA_START, cmd++, sid,
                   ReplicaStartBody("pit" + std::to_string(i), i + 1, {"disk-a"})));
      auto start = c.Read();
      ASSERT_EQ(start.header.code, 0u) << start.Message();
      // Each instance writes a block of its own and overwrites the first.
      c.Send(Frame(TAV_WIRE_PROTOCOL_REPLICA_UPDATE, cmd++, sid, UpdateBody("disk-a", 0, Pattern(4096, uint8_t(i)))));
      ASSERT_EQ(c.Read().header.code, 0u);
      c.Send(Frame(TAV_WIRE_PROTOCOL_REPLICA_UPDATE, cmd++, sid,
                   UpdateBody("disk-a", uint64_t{i + 1} * 65536, Pattern(4096, uint8_t(100 + i)))));
      ASSERT_EQ(c.Read().header.code, 0u);
      c.Send(Frame(TAV_WIRE_PROTOCOL_REPLICA_SNAPSHOT, cmd++, sid, SnapshotBody("disk-a")));
      auto snap = c.Read();
      ASSERT_EQ(snap.header.code, 0u) << snap.Message();
   }
   // The prunes run after each instance is published.
   size_t left = 0;
   for (int wait = 0; wait < 200; ++wait) {
      left = _group->Instances().size();
      if (left == 1) {
         break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
   }
   tavd->Signal(SIGTERM);
   auto status = tavd->Wait();
   ASSERT_TRUE(status.has_value());
   EXPECT_EQ(status->code, 0) << tavd->Stderr();

   const auto instances = _group->Instances();
   ASSERT_EQ(instances.size(), 1u);
   EXPECT_TRUE(instances[0].completionTime.IsSet());
   const auto chain = _group->DiskInstances("disk-a");
   EXPECT_EQ(chain.size(), 2u); // the kept instance and the one for the next
   const std::vector<uint8_t> first = _group->ReadDisk("disk-a", 0, 4096);
   EXPECT_EQ(first, Pattern(4096, uint8_t(kInstances - 1)));
   for (uint32_t i = 0; i < kInstances; ++i) {
      EXPECT_EQ(_group->ReadDisk("disk-a", uint64_t{i + 1} * 65536, 4096), Pattern(4096, uint8_t(100 + i))) << i;
   }
}

// Instances cut off with data in them (the session drops mid-instance) do
// not pile up: each is pruned, and a new instance can always start.
TEST_F(InstancesE2E, AbortedInstancesWithDataDoNotBlockANewInstance)
{
   const int port = FreeLocalPort();
   auto tavd = Start(port);
   // Pausing the RPO reports is kept in the group's row; resuming clears it.
   const std::string moId = std::string("Tav.Replica.Group.") + kGroup;
   ASSERT_EQ(_client.Call<Tav::Replica::ReplicationGroup>(moId, "pauseRpoViolationReporting", {}).fault, "")
      << tavd->Stderr();
   EXPECT_TRUE(_group->GroupRow().pauseRpoViolationReporting);
   ASSERT_EQ(_client.Call<Tav::Replica::ReplicationGroup>(moId, "resumeRpoViolationReporting", {}).fault, "");
   EXPECT_FALSE(_group->GroupRow().pauseRpoViolationReporting);
   uint32_t cmd = 10;
   for (uint32_t i = 0; i < 5; ++i) {
      SCOPED_TRACE("aborted instance " + std::to_string(i));
      Client c(port);
      const uint64_t sid = c.Session();
      c.Send(Frame(TAV_WIRE_PROTOCOL_REPLICA_START, cmd++, sid,
                   ReplicaStartBody("cut" + std::to_string(i), i + 1, {"disk-a"})));
      auto start = c.Read();
      ASSERT_EQ(start.header.code, 0u) << start.Message() << tavd->Stderr();
      c.Send(Frame(TAV_WIRE_PROTOCOL_REPLICA_UPDATE, cmd++, sid,
                   UpdateBody("disk-a", uint64_t{i} * 65536, Pattern(4096, uint8_t(i)))));
      ASSERT_EQ(c.Read().header.code, 0u);
   }
   Client c(port);
   const uint64_t sid = c.Session();
   c.Send(Frame(TAV_WIRE_PROTOCOL_REPLICA_START, cmd++, sid, ReplicaStartBody("whole", 6, {"disk-a"})));
   auto start = c.Read();
   ASSERT_EQ(start.header.code, 0u) << start.Message();
   c.Send(Frame(TAV_WIRE_PROTOCOL_REPLICA_UPDATE, cmd++, sid, UpdateBody("disk-a", 0, Pattern(4096, 42))));
   ASSERT_EQ(c.Read().header.code, 0u);
   c.Send(Frame(TAV_WIRE_PROTOCOL_REPLICA_SNAPSHOT, cmd++, sid, SnapshotBody("disk-a")));
   auto snap = c.Read();
   ASSERT_EQ(snap.header.code, 0u) << snap.Message();
   // The pass after the completed instance prunes the aborted ones.
   for (int wait = 0; wait < 200 && _group->Instances().size() != 1; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
   }
   tavd->Signal(SIGTERM);
   auto status = tavd->Wait();
   ASSERT_TRUE(status.has_value());
   const auto instances = _group->Instances();
   ASSERT_EQ(instances.size(), 1u);
   EXPECT_EQ(instances[0].instanceLabel, "whole");
   EXPECT_EQ(_group->DiskInstances("disk-a").size(), 2u);
   EXPECT_EQ(_group->ReadDisk("disk-a", 0, 4096), Pattern(4096, 42));
}

} // namespace

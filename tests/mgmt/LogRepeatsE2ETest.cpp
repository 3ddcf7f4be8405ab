// One client's bad requests, over the management socket and the wire port,
// as a client that misbehaves for hours sends them: the log shows each
// cause with its text, and then counts, not one entry per request.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "platform/zulat/MoRef.h"
#include "platform/zulat/Remote.h"
#include "tests/support/RawWireClient.h"
#include "tests/support/SoapTestClient.h"
#include "tests/support/TavdProcess.h"
#include "tests/support/TempGroup.h"
#include "tests/support/TempHostLayout.h"
#include "tests/support/TestManagementService.h"
#include "tests/support/WireFrames.h"
#include "types/TavReplica.h"

using namespace TavTest;

namespace {

size_t Lines(const std::string& text, size_t from)
{
   return static_cast<size_t>(std::count(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(), '\n'));
}

// A wire connection that sends bytes and waits for the server to close it
// (reading whatever it answers first).
void SendUntilClosed(int port, const std::vector<uint8_t>& bytes)
{
   RawWireClient c(port, 20);
   ASSERT_TRUE(c.Send(bytes.data(), bytes.size()));
   // Whatever the server answers is read a byte at a time up to its close.
   bool closed = false;
   for (int i = 0; i < 4096 && !closed; ++i) {
      closed = c.Closed();
   }
   EXPECT_TRUE(closed);
}

std::vector<uint8_t> AfterHandshake(const std::vector<uint8_t>& frame)
{
   const std::vector<uint8_t> handshake = WireTest::Handshake();
   std::vector<uint8_t> out(handshake.size() + frame.size());
   std::copy(handshake.begin(), handshake.end(), out.begin());
   std::copy(frame.begin(), frame.end(), out.begin() + static_cast<std::ptrdiff_t>(handshake.size()));
   return out;
}

TEST(LogRepeatsE2E, OneClientsBadRequestsAreWrittenOnceEachThenCounted)
{
   TempHostLayout host;
   TempGroup group(host, "ds1", "log-group-1", {{"disk-a", 1 << 20}});
   host.SetConfig("tavd/datapathTunnelEnabled", "false");
   TestManagementService mgmt(host);
   const int port = FreeLocalPort();
   TavdProcess tavd(host, {"--mdvport", std::to_string(port)});
   ASSERT_TRUE(tavd.WaitForLog("Start-up complete.")) << tavd.Stderr();
   ASSERT_EQ(mgmt.Serve(tavd, group), "") << tavd.Stderr();
   SoapTestClient& client = mgmt.Client();
   SoapTestClient stranger(host.Path("/var/run/korvan/proxy-tav")); // never logged in
   // A session whose frames keep failing their checksum: each is answered,
   // and the session goes on.
   RawWireClient session(port, 20);
   const std::vector<uint8_t> handshake = WireTest::Handshake();
   ASSERT_TRUE(session.Send(handshake.data(), handshake.size()));
   TavWireHandshakeResponse hs{};
   ASSERT_TRUE(session.Read(&hs, sizeof(hs)));
   const std::vector<uint8_t> init =
      WireTest::Frame(TAV_WIRE_PROTOCOL_INIT_SESSION, 1, 0, WireTest::InitSessionBody(group.GroupId()));
   ASSERT_TRUE(session.Send(init.data(), init.size()));
   auto answer = [&session] {
      WireTest::Response r;
      EXPECT_TRUE(session.Read(&r.header, sizeof(r.header)));
      r.body.resize(r.header.length);
      EXPECT_TRUE(r.body.empty() || session.Read(r.body.data(), r.body.size()));
      return r;
   };
   const WireTest::Response initAnswer = answer();
   ASSERT_EQ(initAnswer.header.code, 0u) << initAnswer.Message();
   const std::vector<uint8_t> badChecksum =
      WireTest::Frame(TAV_WIRE_PROTOCOL_REPLICA_START, 2, initAnswer.header.sessionId,
                      WireTest::ReplicaStartBody("x", 1, {"disk-a"}), true, 1);

   Zulat::ManagedObjectType* manager = Zulat::GetMoType<Tav::Replica::ReplicationManager>();
   Kernix::Ref<Zulat::MoRef> server(Zulat::MakeMoRef(manager->GetName(), "TavServer"));
   const std::string unknownMethod = Zulat::WriteSoapCall(*server, "noSuchMethod", {});
   const std::string malformed = "<?xml version=\"1.0\"?><soapenv:Envelope><soapenv:Body><loadGroup";
   TavWireHeader oversized{};
   oversized.length = 132097;
   oversized.code = TAV_WIRE_PROTOCOL_GET_SERVER_STATE;
   std::vector<uint8_t> oversizedFrame;
   WireTest::Append(oversizedFrame, oversized);
   const std::vector<uint8_t> badMagic = WireTest::Handshake(TavWire::kMinorVersion, TavWire::kMajorVersion, 0x1234);
   const std::vector<uint8_t> beforeSession = AfterHandshake(
      WireTest::Frame(TAV_WIRE_PROTOCOL_REPLICA_START, 1, 7, WireTest::ReplicaStartBody("x", 1, {"disk-a"})));

   constexpr size_t kKinds = 9;
   auto round = [&] {
      int status = 0;
      client.Post(malformed, &status);
      EXPECT_NE(status, 200);
      client.Post(unknownMethod, &status);
      EXPECT_NE(status, 200);
      EXPECT_EQ(client
                   .Call<Tav::Replica::ReplicationManager>(
                      "TavServer", "loadGroup",
                      {Zulat::Box::Of(std::string("5d3f3ad5-1f8c-4a4e-9a43-0b8f3b0c1e11")),
                       Zulat::Box::Of(std::string("..")), Zulat::Box::Of(false)})
                   .fault,
                "sirex.fault.InvalidArgument");
      EXPECT_EQ(stranger
                   .Call<Tav::Replica::ServerManager>("TavServerManager", "getBootOption",
                                                      {Zulat::Box::Of(std::string("loginTokenKeyFile"))})
                   .fault,
                "sirex.fault.SecurityError");
      EXPECT_FALSE(stranger.Login("", mgmt.Token()));
      SendUntilClosed(port, badMagic);
      SendUntilClosed(port, AfterHandshake(oversizedFrame));
      SendUntilClosed(port, beforeSession);
      ASSERT_TRUE(session.Send(badChecksum.data(), badChecksum.size()));
      EXPECT_EQ(answer().header.code, 9u);
   };

   const size_t start = tavd.Stderr().size();
   round();
   const std::string first = tavd.Stderr();
   // The first of each cause is written with its text.
   for (const char* text :
        {"Datastore name '..' is not valid", "Handshake (client=[127.0.0.1]:", "refused with result 2",
         "exceeds maximum request length", "tried to issue command 3 (REPLICA_START) before successful login",
         "Accepted data-path connection [127.0.0.1]:", "Closing MDV ASIO", "TavSrv cleaning out ClientConnection",
         "Checksum mismatch received", "had invalid checksum", "SSL thumbprint login not allowed",
         "Unidentified service login attempt."}) {
      EXPECT_NE(first.find(text, start), std::string::npos) << text;
   }
   // A client keeps on: past the first few of a cause, its requests add
   // nothing but the lines of counts (one per cause once a period ends,
   // should the machine be slow enough for that).
   constexpr size_t kRounds = 100;
   for (size_t i = 1; i < kRounds; ++i) {
      round();
   }
   const std::string warm = tavd.Stderr();
   for (size_t i = 0; i < kRounds; ++i) {
      round();
   }
   const std::string all = tavd.Stderr();
   const size_t requests = (2 * kRounds - 1) * kKinds;
   std::cout << "log per bad request: first " << (first.size() - start) / kKinds << " bytes, then "
             << (all.size() - first.size()) / requests << " bytes; " << (all.size() - first.size()) * 1000 / requests
             << " bytes per 1000 (" << Lines(first, start) << " lines, then " << Lines(all, first.size())
             << " lines for " << requests << " requests); the last " << kRounds * kKinds << " requests wrote "
             << all.size() - warm.size() << " bytes\n";
   EXPECT_LE(Lines(all, warm.size()), 2 * kKinds) << all.substr(warm.size(), 20000);
   EXPECT_LE(Lines(warm, first.size()), 100u) << warm.substr(first.size(), 20000);
   ExpectCleanStop(tavd);
}

} // namespace

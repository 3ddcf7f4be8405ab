// End-to-end restarts of the managed-object endpoint of a started tavd-bin:
// one after another, each answered and the server alive, and from several
// clients at once, one at a time.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/SoapTestClient.h"
#include "tests/support/TavdProcess.h"
#include "tests/support/TempHostLayout.h"
#include "tests/support/TestManagementService.h"
#include "tests/support/TextSearch.h"
#include "types/TavReplica.h"

using namespace TavTest;

namespace {

constexpr const char* kRestarted = "Restarted the managed-object endpoint on ";

std::string FaultText(const SoapTestClient::Answer& a) { return a.faultObj ? a.faultObj->GetMessage() : std::string(); }

SoapTestClient::Answer BootOption(SoapTestClient& client)
{
   Zulat::ArgVector args{Zulat::Box::Of(std::string("loginTokenKeyFile"))};
   return client.Call<Tav::Replica::ServerManager>("TavServerManager", "getBootOption", args);
}

class RestartE2E : public ::testing::Test {
protected:
   void SetUp() override
   {
      _host.SetConfig("tavd/datapathTunnelEnabled", "false");
      _mgmt = std::make_unique<TestManagementService>(_host);
      _tavd =
         std::make_unique<TavdProcess>(_host, std::vector<std::string>{"--mdvport", std::to_string(FreeLocalPort())});
      ASSERT_TRUE(_tavd->WaitForLog("Start-up complete.")) << _tavd->Stderr();
   }

   std::string EndpointPath() const { return _host.Path("/var/run/korvan/proxy-tav"); }

   TempHostLayout _host;
   std::unique_ptr<TestManagementService> _mgmt;
   std::unique_ptr<TavdProcess> _tavd;
};

// Each restart is answered before the next is asked; the next one reaches
// the endpoint the one before made.
TEST_F(RestartE2E, RestartsOneAfterAnotherAreEachAnsweredAndTheServerLives)
{
   constexpr int kRestarts = 1000;
   SoapTestClient& client = _mgmt->Client();
   ASSERT_TRUE(client.Login("svc", _mgmt->Token("svc"))) << _tavd->Stderr();
   for (int i = 0; i < kRestarts; ++i) {
      SoapTestClient::Answer a = client.Call<Tav::Replica::SessionManager>("TavSessionManager", "restartSirexServer");
      ASSERT_EQ(a.status, 200) << "restart " << i << ": " << FaultText(a) << "\n" << _tavd->Stderr();
      ASSERT_EQ(a.fault, "") << "restart " << i << ": " << FaultText(a);
   }
   // The session outlived every restart.
   SoapTestClient::Answer option = BootOption(client);
   EXPECT_EQ(option.status, 200);
   EXPECT_EQ(option.fault, "");
   const std::string log = _tavd->Stderr();
   EXPECT_EQ(Occurrences(log, kRestarted), static_cast<size_t>(kRestarts));
   EXPECT_EQ(log.find("Panic"), std::string::npos) << log;
   ExpectCleanStop(*_tavd);
}

// Restarts asked at the same time by several clients: each one is answered:
// it has run, is refused as one already under way, or reached an endpoint
// being replaced, which asks it again. No call is cut without an answer. The
// server serves on.
TEST_F(RestartE2E, RestartsAskedAtOnceRunOneAtATime)
{
   constexpr int kClients = 4;
   constexpr int kEach = 100;
   std::atomic<int> ran{0}, refused{0}, again{0}, cut{0}, other{0};
   std::vector<std::string> odd(kClients);
   std::vector<std::thread> threads;
   for (int c = 0; c < kClients; ++c) {
      threads.emplace_back([&, c] {
         SoapTestClient client(EndpointPath());
         // Another client's restart may cut the login as it cuts any call:
         // it is asked again.
         bool in = false;
         for (int tries = 0; tries < 20 && !in; ++tries) {
            try {
               in = client.Login("svc", _mgmt->Token("svc"));
            } catch (const std::exception&) {}
         }
         if (!in) {
            ++other;
            return;
         }
         for (int i = 0; i < kEach; ++i) {
            try {
               SoapTestClient::Answer a =
                  client.Call<Tav::Replica::SessionManager>("TavSessionManager", "restartSirexServer");
               if (a.status == 200 && a.fault.empty()) {
                  ++ran;
               } else if (FaultText(a).find("already under way") != std::string::npos) {
                  ++refused;
               } else if (FaultText(a).find("ask again on a new one") != std::string::npos) {
                  ++again;
               } else {
                  ++other;
                  odd[c] = std::to_string(a.status) + " " + FaultText(a);
               }
            } catch (const std::exception&) {
               ++cut;
            }
         }
      });
   }
   for (auto& t : threads)
      t.join();
   for (const std::string& o : odd)
      EXPECT_EQ(o, "");
   EXPECT_EQ(other.load(), 0);
   EXPECT_EQ(ran + refused + again, kClients * kEach);
   EXPECT_EQ(cut.load(), 0);
   EXPECT_GT(ran.load(), 0);
   const std::string log = _tavd->Stderr();
   EXPECT_EQ(Occurrences(log, kRestarted), static_cast<size_t>(ran.load()));
   EXPECT_EQ(log.find("Panic"), std::string::npos) << log;
   SoapTestClient& client = _mgmt->Client();
   ASSERT_TRUE(client.Login("svc", _mgmt->Token("svc")));
   SoapTestClient::Answer option = BootOption(client);
   EXPECT_EQ(option.status, 200);
   EXPECT_EQ(option.fault, "");
   std::printf("restarts at once: %d ran, %d refused, %d asked again, %d cut\n", ran.load(), refused.load(),
               again.load(), cut.load());
   ExpectCleanStop(*_tavd);
}

} // namespace

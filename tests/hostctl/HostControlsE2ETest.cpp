#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/KproxydSim.h"
#include "tests/support/TavdProcess.h"
#include "tests/support/TempGroup.h"
#include "tests/support/TestManagementService.h"
#include "tests/support/TempHostLayout.h"

using namespace TavTest;

namespace {

// The rule lines of the host firewall the server left in the host folder.
std::vector<std::string> FirewallRules(const TempHostLayout& host)
{
   std::istringstream in(ReadFile(host.Path("/var/run/kexfw/rulesets")));
   std::vector<std::string> rules;
   std::string line;
   while (std::getline(in, line)) {
      if (line.rfind("rule ", 0) == 0)
         rules.push_back(line);
   }
   return rules;
}

TEST(HostControlsE2E, ATlsGroupOpensTheTlsPortAndPublishesOnlyTheTlsListener)
{
   TempHostLayout host;
   host.SetConfig("log/level", "verbose");
   TestManagementService mgmt(host);
   TempGroup group(host, "ds1", "hostctl-tls-group", {{"disk-a", 1 << 20}});
   group.RequireTls();
   TempDir simDir("kproxyd");
   KproxydSim proxy(simDir.Path());
   const int plain = FreeLocalPort();
   const int tls = FreeLocalPort();
   TavdProcess tavd(host, {"--mdvport", std::to_string(plain), "--mdvsport", std::to_string(tls)},
                    {"TAVD_LOCAL_PORTS=" + proxy.LocalPorts()});
   ASSERT_TRUE(tavd.WaitForLog("Start-up complete.")) << tavd.Stderr();
   ASSERT_EQ(mgmt.Serve(tavd, group), "") << tavd.Stderr();

   const auto doc = proxy.Document();
   ASSERT_TRUE(doc.has_value()) << tavd.Stderr();
   EXPECT_NE(doc->find("\"name\": \"tavd-tls-listener\""), std::string::npos) << *doc;
   EXPECT_EQ(doc->find("tavd-plaintext-listener"), std::string::npos) << *doc;
   EXPECT_NE(doc->find("\"port_value\": " + std::to_string(tls)), std::string::npos) << *doc;
   EXPECT_NE(doc->find("\"pipe\": \"" + host.Path("/var/run/korvan/tavd-data-tunnel") + "\""), std::string::npos)
      << *doc;
   const std::string rule = "rule dynamicruleset tavd-mdvs 0 1 6 " + std::to_string(tls) + " " + std::to_string(tls);
   EXPECT_EQ(FirewallRules(host), std::vector<std::string>{rule}) << tavd.Stderr();

   // The stop withdraws the listener and closes the port.
   ExpectCleanStop(tavd);
   EXPECT_FALSE(proxy.Document().has_value());
   EXPECT_EQ(FirewallRules(host), std::vector<std::string>{});
   EXPECT_EQ(ReadFile(host.Path("/var/run/kexfw/rulesets")), "") << "the ruleset goes with its last rule";
}

TEST(HostControlsE2E, WithTheDirectDataPathAPlainGroupOpensThePlainPortAndTheProxyIsNotAsked)
{
   TempHostLayout host;
   host.SetConfig("tavd/datapathTunnelEnabled", "false");
   TestManagementService mgmt(host);
   TempGroup group(host, "ds1", "hostctl-plain-group", {{"disk-a", 1 << 20}});
   TempDir simDir("kproxyd");
   KproxydSim proxy(simDir.Path());
   const int plain = FreeLocalPort();
   TavdProcess tavd(host, {"--mdvport", std::to_string(plain)}, {"TAVD_LOCAL_PORTS=" + proxy.LocalPorts()});
   ASSERT_TRUE(tavd.WaitForLog("Start-up complete.")) << tavd.Stderr();
   ASSERT_EQ(mgmt.Serve(tavd, group), "") << tavd.Stderr();

   const std::string rule = "rule dynamicruleset tavd-mdv 0 1 6 " + std::to_string(plain) + " " + std::to_string(plain);
   EXPECT_EQ(FirewallRules(host), std::vector<std::string>{rule}) << tavd.Stderr();
   ExpectCleanStop(tavd);
   EXPECT_EQ(FirewallRules(host), std::vector<std::string>{});
   EXPECT_EQ(proxy.Requests(), std::vector<std::string>{});
}

} // namespace

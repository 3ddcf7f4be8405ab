/*
 * Runs real server processes against temporary host folders and checks what they leave outside
 * themselves: firewall rules, listeners published to a simulated proxy, the pid file and the lock
 * file. The first two tests serve one group, with TLS or without, and compare the rules and proxy
 * requests while the server runs and after it stops. The last one starts a second server on a
 * folder already in use and compares snapshots of the files from before and after. In each test
 * the group and the proxy exist before the server that uses them, and rules are read after the
 * group is served.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/KproxydSim.h"
#include "tests/support/SysCallCheck.h"
#include "tests/support/SoapTestClient.h"
#include "tests/support/TavdProcess.h"
#include "tests/support/TempGroup.h"
#include "tests/support/TestManagementService.h"
#include "tests/support/TempHostLayout.h"
#include "types/TavReplica.h"

using namespace TavTest;

namespace {

// The rule lines of the host firewall the server left in the host folder.
std::vector<std::string> FirewallRules(const TempHostLayout& host)
{
   // Lines that do not begin with "rule " are dropped and the rest keep their file order. An empty
   // result therefore means no rules, not that the file is empty.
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
   // The setting is made before the server starts, so the group is already a TLS group when it is
   // first served.
   group.RequireTls();
   TempDir simDir("kproxyd");
   KproxydSim proxy(simDir.Path());
   // The server gets both a plain and a TLS port, so opening just the TLS one is its own decision
   // and not a lack of choice.
   const int plain = FreeLocalPort();
   const int tls = FreeLocalPort();
   // The environment variable points the server at the simulated proxy's ports, so the proxy has
   // to be up before this process is started.
   TavdProcess tavd(host, {"--mdvport", std::to_string(plain), "--mdvsport", std::to_string(tls)},
                    {"TAVD_LOCAL_PORTS=" + proxy.LocalPorts()});
   ASSERT_TRUE(tavd.WaitForLog("Start-up complete.")) << tavd.Stderr();
   ASSERT_EQ(mgmt.Serve(tavd, group), "") << tavd.Stderr();

   // The document is optional, and having none means that nothing is published. That is also how
   // the withdrawal is checked after the stop.
   const auto doc = proxy.Document();
   ASSERT_TRUE(doc.has_value()) << tavd.Stderr();
   EXPECT_NE(doc->find("\"name\": \"tavd-tls-listener\""), std::string::npos) << *doc;
   EXPECT_EQ(doc->find("tavd-plaintext-listener"), std::string::npos) << *doc;
   EXPECT_NE(doc->find("\"port_value\": " + std::to_string(tls)), std::string::npos) << *doc;
   // The tunnel setting is left alone in this test, and the listener must then name the pipe
   // inside this test's own host folder.
   EXPECT_NE(doc->find("\"pipe\": \"" + host.Path("/var/run/korvan/tavd-data-tunnel") + "\""), std::string::npos)
      << *doc;
   // The port stands twice at the end of the rule; with port 40000 the line ends in "6 40000
   // 40000". Comparing whole vectors also fails if there is a second rule, such as one for the
   // plain port.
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
   // The proxy was running and its ports were passed to the server, so an empty request list shows
   // that the server chose not to contact it, during the stop as well.
   EXPECT_EQ(proxy.Requests(), std::vector<std::string>{});
}

// A file as it stands: its modification time and its bytes.
struct FileState {
   // The time is kept beside the bytes so that a rewrite with identical content still counts as a
   // change. The defaulted comparison needs both to match.
   int64_t mtimeNs = 0;
   std::string bytes;
   bool operator==(const FileState&) const = default;
};

FileState StateOf(const std::string& path)
{
   struct stat st;
   EXPECT_SYS_OK(stat(path.c_str(), &st), path);
   // The seconds are widened to 64 bits before they are multiplied, so the product does not
   // overflow a narrower type. 2 seconds and 5 nanoseconds, for example, give 2000000005.
   return {static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, ReadFile(path)};
}

// Whether a server accepts a TCP connection on the loopback port.
bool TcpConnects(int port)
{
   const int fd = socket(AF_INET, SOCK_STREAM, 0);
   if (fd < 0)
      return false;
   sockaddr_in a{};
   a.sin_family = AF_INET;
   a.sin_port = htons(static_cast<uint16_t>(port));
   a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   // A completed connect shows that a socket is listening on the port. No protocol data is
   // exchanged, so this says nothing about sessions.
   const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
   close(fd);
   return ok;
}

// The names in a folder, sorted.
std::vector<std::string> NamesIn(const std::string& folder)
{
   std::vector<std::string> names;
   for (const auto& e : std::filesystem::directory_iterator(folder))
      names.push_back(e.path().filename().string());
   // The directory iterator gives no particular order, so without sorting two equal folders could
   // compare as different.
   std::sort(names.begin(), names.end());
   return names;
}

// A second server started by mistake on a host folder another one serves,
// with its own ports and the first one's pid file: it stops before it opens
// a group database, a mapping or a firewall rule, and before it writes the
// pid file, so the first one's group, open port and pid file stay as they
// were and the first one serves on. So it does when the first one's lock
// file was removed, or the whole run folder cleared: the folder stays taken
// for as long as its server runs.
TEST(HostControlsE2E, ASecondServerOnAFolderThatHoldsGroupsTouchesNothingOfTheFirst)
{
   // The last case sets both flags. Clearing is tested first below and already takes the lock file
   // away, so removeLockFile serves there to skip the final check of that file's content.
   const struct {
      const char* what;
      bool removeLockFile;
      bool clearRunFolder;
      const char* holder; // how the refusal names the first server
   } cases[] = {
      {"the lock file in place", false, false, "(by process %)"},
      {"the lock file removed", true, false, "(by process %)"},
      {"the run folder cleared", true, true, "(by process %)"},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      // Each case gets a fresh host, group and first server, so files removed in one case do not
      // affect the next.
      TempHostLayout host;
      host.SetConfig("tavd/datapathTunnelEnabled", "false");
      host.SetConfig("log/level", "verbose");
      TestManagementService mgmt(host);
      TempGroup group(host, "ds1", "hostctl-second-server", {{"disk-a", 1 << 20}});
      const int plain = FreeLocalPort();
      const std::string pidFile = host.Path("/tavd.pid");
      TavdProcess first(host, {"--mdvport", std::to_string(plain), "--pidfile", pidFile});
      ASSERT_TRUE(first.WaitForLog("Start-up complete.")) << first.Stderr();
      ASSERT_EQ(mgmt.Serve(first, group), "") << first.Stderr();
      const std::string rule =
         "rule dynamicruleset tavd-mdv 0 1 6 " + std::to_string(plain) + " " + std::to_string(plain);
      ASSERT_EQ(FirewallRules(host), std::vector<std::string>{rule}) << first.Stderr();
      ASSERT_EQ(ReadFile(pidFile), std::to_string(first.Pid()) + "\n");

      // The first server's own writes after the load (the disk's usage) end
      // before the second one starts.
      ASSERT_TRUE(first.WaitForLog("Disk usage for disk disk-a updated")) << first.Stderr();
      const std::string groupDb = group.GroupDbPath();
      FileState settled = StateOf(groupDb);
      // The state must be equal in five readings in a row, 100 ms apart, and a change sets the
      // count back to 0. After 100 rounds, about 10 seconds, the loop gives up and the test goes
      // on with the last state.
      for (int quiet = 0, i = 0; quiet < 5 && i < 100; ++i) {
         std::this_thread::sleep_for(std::chrono::milliseconds(100));
         const FileState now = StateOf(groupDb);
         quiet = now == settled ? quiet + 1 : 0;
         settled = now;
      }
      std::string mappingDb;
      for (const auto& e : std::filesystem::recursive_directory_iterator(host.Path("/kvol/volumes/ds1"))) {
         if (e.path().filename() == "mapping.db")
            mappingDb = e.path().string();
      }
      ASSERT_NE(mappingDb, "");
      const std::string lockFile = host.Path("/var/run/korvan/tavd.lock");
      if (c.clearRunFolder) {
         // The entries go but the folder itself stays, so it can still be listed below.
         for (const auto& e : std::filesystem::directory_iterator(host.Path("/var/run/korvan")))
            std::filesystem::remove_all(e.path());
      } else if (c.removeLockFile) {
         ASSERT_SYS_OK(unlink(lockFile.c_str()), lockFile);
      }
      // The snapshots are taken after the test's own removals and before the second start, so a
      // difference found later was not made by the test.
      const FileState groupBefore = StateOf(groupDb);
      const FileState mappingBefore = StateOf(mappingDb);
      const std::string rulesetsBefore = ReadFile(host.Path("/var/run/kexfw/rulesets"));
      const std::vector<std::string> runFolderBefore = NamesIn(host.Path("/var/run/korvan"));

      // The second server gets free ports of its own, so a port clash cannot be what stops it. The
      // pid file is shared on purpose, to show that it is not overwritten.
      auto second = RunTavd(host, {"--mdvport", std::to_string(FreeLocalPort()), "--mdvsport",
                                   std::to_string(FreeLocalPort()), "--pidfile", pidFile});
      // Checked apart from the code, so that a server killed by a signal is not mistaken for one
      // that refused and ended by itself.
      EXPECT_TRUE(second.status.exited);
      EXPECT_EQ(second.status.code, 18);
      std::string holder = c.holder;
      // The % is replaced by the first server's pid; with pid 4321 the text becomes "(by process
      // 4321)". The message must name that process and the lock file's path even when the file was
      // removed.
      if (const size_t at = holder.find('%'); at != std::string::npos)
         holder.replace(at, 1, std::to_string(first.Pid()));
      EXPECT_NE(second.err.find("Another server is serving this host folder: '" + lockFile + "' is locked " + holder),
                std::string::npos)
         << second.err;
      // The group's name or a line about a port or the firewall in this output would mean that the
      // second server got further than the folder check.
      for (const char* line : {"hostctl-second-server", "TCP port", "firewall ruleset"}) {
         EXPECT_EQ(second.err.find(line), std::string::npos) << line << "\n" << second.err;
      }

      EXPECT_TRUE(StateOf(groupDb) == groupBefore) << "the group's database was written\n" << first.Stderr();
      EXPECT_TRUE(StateOf(mappingDb) == mappingBefore) << "the datastore's mapping was written\n" << first.Stderr();
      EXPECT_EQ(ReadFile(host.Path("/var/run/kexfw/rulesets")), rulesetsBefore);
      EXPECT_EQ(FirewallRules(host), std::vector<std::string>{rule});
      EXPECT_EQ(ReadFile(pidFile), std::to_string(first.Pid()) + "\n") << "the first server's pid file was written";
      // Where the lock file was removed, this also shows that the second server left no new one
      // behind, since that would be an extra name in the list.
      EXPECT_EQ(NamesIn(host.Path("/var/run/korvan")), runFolderBefore)
         << "the second server made or removed a file of the run folder";
      // The content can be compared only where the test left the file in place.
      if (!c.removeLockFile) {
         EXPECT_EQ(ReadFile(lockFile), std::to_string(first.Pid()) + "\n");
      }

      // The first server still serves the group (through its endpoint, while
      // its socket file stands), on its port.
      if (!c.clearRunFolder) {
         SoapTestClient& client = mgmt.Client();
         EXPECT_EQ(client
                      .Call<Tav::Replica::ReplicationManager>("TavServer", "getReplicationGroup",
                                                              {Zulat::Box::Of(std::string("hostctl-second-server"))})
                      .fault,
                   "")
            << first.Stderr();
      }
      // The TCP port does not depend on the files in the run folder, so this holds in the cleared
      // case too.
      EXPECT_TRUE(TcpConnects(plain)) << first.Stderr();
      // The first server must still be able to stop properly and take its rule away, even after
      // losing its lock file or run folder contents.
      ExpectCleanStop(first);
      EXPECT_EQ(FirewallRules(host), std::vector<std::string>{});
   }
}

} // namespace

// tavd-bin run as a service whose task limit is reached for a while: no
// thread more can be made (pool workers, the seal's, the combine's copy,
// connection threads). Each operation that needed one fails or goes on
// without it, the server lives, and once the limit is lifted the group
// replicates and prunes on; a stop ends the server in time.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/support/RawWireClient.h"
#include "tests/support/TavdProcess.h"
#include "tests/support/TempGroup.h"
#include "tests/support/TestManagementService.h"
#include "tests/support/WireFrames.h"
#include "tests/support/WireSessionClient.h"

using namespace TavTest;
using namespace WireTest;

namespace {

constexpr uint64_t kDiskSize = 8 << 20;
const char* kGroup = "e2e-threads-1";

unsigned Tasks(pid_t pid)
{
   unsigned n = 0;
   for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
      (void)e;
      ++n;
   }
   return n;
}

// Sets the server's soft task limit (none: as high as its hard one) from a
// helper process running as the server's uid, as a test may not change the
// limits of another uid's process.
bool SetTaskLimit(pid_t pid, uid_t uid, std::optional<rlim_t> soft)
{
   const pid_t helper = ::fork();
   if (helper < 0)
      return false;
   if (helper == 0) {
      if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
         ::_exit(2);
      struct rlimit lim = {};
      if (::prlimit(pid, RLIMIT_NPROC, nullptr, &lim) != 0)
         ::_exit(3);
      lim.rlim_cur = soft ? std::min(*soft, lim.rlim_max) : lim.rlim_max;
      ::_exit(::prlimit(pid, RLIMIT_NPROC, &lim, nullptr) == 0 ? 0 : 4);
   }
   int status = 0;
   return ::waitpid(helper, &status, 0) == helper && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

size_t LiveInstances(const TempGroup& g)
{
   size_t n = 0;
   for (const DbGroupInstance& i : g.Instances())
      n += i.isPruned ? 0 : 1;
   return n;
}

} // namespace

TEST(ThreadRefusalE2E, GroupReplicatesOnOnceThreadsCanBeMadeAgainAndAStopStops)
{
   if (::geteuid() != 0)
      GTEST_SKIP() << "needs root to start the server as a uid of its own";
   // No other process runs as this uid: the limit counts the server alone.
   const uid_t uid = 0x50000000u + static_cast<uid_t>(::getpid());
   TempHostLayout host;
   host.SetConfig("tavd/datapathTunnelEnabled", "false");
   TempGroup group(host, "ds1", kGroup, {{"disk-a", kDiskSize}});
   group.KeepInstances(1);
   TestManagementService mgmt(host);
   for (const auto& e : std::filesystem::recursive_directory_iterator(host.Root()))
      ASSERT_EQ(::lchown(e.path().c_str(), uid, uid), 0) << e.path();
   ASSERT_EQ(::lchown(host.Root().c_str(), uid, uid), 0);
   const int port = FreeLocalPort();
   TavdProcess tavd(host, {"--mdvport", std::to_string(port)}, {}, uid);
   ASSERT_TRUE(tavd.WaitForLog("Start-up complete.")) << tavd.Stderr();
   ASSERT_EQ(mgmt.LoadGroup(tavd, kGroup, "ds1"), "") << tavd.Stderr();

   uint32_t seq = 1;
   {
      WireSessionClient c(port, kGroup, 20);
      const uint64_t sid = c.Session();
      uint32_t cmd = 10;
      for (; seq <= 2; ++seq)
         ASSERT_EQ(c.SendInstance(sid, cmd, seq), "") << tavd.Stderr();

      // From here on the server can make no thread.
      ASSERT_TRUE(SetTaskLimit(tavd.Pid(), uid, Tasks(tavd.Pid())));
      // The seals go on in series; the prunes fail (their combine finds no
      // thread) and the instances pile up until the group refuses more.
      std::string refused;
      for (int i = 0; i < 4 && refused.empty(); ++i)
         refused = c.SendInstance(sid, cmd, seq++);
      EXPECT_FALSE(tavd.Wait(std::chrono::milliseconds(0)).has_value()) << tavd.Stderr();
   }
   {
      // A new connection gets no thread: it is closed, not left hanging,
      // unless the IO threads already run.
      RawWireClient raw(port, 20);
      const auto hs = Handshake();
      if (raw.Send(hs.data(), hs.size())) {
         TavWireHandshakeResponse answer{};
         (void)raw.Read(&answer, sizeof(answer));
      }
   }

   ASSERT_TRUE(SetTaskLimit(tavd.Pid(), uid, std::nullopt));
   {
      WireSessionClient c(port, kGroup, 20);
      const uint64_t sid = c.Session();
      uint32_t cmd = 10;
      // The group takes instances again while the prunes left behind are
      // taken up; a start they are still behind is refused (the source
      // starts it again later), until the group is back at its two.
      int accepted = 0;
      bool pruned = false;
      for (int i = 0; i < 30 && !(accepted >= 2 && pruned); ++i) {
         const std::string answer = c.SendInstance(sid, cmd, seq++);
         accepted += answer.empty() ? 1 : 0;
         if (!answer.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
         for (int w = 0; w < 20 && !(pruned = LiveInstances(group) == 2); ++w)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      EXPECT_GE(accepted, 2) << tavd.Stderr();
      EXPECT_TRUE(pruned) << LiveInstances(group);
   }
   ExpectCleanStop(tavd); // within 30 s
}

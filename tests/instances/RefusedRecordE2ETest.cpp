// A group whose database refuses the record a prune's resume reads, through
// tavd-bin: that group stops and refuses sessions with a fault that names
// the record, the server and another group go on, and once the record can
// be written the group takes a session again and prunes from its records.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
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
const char* kRefusing = "e2e-fence-1";
const char* kOther = "e2e-fence-2";

size_t LiveInstances(const TempGroup& g)
{
   size_t n = 0;
   for (const DbGroupInstance& i : g.Instances())
      n += i.isPruned ? 0 : 1;
   return n;
}

bool WaitForInstances(const TempGroup& g, size_t count)
{
   for (int i = 0; i < 300; ++i) {
      if (LiveInstances(g) == count)
         return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
   }
   return false;
}

} // namespace

TEST(RefusedRecordE2E, GroupWhoseDatabaseRefusesThePrunePhaseIsFencedAndResumesOnceItIsTaken)
{
   TempHostLayout host;
   host.SetConfig("tavd/datapathTunnelEnabled", "false");
   TempGroup refusing(host, "ds1", kRefusing, {{"disk-a", kDiskSize}});
   TempGroup other(host, "ds1", kOther, {{"disk-a", kDiskSize}});
   refusing.KeepInstances(1);
   other.KeepInstances(1);
   ASSERT_EQ(refusing.Exec("CREATE TRIGGER refuse BEFORE UPDATE OF prunePhase ON DiskInstance BEGIN "
                           "SELECT RAISE(ABORT, 'injected'); END;"),
             "");
   TestManagementService mgmt(host);
   const int port = FreeLocalPort();
   TavdProcess tavd(host, {"--mdvport", std::to_string(port)});
   ASSERT_TRUE(tavd.WaitForLog("Start-up complete.")) << tavd.Stderr();
   ASSERT_EQ(mgmt.LoadGroup(tavd, kRefusing, "ds1"), "") << tavd.Stderr();
   ASSERT_EQ(mgmt.LoadGroup(tavd, kOther, "ds1"), "") << tavd.Stderr();

   uint32_t seq = 1;
   {
      WireSessionClient c(port, kRefusing, 20);
      const uint64_t sid = c.Session();
      uint32_t cmd = 10;
      // Two instances are kept: the third one's prune cannot record a
      // phase, and the group stops there (an instance started meanwhile may
      // fail on the chain the prune holds).
      std::string refused;
      for (; seq <= 6 && refused.empty(); ++seq)
         refused = c.SendInstance(sid, cmd, seq);
      ASSERT_TRUE(tavd.WaitForLog("cannot write its record of the prune phase")) << tavd.Stderr();
   }
   EXPECT_FALSE(tavd.Wait(std::chrono::milliseconds(0)).has_value()) << tavd.Stderr(); // the server lives
   {
      // A new session is refused with the same fault.
      RawWireClient raw(port, 20);
      const auto hs = Handshake();
      ASSERT_TRUE(raw.Send(hs.data(), hs.size()));
      TavWireHandshakeResponse answer{};
      ASSERT_TRUE(raw.Read(&answer, sizeof(answer)));
      const auto init = Frame(TAV_WIRE_PROTOCOL_INIT_SESSION, 1, 0, InitSessionBody(kRefusing));
      ASSERT_TRUE(raw.Send(init.data(), init.size()));
      Response r;
      ASSERT_TRUE(raw.Read(&r.header, sizeof(r.header)));
      r.body.resize(r.header.length);
      ASSERT_TRUE(r.body.empty() || raw.Read(r.body.data(), r.body.size()));
      EXPECT_NE(r.header.code, 0u);
      EXPECT_NE(r.Message().find("its record of the prune phase"), std::string::npos) << r.Message();
   }
   {
      // The other group replicates and prunes on.
      WireSessionClient c(port, kOther, 20);
      const uint64_t sid = c.Session();
      uint32_t cmd = 10;
      for (uint32_t i = 1; i <= 5; ++i)
         ASSERT_EQ(c.SendInstance(sid, cmd, i), "");
      EXPECT_TRUE(WaitForInstances(other, 2));
   }

   ASSERT_EQ(ExecSql(refusing.GroupDbPath(), "DROP TRIGGER refuse;"), "");
   {
      WireSessionClient c(port, kRefusing, 20);
      const uint64_t sid = c.Session();
      uint32_t cmd = 10;
      ASSERT_EQ(c.SendInstance(sid, cmd, seq++), "") << tavd.Stderr();
      EXPECT_TRUE(WaitForInstances(refusing, 2)) << LiveInstances(refusing);
   }
   ExpectCleanStop(tavd);
}

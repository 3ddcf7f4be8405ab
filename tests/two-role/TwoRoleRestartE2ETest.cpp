// The two roles end to end across a target restart: the source's connection
// to the target outlives the target process, and the first replica after
// the target is back must not fail on it.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>

#include "platform/zulat/MethodFault.h"
#include "tests/two-role/TwoRoleRig.h"

using namespace TavTest;
using namespace std::chrono_literals;

namespace {

class TwoRoleRestartE2E : public ::testing::Test {
protected:
   void SetUp() override
   {
      try {
         _rig.Start();
      } catch (const std::exception& e) {
         FAIL() << e.what() << "\n" << _rig.Logs();
      }
   }
   void TearDown() override { EXPECT_EQ(_rig.Stop(), "") << _rig.Logs(); }

   // Asks the source for a replica; a group still finishing one refuses,
   // so the call is repeated for a while.
   bool CreateInstance()
   {
      auto soap = _rig.LoginSource();
      return TwoRoleRig::WaitUntil(
         [&] {
            try {
               Kernix::Ref<Zulat::MoRef> task;
               soap->Stub<Tav::Replica::TavManager>("TavManager")
                  ->CreateInstance(TwoRoleRig::kVmUuid, Kernix::Optional<std::string>(), task);
               return static_cast<bool>(task);
            } catch (const Zulat::MethodFault::Exception&) {
               return false;
            }
         },
         60s);
   }

   TwoRoleRig _rig;
};

TEST_F(TwoRoleRestartE2E, TheFirstReplicaAfterATargetRestartSucceedsAtOnce)
{
   ASSERT_TRUE(_rig.WaitForSync(1, 0)) << _rig.Logs(); // the full sync
   ASSERT_TRUE(_rig.WaitForSync(2, 0)) << _rig.Logs(); // the first, scheduled replica

   for (int signo : {SIGTERM, SIGKILL}) {
      SCOPED_TRACE(signo == SIGTERM ? "stopped" : "killed");
      const size_t done = _rig.SyncsEnded(0);
      if (signo == SIGTERM) {
         _rig.StopTarget();
      } else {
         _rig.KillTarget();
      }
      _rig.StartTarget();
      _rig.WriteExtents({0, 2}, 40 + signo);
      ASSERT_TRUE(CreateInstance()) << _rig.Logs();
      ASSERT_TRUE(_rig.WaitForSync(done + 1, 0)) << _rig.Logs();
      EXPECT_EQ(_rig.SyncsEnded(2), 0u) << "no sync failed on the connection the target left" << _rig.Logs();
   }
   const std::string log = _rig.SourceTavd().Stderr();
   size_t reconnects = 0;
   for (size_t at = log.find("ended its connection; connecting again"); at != std::string::npos;
        at = log.find("ended its connection; connecting again", at + 1)) {
      ++reconnects;
   }
   EXPECT_EQ(reconnects, 2u) << "the source connected again once after each restart" << log;
   auto replica = _rig.ReadReplica();
   EXPECT_TRUE(replica.equal) << _rig.Logs();
}

} // namespace

// The two roles end to end: a target tavd-bin whose group a management
// service creates over SOAP, and a source tavd-bin with the source side on,
// beside the host agent's simulator (a machine whose policy names that group
// and the target), the data-protection daemon's simulator (serving the
// machine's disk image as its snapshot) and the tunnel agent's (the secure
// path to the target). The machine's group activates at the first try and
// full-syncs by itself; a write to the image then reaches the target with
// the next replica. After each, the target's latest instance holds the
// image byte for byte, whatever the size of the extents the daemon reports
// its snapshots in. Paused, the policy starts no replica. The source's
// statistics providers serve on the pipes their installed configurations
// name.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "lib/public/stats/StatsServer.h"
#include "platform/zulat/MethodFault.h"
#include "tests/support/UnixSocketClient.h"
#include "tests/two-role/TwoRoleRig.h"

using namespace TavTest;
using namespace std::chrono_literals;

namespace {

class TwoRoleE2E : public ::testing::Test {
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

   TwoRoleRig _rig;
};

TEST_F(TwoRoleE2E, TheMachineActivatesFullSyncsAndItsWritesFollowToTheTarget)
{
   // Activation and the full sync need no step of the test.
   ASSERT_TRUE(_rig.WaitForSync(1, 0)) << _rig.Logs();
   // Started in order, the source activates its group at the first try.
   const std::string started = _rig.SourceTavd().Stderr();
   for (const char* failure : {"Failed to complete connection to remote site", "ActivateGroupLro got error",
                               "TavTransport is not enabled."}) {
      EXPECT_EQ(started.find(failure), std::string::npos) << failure << "\n" << started;
   }
   // The full sync fills the replica's base; instances come with replicas.
   auto afterFullSync = _rig.ReadReplica();
   EXPECT_TRUE(afterFullSync.equal) << "the replica holds the image after the full sync";

   // A write to the machine's disk: extents 1 and 3 change.
   _rig.WriteExtents({1, 3}, 38);

   // The schedule's next replica is minutes away: the replica is asked for.
   auto soap = _rig.LoginSource();
   Kernix::Ref<Zulat::MoRef> task;
   ASSERT_TRUE(TwoRoleRig::WaitUntil(
      [&] {
         try {
            soap->Stub<Tav::Replica::TavManager>("TavManager")
               ->CreateInstance(TwoRoleRig::kVmUuid, Kernix::Optional<std::string>(), task);
            return static_cast<bool>(task);
         } catch (const Zulat::MethodFault::Exception&) {
            return false; // a replica the scheduler started is still running
         }
      },
      60s))
      << _rig.Logs();
   ASSERT_TRUE(_rig.WaitForSync(2, 0)) << _rig.Logs();
   auto afterDelta = _rig.ReadReplica();
   EXPECT_GT(afterDelta.instances, afterFullSync.instances);
   EXPECT_TRUE(afterDelta.equal) << "the replica holds the image after the delta";

   // Paused, the policy starts no replica: the asked-for one is refused and
   // the daemon is asked for no sync.
   _rig.SetPaused(true);
   ASSERT_TRUE(TwoRoleRig::WaitUntil(
      [&] {
         Kernix::Ref<Tav::Replica::TavManager::ReplicationVmInfo> info;
         soap->Stub<Tav::Replica::TavManager>("TavManager")->QueryReplicationState(TwoRoleRig::kVmUuid, info);
         return info && info->state == Tav::Replica::TavManager::ReplicationVmInfo::STATE_PAUSED;
      },
      60s))
      << _rig.Logs();
   const std::string syncCall = "sync " + std::string(TwoRoleRig::kVmUuid) + " ";
   const size_t syncs = _rig.Wyd().CountCalls(syncCall);
   // Refused by the call or by its task.
   bool refused = false;
   try {
      soap->Stub<Tav::Replica::TavManager>("TavManager")
         ->CreateInstance(TwoRoleRig::kVmUuid, Kernix::Optional<std::string>(), task);
      Kernix::Ref<Tav::Replica::TaskInfo> info;
      refused = soap->WaitTask(task.get(), 60, info) && info->state != Tav::Replica::TaskInfo::State::success;
   } catch (const Zulat::MethodFault::Exception&) {
      refused = true;
   }
   EXPECT_TRUE(refused) << "a paused policy starts no replica" << _rig.Logs();
   EXPECT_EQ(_rig.Wyd().CountCalls(syncCall), syncs) << _rig.Logs();
}

// One request on a provider's pipe: a frame is a 2-byte little-endian length
// and the message. False when the provider does not answer.
bool AskProvider(const std::string& pipe, const Stats::Request& request, Stats::Response& response)
{
   const int fd = ConnectUnix(pipe);
   if (fd < 0) {
      return false;
   }
   const std::string body = request.SerializeAsString();
   std::string frame{static_cast<char>(body.size() & 0xff), static_cast<char>(body.size() >> 8)};
   frame += body;
   bool ok = ::write(fd, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size());
   std::string in;
   char buf[4096];
   auto wanted = [&] { return in.size() < 2 ? size_t{2} : 2 + size_t(uint8_t(in[0]) | uint8_t(in[1]) << 8); };
   while (ok && in.size() < wanted()) {
      const ssize_t n = ::read(fd, buf, sizeof(buf));
      ok = n > 0;
      if (ok) {
         in.append(buf, static_cast<size_t>(n));
      }
   }
   ::close(fd);
   return ok && response.ParseFromString(in.substr(2));
}

// The daemon may report its snapshots in extents of any size: smaller than
// the transfer's chunks, no whole number of them (with a last one cut at the
// disk's end), or larger than a checksum region and the whole disk (with the
// transport's IO memory large enough to read one).
TEST(TwoRoleExtentSizesE2E, AFullSyncInExtentsOfAnySizeLeavesTheReplicaEqualToTheImage)
{
   struct Case {
      uint64_t extentSize;
      const char* maxMemIo; // MiB; null keeps the default
   };
   for (const Case& c : {Case{4096, nullptr}, Case{196608, nullptr}, Case{64 << 20, "160"}}) {
      SCOPED_TRACE("extent size " + std::to_string(c.extentSize));
      TwoRoleRig rig(TwoRoleOptions{.seed = c.extentSize, .snapshotExtentSize = c.extentSize});
      if (c.maxMemIo != nullptr) {
         rig.SetSourceOption("maxMemIo", c.maxMemIo);
      }
      try {
         rig.Start();
      } catch (const std::exception& e) {
         ADD_FAILURE() << e.what() << "\n" << rig.Logs();
         EXPECT_EQ(rig.Stop(), "");
         continue;
      }
      EXPECT_TRUE(rig.WaitForSync(1, 0)) << rig.Logs();
      const TwoRoleRig::Replica replica = rig.ReadReplica();
      EXPECT_TRUE(replica.equal) << "first difference at " << replica.firstDifference << "\n" << rig.Logs();
      EXPECT_EQ(rig.Stop(), "") << rig.Logs();
   }
}

TEST_F(TwoRoleE2E, TheSourceStatisticsProvidersServeOnTheirInstalledPipes)
{
   ASSERT_TRUE(_rig.WaitForSync(1, 0)) << _rig.Logs();
   EXPECT_EQ(_rig.SourceTavd().Stderr().find("Failed to initialize"), std::string::npos) << _rig.Logs();

   // The policy engine answers its group count for every counter asked.
   Stats::Request groups;
   groups.add_entities()->add_countervalues()->set_statid(0);
   Stats::Response counted;
   ASSERT_TRUE(AskProvider(_rig.SourceHost().Path("/var/run/korvan/tav-pe-stats"), groups, counted)) << _rig.Logs();
   ASSERT_EQ(counted.entities_size(), 1);
   ASSERT_EQ(counted.entities(0).countervalues_size(), 1);
   EXPECT_EQ(counted.entities(0).countervalues(0).intvalue(), 1u);

   // The transport answers a query for every machine.
   Stats::Request machines;
   auto* entity = machines.add_entities();
   entity->add_attrvalues()->set_wldvalue(true);
   entity->add_countervalues()->set_statid(1);
   Stats::Response answered;
   EXPECT_TRUE(AskProvider(_rig.SourceHost().Path("/var/run/korvan/tav-transport-stats"), machines, answered))
      << _rig.Logs();
}

} // namespace

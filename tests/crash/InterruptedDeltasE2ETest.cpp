// Deltas cut short by SIGKILL pile up as partial instances, the oldest one
// holding the sealed instance right under the first disk's running point
// (its snapshot came before the kill); once there are more than the server
// keeps, the next REPLICA_START prunes them synchronously, down to that
// running point. The disk
// must then take the new delta at once and, after a restart, the next one
// without a full sync.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "shared/TavWireProtocolResult.h"
#include "tests/support/KelpdSim.h"
#include "tests/support/TavdProcess.h"
#include "tests/support/TempGroup.h"
#include "tests/support/TempHostLayout.h"
#include "tests/support/TestManagementService.h"
#include "tests/support/WireFrames.h"
#include "tests/support/WireSessionClient.h"

using namespace TavTest;
using namespace WireTest;

namespace {

constexpr const char* kGroup = "crash-partials-1";
const std::vector<std::string> kDisks = {"disk-a", "disk-b"};
constexpr uint64_t kDiskSize = 4 << 20;
constexpr uint32_t kBlock = 4096;
// One more than the server keeps before it prunes them at an instance start
// (maxPartialInstancesOnStart, 3).
constexpr int kInterrupted = 4;

std::vector<uint8_t> Block(uint32_t n) { return Pattern(kBlock, uint8_t(n * 13 + 5)); }

class InterruptedDeltas : public ::testing::Test {
protected:
   void SetUp() override
   {
      _host.SetConfig("tavd/datapathTunnelEnabled", "false");
      _host.SetConfig("log/level", "verbose");
      _group = std::make_unique<TempGroup>(
         _host, "ds1", kGroup, std::vector<TempGroup::Disk>{{kDisks[0], kDiskSize}, {kDisks[1], kDiskSize}});
      _group->KeepInstances(1000);
      _agent = std::make_unique<KelpdSim>(_host, KelpdSim::LocalHostInventory({"ds1"}));
   }
   std::unique_ptr<TavdProcess> Start()
   {
      _port = FreeLocalPort();
      auto tavd = std::make_unique<TavdProcess>(_host, std::vector<std::string>{"--mdvport", std::to_string(_port)},
                                                std::vector<std::string>{"TAVD_LOCAL_PORTS=" + _agent->LocalPorts()});
      EXPECT_TRUE(tavd->WaitForLog("Start-up complete.")) << tavd->Stderr();
      EXPECT_EQ(_mgmt.Serve(*tavd, *_group), "") << tavd->Stderr();
      return tavd;
   }
   // REPLICA_START of instance seq and writes of blocks [first, first + count)
   // to both disks; each answer's code, REPLICA_START's first.
   std::vector<uint32_t> Delta(WireSessionClient& c, uint64_t sid, uint32_t seq, uint32_t first, uint32_t count)
   {
      std::vector<uint32_t> codes;
      c.Send(Frame(TAV_WIRE_PROTOCOL_REPLICA_START, _cmd++, sid,
                   ReplicaStartBody("pit" + std::to_string(seq), seq, kDisks)));
      codes.push_back(c.Read().header.code);
      for (uint32_t b = first; b < first + count; ++b) {
         for (const std::string& d : kDisks) {
            c.Send(Frame(TAV_WIRE_PROTOCOL_REPLICA_UPDATE, _cmd++, sid, UpdateBody(d, uint64_t{b} * kBlock, Block(b))));
            const Response r = c.Read();
            codes.push_back(r.header.code);
            if (r.header.code != 0) {
               _lastRefusal = r.Message();
            }
         }
      }
      return codes;
   }
   uint32_t Snapshot(WireSessionClient& c, uint64_t sid, const std::string& disk)
   {
      c.Send(Frame(TAV_WIRE_PROTOCOL_REPLICA_SNAPSHOT, _cmd++, sid, SnapshotBody(disk)));
      return c.Read().header.code;
   }
   bool Snapshots(WireSessionClient& c, uint64_t sid)
   {
      return Snapshot(c, sid, kDisks[0]) == 0 && Snapshot(c, sid, kDisks[1]) == 0;
   }

   TempHostLayout _host;
   TestManagementService _mgmt{_host};
   std::unique_ptr<TempGroup> _group;
   std::unique_ptr<KelpdSim> _agent;
   int _port = 0;
   uint32_t _cmd = 10;
   std::string _lastRefusal;
};

TEST_F(InterruptedDeltas, AForcedPruneLeavesTheDiskReadyForTheNextDelta)
{
   uint32_t seq = 1;
   uint32_t block = 0;
   auto all = [](size_t writes) { return std::vector<uint32_t>(1 + writes * kDisks.size(), 0u); };
   {
      auto tavd = Start();
      WireSessionClient c(_port, kGroup, 60);
      const uint64_t sid = c.Session();
      ASSERT_EQ(Delta(c, sid, seq++, block, 8), all(8)) << tavd->Stderr();
      block += 8;
      ASSERT_TRUE(Snapshots(c, sid)) << tavd->Stderr();
   }
   // Each delta is acknowledged, write by write, and the server killed. The
   // first one also had the first disk's snapshot acknowledged: its sealed
   // instance lies right under that disk's running point.
   for (int k = 0; k < kInterrupted; ++k) {
      auto tavd = Start();
      WireSessionClient c(_port, kGroup, 60);
      const uint64_t sid = c.Session();
      ASSERT_EQ(Delta(c, sid, seq++, block, 4), all(4)) << "delta " << k << tavd->Stderr();
      block += 4;
      if (k == 0) {
         ASSERT_EQ(Snapshot(c, sid, kDisks[0]), 0u) << tavd->Stderr();
      }
      tavd->Signal(SIGKILL);
      ASSERT_TRUE(tavd->Wait().has_value());
   }
   std::string log;
   {
      auto tavd = Start();
      WireSessionClient c(_port, kGroup, 60);
      const uint64_t sid = c.Session();
      const std::vector<uint32_t> codes = Delta(c, sid, seq++, block, 4);
      log = tavd->Stderr();
      ASSERT_NE(log.find("Forcing prune"), std::string::npos) << "the partial instances were not pruned:\n" << log;
      EXPECT_NE(log.find("Removing most recent consistent disk instance"), std::string::npos)
         << "no prune went down to the running point:\n"
         << log;
      EXPECT_EQ(codes, all(4)) << _lastRefusal << "\n" << log;
      block += 4;
      EXPECT_TRUE(Snapshots(c, sid)) << tavd->Stderr();
      tavd->Signal(SIGTERM);
      ASSERT_TRUE(tavd->Wait().has_value());
   }
   {
      auto tavd = Start();
      WireSessionClient c(_port, kGroup, 60);
      const uint64_t sid = c.Session();
      const std::vector<uint32_t> codes = Delta(c, sid, seq++, block, 2);
      ASSERT_EQ(codes.size(), 5u);
      for (size_t i = 1; i < codes.size(); ++i) {
         EXPECT_NE(codes[i], static_cast<uint32_t>(TavWireProtocolResult::DiskNeedsFullSync))
            << "a disk asked for a full sync after the restart\n"
            << tavd->Stderr();
      }
      EXPECT_EQ(codes, all(2)) << _lastRefusal << "\n" << tavd->Stderr();
      block += 2;
      EXPECT_TRUE(Snapshots(c, sid)) << tavd->Stderr();
      tavd->Signal(SIGTERM);
      ASSERT_TRUE(tavd->Wait().has_value());
   }
   // Every acknowledged write reads back from the running points.
   for (const std::string& d : kDisks) {
      for (uint32_t b = 0; b < block; ++b) {
         ASSERT_EQ(_group->ReadDisk(d, uint64_t{b} * kBlock, kBlock), Block(b)) << d << " block " << b;
      }
   }
}

} // namespace

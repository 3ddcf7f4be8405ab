// Promotion of a test image through tavd-bin, over SOAP, on a datastore of
// the distributed storage's newer architecture (as the host agent reports
// it): the promoted instance's disk holds the instance with what the test
// run wrote and unmapped, also while the test run kept writing during the
// copy; cancelPromote then undoes it, and a promotion cancelled during its
// copy, or one whose other disk cannot be promoted, leaves nothing behind.
// Replication goes on after each.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "platform/parvlib/ParvLib.h"
#include "platform/zulat/Format.h"
#include "tests/support/GroupImageClient.h"
#include "tests/support/KelpdSim.h"
#include "tests/support/ParvLibSync.h"
#include "tests/support/TavdProcess.h"
#include "tests/support/TempGroup.h"
#include "tests/support/TestManagementService.h"
#include "tests/support/WireSessionClient.h"

using namespace TavTest;
using namespace WireTest;

namespace {

using State = Tav::Replica::TaskInfo::State;

const char* kGroup = "e2e-promote-1";
const char* kDs = "qarn:xra1";
// A second datastore, for test images whose datastore goes away.
const char* kDs2 = "qarn:xra2";
// Past one region of the mirror driver's copy, so that a cancel is seen
// while it runs.
constexpr uint64_t kDiskSize = 3ull << 30;
constexpr uint64_t kMiB = 1 << 20;
constexpr uint32_t kBlock = 4096;

std::string DatastoreEntry(const std::string& id, const std::string& ds, const std::string& summaryTail = "")
{
   return R"({"id":")" + id + R"(","summary":{"name":")" + ds + R"(","url":"/kvol/volumes/)" + ds +
          R"(","accessible":true,"type":"qarn")" + summaryTail +
          R"(},"capability":{"directoryHierarchySupported":true}})";
}

// The local host reaches kDs (its summary ending with summaryTail), kDs2 and
// the plain datastores others.
std::string Inventory(const std::string& summaryTail = "", const std::vector<std::string>& others = {})
{
   std::string json =
      std::string(R"({"host":{"runtime.inMaintenanceMode":false,)"
                  R"("config.virtualNicManagerInfo.netConfig":{"NetConfig":[{"nicType":"tavReplication",)"
                  R"("selectedVnic":["vmk1"],"candidateVnic":[{"key":"vmk1","device":"vmk1",)"
                  R"("ipAddress":"127.0.0.1"}]}]}},"datastores":[)") +
      DatastoreEntry("datastore-1", kDs, summaryTail) + "," + DatastoreEntry("datastore-2", kDs2);
   for (size_t i = 0; i < others.size(); ++i)
      json += R"(,{"id":"datastore-)" + std::to_string(i + 3) + R"(","summary":{"name":")" + others[i] +
              R"(","url":"/kvol/volumes/)" + others[i] + R"(","accessible":true}})";
   return json + "]}";
}

std::string Info(const Kernix::Ref<Tav::Replica::TaskInfo>& info)
{
   return info ? Zulat::FormatObject(info->error.get(), 0) : std::string("no task");
}

// A test-run machine's writes: a handle of its own on the image disk, kept
// open. Failures end the writes without failing the test (the promotion
// removes the image at its end).
class TestRunDisk {
public:
   explicit TestRunDisk(const std::string& path)
   {
      if (ParvLib_Open(path.c_str(), 0, &_h) != PARVLIB_SUCCESS)
         _h = nullptr;
      if (posix_memalign(&_buf, 4096, kMiB) != 0)
         std::abort();
   }
   ~TestRunDisk()
   {
      if (_h)
         ParvLib_Close(_h);
      std::free(_buf);
   }
   bool Write(uint64_t offset, uint32_t length, uint8_t fill)
   {
      if (!_h)
         return false;
      std::memset(_buf, fill, length);
      return ParvLibSyncIo(true, _h, offset / PARVLIB_SECTOR_SIZE, length / PARVLIB_SECTOR_SIZE, _buf) ==
             PARVLIB_SUCCESS;
   }
   bool Unmap(uint64_t offset, uint32_t length)
   {
      if (!_h)
         return false;
      return ParvLibWait([&](ParvLibCompletionFn cb, void* ctx) {
                return ParvLib_Unmap(_h, offset / PARVLIB_SECTOR_SIZE, length / PARVLIB_SECTOR_SIZE, 0, 0, cb, ctx);
             }) == PARVLIB_SUCCESS;
   }

private:
   ParvLibHandle _h = nullptr;
   void* _buf = nullptr;
};

// The first column of the query's first row in the database file ("" when
// there is none).
std::string Scalar(const std::string& file, const std::string& query)
{
   sqlite3* db = nullptr;
   std::string out;
   sqlite3_stmt* st = nullptr;
   if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
       sqlite3_prepare_v2(db, query.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(st, 0);
      out = text != nullptr ? reinterpret_cast<const char*>(text) : "";
   }
   sqlite3_finalize(st);
   sqlite3_close(db);
   return out;
}

// Scalar of a query that always yields a row, on a database the server may
// hold locked for a moment: asked again until it answers.
std::string ScalarWhileServed(const std::string& file, const std::string& query)
{
   std::string out = Scalar(file, query);
   for (int i = 0; i < 200 && out.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      out = Scalar(file, query);
   }
   return out;
}

// The writes of a promotion that the tests' triggers refuse.
const char* const kMark = "BEFORE UPDATE OF isReapable ON GroupImage WHEN NEW.isReapable = 1";
const char* const kRowRemoval = "BEFORE DELETE ON GroupImage";
const char* const kPromotedMark = "BEFORE UPDATE OF isPromoted ON GroupInstance WHEN NEW.isPromoted = 1";

bool AllBytes(const std::vector<uint8_t>& v, uint8_t b)
{
   for (uint8_t x : v)
      if (x != b)
         return false;
   return !v.empty();
}

class PromotionE2E : public ::testing::Test {
protected:
   void SetUp() override
   {
      ParvLib_Init();
      std::vector<TempGroup::Disk> disks;
      for (const std::string& d : DiskIds())
         disks.push_back({d, kDiskSize});
      _group = std::make_unique<TempGroup>(_host, kDs, kGroup, disks);
      // A promotion needs a retention of one tier without granularity.
      _group->KeepInstances(5);
      _host.SetConfig("tavd/datapathTunnelEnabled", "false");
      _host.SetConfig("log/level", "verbose");
      std::filesystem::create_directories(_host.Path(std::string("/kvol/volumes/") + kDs2));
      _sim = std::make_unique<KelpdSim>(_host, HostInventory());
   }
   virtual std::vector<std::string> DiskIds() const { return {"disk-a"}; }
   virtual std::string HostInventory() const { return Inventory(); }
   // The first start loads the group through the API; a restart loads it
   // by itself (its host owns it), and the test waits for that.
   std::unique_ptr<TavdProcess> Start(bool restart = false)
   {
      _port = FreeLocalPort();
      auto tavd = std::make_unique<TavdProcess>(_host, std::vector<std::string>{"--mdvport", std::to_string(_port)},
                                                std::vector<std::string>{"TAVD_LOCAL_PORTS=" + _sim->LocalPorts()});
      EXPECT_TRUE(tavd->WaitForLog("Start-up complete.")) << tavd->Stderr();
      if (restart) {
         EXPECT_EQ(_mgmt.Serve(*tavd, *_group), "") << tavd->Stderr();
         EXPECT_TRUE(_mgmt.Login()) << tavd->Stderr();
      } else {
         EXPECT_EQ(_mgmt.LoadGroup(*tavd, kGroup, kDs), "") << tavd->Stderr();
      }
      return tavd;
   }
   // Complete instances, each one writing its blocks on every disk, on one
   // session. pruning: the retention may prune while they arrive; the
   // group object showing the last one as its newest is waited for instead
   // of the rows.
   void Send(TavdProcess& tavd, const std::vector<std::pair<std::string, std::vector<uint64_t>>>& instances,
             bool pruning = false)
   {
      const size_t before = _group->Instances().size();
      {
         WireSessionClient c(_port, kGroup, 30);
         const uint64_t sid = c.Session();
         for (const auto& [label, offsets] : instances) {
            const uint32_t seq = ++_seq;
            std::vector<InstanceBlock> blocks;
            for (const std::string& d : DiskIds())
               for (uint64_t o : offsets)
                  blocks.push_back({d, o, Pattern(kBlock, uint8_t(seq))});
            ASSERT_NO_FATAL_FAILURE(SendInstanceWithConfig(c, sid, _cmd, label, seq, DiskIds(), blocks));
         }
      }
      if (pruning) {
         WaitForNewest(instances.back().first);
         return;
      }
      for (int i = 0; i < 400 && _group->Instances().size() < before + instances.size(); ++i)
         std::this_thread::sleep_for(std::chrono::milliseconds(25));
      ASSERT_EQ(_group->Instances().size(), before + instances.size()) << tavd.Stderr();
   }
   // A restart with the fault point point (when given) hit each time.
   std::unique_ptr<TavdProcess> StartWith(const char* point)
   {
      _port = FreeLocalPort();
      std::vector<std::string> args{"--mdvport", std::to_string(_port)};
      if (point) {
         args.push_back("--stressopt");
         args.push_back(std::string(point) + "=1");
      }
      auto tavd =
         std::make_unique<TavdProcess>(_host, args, std::vector<std::string>{"TAVD_LOCAL_PORTS=" + _sim->LocalPorts()});
      EXPECT_TRUE(tavd->WaitForLog("Start-up complete.")) << tavd->Stderr();
      EXPECT_EQ(_mgmt.Serve(*tavd, *_group), "") << tavd->Stderr();
      EXPECT_TRUE(_mgmt.Login()) << tavd->Stderr();
      return tavd;
   }
   DbGroupInstance InstanceRow(const std::string& label)
   {
      for (const DbGroupInstance& i : _group->Instances())
         if (i.instanceLabel == label)
            return i;
      ADD_FAILURE() << "no instance " << label;
      return {};
   }
   // The promoted disks on the datastore.
   std::vector<std::string> PromotedDisks()
   {
      std::vector<std::string> out;
      for (const auto& e :
           std::filesystem::recursive_directory_iterator(_host.Path(std::string("/kvol/volumes/") + kDs)))
         if (e.path().filename().string().ends_with("-promoted.zimg"))
            out.push_back(e.path().string());
      return out;
   }
   bool AnyPromotedName()
   {
      for (const std::string& disk : DiskIds())
         for (const DbDiskInstance& d : _group->DiskInstances(disk))
            if (d.promotedName)
               return true;
      return false;
   }
   // Waits until the group object shows label as its newest instance.
   void WaitForNewest(const std::string& label)
   {
      for (int i = 0; i < 200; ++i) {
         SoapTestClient::Answer a = _images.Call("latestInstance");
         auto* newest = dynamic_cast<Tav::Replica::GroupInstanceData*>(a.result.get());
         if (newest && newest->key == label)
            return;
         std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      ADD_FAILURE() << "the group never showed " << label << " as its newest instance";
   }
   // A test bubble of the instance in folder dir; its disk's path.
   std::string TestBubble(TavdProcess& tavd, const std::string& label, const std::string& dir,
                          const std::string& ds = kDs)
   {
      // The group object learns of an instance shortly after its row is
      // written.
      Kernix::Ref<Tav::Replica::TaskInfo> info;
      for (int i = 0; i < 100; ++i) {
         info = _images.CreateTestBubble(label, ds, dir);
         if (!info || info->state == State::success ||
             Info(info).find("There is no instance with this key") == std::string::npos)
            break;
         std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      EXPECT_TRUE(info && info->state == State::success) << Info(info) << tavd.Stderr();
      auto image = _images.ActiveInfo();
      EXPECT_TRUE(image);
      return image ? _images.ImageDiskPath(*image) : std::string();
   }
   void Stop(std::unique_ptr<TavdProcess> tavd)
   {
      tavd->Signal(SIGTERM);
      auto status = tavd->Wait();
      ASSERT_TRUE(status.has_value());
      EXPECT_EQ(status->code, 0) << tavd->Stderr();
   }
   // The instances arrive, the first one's test run writes pattern 9, and
   // a promotion of it fails at the mark of the instance as promoted, which
   // is refused while refusedWhile holds; tavd is the server left running.
   void PromoteWithItsMarkRefused(const std::vector<std::pair<std::string, std::vector<uint64_t>>>& instances,
                                  const std::string& refusedWhile, std::unique_ptr<TavdProcess>& tavd)
   {
      tavd = Start();
      ASSERT_NO_FATAL_FAILURE(Send(*tavd, instances));
      const std::string tb = TestBubble(*tavd, instances.front().first, "tb1");
      ASSERT_FALSE(tb.empty());
      WriteDiskFile(tb, kBlock, Pattern(kBlock, 9));
      ASSERT_NO_FATAL_FAILURE(Stop(std::move(tavd)));
      ASSERT_EQ(_group->Exec(std::string("CREATE TRIGGER inject ") + kPromotedMark + " AND " + refusedWhile +
                             " BEGIN SELECT RAISE(ABORT, 'injected'); END;"),
                "");
      tavd = Start(true);
      auto info = _images.WaitTask(_images.Promote());
      ASSERT_TRUE(info);
      ASSERT_EQ(info->state, State::error) << tavd->Stderr();
   }

   TempHostLayout _host;
   std::unique_ptr<TempGroup> _group;
   std::unique_ptr<KelpdSim> _sim;
   TestManagementService _mgmt{_host};
   GroupImageClient _images{_mgmt.Client(), _host, kGroup};
   int _port = 0;
   uint32_t _seq = 0, _cmd = 10;
};

// The promoted instance reads the test run's writes and unmaps over its
// own data; replication goes on; cancelPromote deletes the promoted disk and
// demotes the instance; a failover image of the newest instance then reads
// it and reverts cleanly.
TEST_F(PromotionE2E, APromotedInstanceHoldsTheTestRunAndCancelPromoteUndoesIt)
{
   auto tavd = Start();
   ASSERT_NO_FATAL_FAILURE(Send(*tavd, {{"pit1", {0, 16 * kBlock}}, {"pit2", {0}}}));
   const std::string tb = TestBubble(*tavd, "pit1", "tb");
   ASSERT_FALSE(tb.empty());
   ASSERT_EQ(ReadDiskFile(tb, 0, kBlock), Pattern(kBlock, 1));
   WriteDiskFile(tb, kBlock, Pattern(kBlock, 9));
   UnmapDiskFile(tb, 16 * kBlock, kBlock);

   auto promoted = _images.WaitTask(_images.Promote());
   ASSERT_TRUE(promoted);
   ASSERT_EQ(promoted->state, State::success) << Info(promoted) << tavd->Stderr();
   EXPECT_FALSE(_images.ActiveInfo()); // the test image is reverted
   for (int i = 0; i < 100 && std::filesystem::exists(tb); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
   EXPECT_FALSE(std::filesystem::exists(tb));
   const DbGroupInstance pit1 = InstanceRow("pit1");
   EXPECT_TRUE(pit1.isPromoted);
   EXPECT_TRUE(pit1.isPinned);
   const std::vector<std::string> disks = PromotedDisks();
   ASSERT_EQ(disks.size(), 1u);
   EXPECT_EQ(ReadDiskFile(disks[0], 0, kBlock), Pattern(kBlock, 1));
   EXPECT_EQ(ReadDiskFile(disks[0], kBlock, kBlock), Pattern(kBlock, 9));
   EXPECT_TRUE(AllBytes(ReadDiskFile(disks[0], 16 * kBlock, kBlock), 0)); // unmapped by the test run
   // The replica is untouched and takes the next instance.
   EXPECT_EQ(_group->ReadDisk("disk-a", 16 * kBlock, kBlock), Pattern(kBlock, 1));
   ASSERT_NO_FATAL_FAILURE(Send(*tavd, {{"pit3", {0}}}));
   EXPECT_EQ(_group->ReadDisk("disk-a", 0, kBlock), Pattern(kBlock, 3));

   auto cancelled = _images.CancelPromote();
   ASSERT_TRUE(cancelled);
   ASSERT_EQ(cancelled->state, State::success) << Info(cancelled) << tavd->Stderr();
   EXPECT_TRUE(PromotedDisks().empty());
   EXPECT_FALSE(AnyPromotedName());
   EXPECT_FALSE(InstanceRow("pit1").isPromoted);

   std::filesystem::create_directories(_host.Path(std::string("/kvol/volumes/") + kDs + "/fo"));
   // The newest instance, once the group object has learnt of it.
   WaitForNewest("pit3");
   auto failover = _images.CreateFailover(kDs, "fo");
   ASSERT_TRUE(failover);
   ASSERT_EQ(failover->state, State::success) << Info(failover) << tavd->Stderr();
   auto image = _images.ActiveInfo();
   ASSERT_TRUE(image);
   EXPECT_EQ(image->instanceId, "pit3");
   EXPECT_EQ(ReadDiskFile(_images.ImageDiskPath(*image), 0, kBlock), Pattern(kBlock, 3));
   auto reverted = _images.Revert();
   ASSERT_TRUE(reverted);
   ASSERT_EQ(reverted->state, State::success) << Info(reverted) << tavd->Stderr();
   EXPECT_FALSE(_images.ActiveInfo());
   EXPECT_EQ(_group->ReadDisk("disk-a", 0, kBlock), Pattern(kBlock, 3));
   ASSERT_NO_FATAL_FAILURE(Stop(std::move(tavd)));
}

// A second promoteImage while one runs returns its task. Cancelling the
// task while its copy runs stops the copy and undoes the promotion:
// no promoted disk or name, the instance not promoted, the test image still
// there; replication resumes.
TEST_F(PromotionE2E, APromotionCancelledDuringItsCopyLeavesNothingAndReplicationGoesOn)
{
   auto tavd = Start();
   ASSERT_NO_FATAL_FAILURE(Send(*tavd, {{"pit1", {0}}}));
   const std::string tb = TestBubble(*tavd, "pit1", "tb");
   ASSERT_FALSE(tb.empty());
   {
      // Enough for the copy to outlast the cancel.
      TestRunDisk run(tb);
      for (uint64_t m = 1; m <= 64; ++m)
         ASSERT_TRUE(run.Write(m * kMiB, kMiB, 0x5a));
   }
   SoapTestClient::Answer task = _images.Promote();
   // A second call while it runs starts nothing: the same task.
   SoapTestClient::Answer again = _images.Promote();
   auto* first = dynamic_cast<Zulat::MoRef*>(task.result.get());
   auto* second = dynamic_cast<Zulat::MoRef*>(again.result.get());
   ASSERT_TRUE(first && second) << task.fault << again.fault;
   EXPECT_EQ(first->GetId(), second->GetId());
   ASSERT_TRUE(tavd->WaitForLog("Copying data for disk")) << tavd->Stderr();
   EXPECT_EQ(_images.CancelTask(task), "");
   auto info = _images.WaitTask(task);
   ASSERT_TRUE(info);
   ASSERT_EQ(info->state, State::error) << tavd->Stderr();
   // The copy saw the cancel and stopped.
   EXPECT_NE(tavd->Stderr().find("User request to cancel combine"), std::string::npos) << tavd->Stderr();
   EXPECT_TRUE(PromotedDisks().empty());
   EXPECT_FALSE(AnyPromotedName());
   EXPECT_FALSE(InstanceRow("pit1").isPromoted);
   ASSERT_TRUE(_images.ActiveInfo());
   EXPECT_EQ(ReadDiskFile(tb, kMiB, kBlock), std::vector<uint8_t>(kBlock, 0x5a));

   ASSERT_NO_FATAL_FAILURE(Send(*tavd, {{"pit2", {0}}}));
   EXPECT_EQ(_group->ReadDisk("disk-a", 0, kBlock), Pattern(kBlock, 2));
   auto reverted = _images.Revert();
   ASSERT_TRUE(reverted);
   EXPECT_EQ(reverted->state, State::success) << Info(reverted) << tavd->Stderr();
   ASSERT_NO_FATAL_FAILURE(Stop(std::move(tavd)));
}

// The test run keeps writing and unmapping while its disk is copied, also
// blocks the copy has passed: every change that completed during the copy
// is on the promoted disk.
TEST_F(PromotionE2E, APromotionWhileTheTestRunWritesEndsWithItsWrites)
{
   auto tavd = Start();
   // The instance holds data under the first rewritten block.
   ASSERT_NO_FATAL_FAILURE(Send(*tavd, {{"pit1", {0, kMiB}}}));
   const std::string tb = TestBubble(*tavd, "pit1", "tb");
   ASSERT_FALSE(tb.empty());
   // The blocks the run rewrites during the copy come first on the disk, so
   // the copy passes them early; the bulk behind them keeps the copy going.
   constexpr uint32_t kRewritten = 256;
   {
      TestRunDisk run(tb);
      ASSERT_TRUE(run.Write(kMiB, kMiB, 0x10));
      for (uint64_t m = 2; m <= 65; ++m)
         ASSERT_TRUE(run.Write(m * kMiB, kMiB, 0x5a));
   }
   // Every 32nd block is unmapped instead (it then shows zeros, not the
   // instance's data).
   auto blockOf = [](uint32_t i) { return kMiB + uint64_t{(i * 97) % kRewritten} * kBlock; };
   auto unmapped = [&](uint32_t i) { return (blockOf(i) - kMiB) / kBlock % 32 == 0; };
   auto fillOf = [&](uint32_t i) { return unmapped(i) ? uint8_t(0) : uint8_t(0x20 + i % 200); };
   std::atomic<uint32_t> written{0};
   std::atomic<bool> copyRunning{false};
   std::thread writer([&] {
      if (!tavd->WaitForLog("Copying data for disk", std::chrono::seconds(30)))
         return;
      // Once the copy has passed the blocks (the promoted disk shows the
      // last of them), the run rewrites them.
      const std::vector<std::string> disks = PromotedDisks();
      if (disks.size() != 1)
         return;
      const uint64_t last = kMiB + uint64_t{kRewritten - 1} * kBlock;
      for (int i = 0; i < 2000 && !AllBytes(ReadDiskFile(disks[0], last, kBlock), 0x10); ++i)
         std::this_thread::sleep_for(std::chrono::milliseconds(1));
      TestRunDisk run(tb);
      for (uint32_t i = 0; i < kRewritten; ++i) {
         if (!(unmapped(i) ? run.Unmap(blockOf(i), kBlock) : run.Write(blockOf(i), kBlock, fillOf(i))))
            break;
         ++written;
      }
      copyRunning = tavd->Stderr().find("qmirror driver done for") == std::string::npos;
   });
   auto info = _images.WaitTask(_images.Promote());
   writer.join();
   ASSERT_TRUE(info);
   ASSERT_EQ(info->state, State::success) << Info(info) << tavd->Stderr();
   ASSERT_EQ(written.load(), kRewritten);
   ASSERT_TRUE(copyRunning) << "the copy ended before the test run's writes did: it needs more data to copy";
   const std::vector<std::string> disks = PromotedDisks();
   ASSERT_EQ(disks.size(), 1u);
   const std::vector<uint8_t> rewritten = ReadDiskFile(disks[0], kMiB, kRewritten * kBlock);
   ASSERT_EQ(rewritten.size(), size_t{kRewritten} * kBlock);
   uint32_t wrong = 0;
   for (uint32_t i = 0; i < kRewritten; ++i) {
      const uint64_t at = blockOf(i) - kMiB;
      if (!AllBytes({rewritten.begin() + at, rewritten.begin() + at + kBlock}, fillOf(i)))
         ++wrong;
   }
   EXPECT_EQ(wrong, 0u) << "blocks written or unmapped during the copy missing from the promoted disk";
   EXPECT_EQ(ReadDiskFile(disks[0], 0, kBlock), Pattern(kBlock, 1));
   EXPECT_EQ(ReadDiskFile(disks[0], 65 * kMiB, kBlock), std::vector<uint8_t>(kBlock, 0x5a));
   ASSERT_NO_FATAL_FAILURE(Send(*tavd, {{"pit2", {0}}}));
   ASSERT_NO_FATAL_FAILURE(Stop(std::move(tavd)));
}

// A promotion of another instance first cancels the earlier one: the
// earlier instance is demoted and unpinned and its promoted disk deleted,
// and the new promoted disk holds the new test run's writes.
TEST_F(PromotionE2E, APromotionOfAnotherInstanceCancelsTheEarlierOne)
{
   auto tavd = Start();
   ASSERT_NO_FATAL_FAILURE(Send(*tavd, {{"pit1", {0}}, {"pit2", {0}}}));
   std::string tb = TestBubble(*tavd, "pit1", "tb1");
   ASSERT_FALSE(tb.empty());
   WriteDiskFile(tb, kBlock, Pattern(kBlock, 9));
   auto first = _images.WaitTask(_images.Promote());
   ASSERT_TRUE(first);
   ASSERT_EQ(first->state, State::success) << Info(first) << tavd->Stderr();
   const std::vector<std::string> earlier = PromotedDisks();
   ASSERT_EQ(earlier.size(), 1u);

   tb = TestBubble(*tavd, "pit2", "tb2");
   ASSERT_FALSE(tb.empty());
   WriteDiskFile(tb, kBlock, Pattern(kBlock, 8));
   auto second = _images.WaitTask(_images.Promote());
   ASSERT_TRUE(second);
   ASSERT_EQ(second->state, State::success) << Info(second) << tavd->Stderr();
   const DbGroupInstance pit1 = InstanceRow("pit1");
   EXPECT_FALSE(pit1.isPromoted);
   EXPECT_FALSE(pit1.isPinned);
   const DbGroupInstance pit2 = InstanceRow("pit2");
   EXPECT_TRUE(pit2.isPromoted);
   EXPECT_TRUE(pit2.isPinned);
   EXPECT_FALSE(std::filesystem::exists(earlier[0]));
   for (const DbDiskInstance& d : _group->DiskInstances("disk-a"))
      EXPECT_EQ(d.promotedName.has_value(), d.groupInstanceKey == pit2.groupInstanceKey) << d.basename;
   const std::vector<std::string> disks = PromotedDisks();
   ASSERT_EQ(disks.size(), 1u);
   EXPECT_EQ(ReadDiskFile(disks[0], 0, kBlock), Pattern(kBlock, 2));
   EXPECT_EQ(ReadDiskFile(disks[0], kBlock, kBlock), Pattern(kBlock, 8));
   ASSERT_NO_FATAL_FAILURE(Stop(std::move(tavd)));
}

// Two faults in a promotion once its disks are promoted: writes the group
// database refuses (each refusal lasts until instance pit3 arrives), or a
// refused write and then a kill inside the revert of the test image. Each
// row says which copy of the test run's writes is left: the test image (the
// promotion is undone) or the promoted disk (the instance is, or will be,
// marked promoted). Whatever happens, that copy is there and named by a
// row, the other may be gone, and the refresh after the refusals end and
// the next load leave the same copy.
enum class Copy { kTestImage, kPromotedDisk };

// Each refusal of the table lasts while pit3 has not arrived.


struct TwoFaults {
   const char* name;
   std::vector<const char*> refused;
   const char* killAt;   // a crash point inside the revert, or none
   Copy left;            // which copy holds the writes at the end
   bool succeeds;        // the task's outcome (when the server lives)
   const char* reported; // in the task's error when it fails
};

const char* const kStillInTheImage = "are still in the test image of instance pit1";
const char* const kKeptPromoted = "are kept in the promoted disks of instance pit1";

const TwoFaults kTwoFaults[] = {
   // One refusal each, as the table's base lines.
   {"Mark", {kMark}, nullptr, Copy::kTestImage, false, kStillInTheImage},
   {"RowRemoval", {kRowRemoval}, nullptr, Copy::kPromotedDisk, true, ""},
   {"PromotedMark", {kPromotedMark}, nullptr, Copy::kPromotedDisk, false, kKeptPromoted},
   // Two refused writes.
   {"MarkAndRowRemoval", {kMark, kRowRemoval}, nullptr, Copy::kTestImage, false, kStillInTheImage},
   {"MarkAndPromotedMark", {kMark, kPromotedMark}, nullptr, Copy::kTestImage, false, kStillInTheImage},
   {"RowRemovalAndPromotedMark", {kRowRemoval, kPromotedMark}, nullptr, Copy::kPromotedDisk, false, kKeptPromoted},
   // A database that refuses every write from the revert on.
   {"MarkRowRemovalAndPromotedMark",
    {kMark, kRowRemoval, kPromotedMark},
    nullptr,
    Copy::kTestImage,
    false,
    kStillInTheImage},
   // A refused write, then a kill inside the revert (its disks' removals
   // queued, its row still there): a refused mark stops the revert before
   // it, so the server lives.
   {"MarkThenKillInTheRevert", {kMark}, "crash.duringTestImageDelete", Copy::kTestImage, false, kStillInTheImage},
   {"RowRemovalThenKillInTheRevert", {kRowRemoval}, "crash.duringTestImageDelete", Copy::kPromotedDisk, true, ""},
   {"PromotedMarkThenKillInTheRevert", {kPromotedMark}, "crash.duringTestImageDelete", Copy::kPromotedDisk, true, ""},
};

void PrintTo(const TwoFaults& c, std::ostream* os) { *os << c.name; }

class PromotionFailureE2E : public PromotionE2E, public ::testing::WithParamInterface<TwoFaults> {
protected:
   // The copy the row expects holds the instance with the test run's block
   // and is named by a row; no promoted disk is left that no row names.
   void ExpectLeft(Copy left, const std::string& tb, const std::string& when)
   {
      SCOPED_TRACE(when);
      const std::vector<std::string> disks = PromotedDisks();
      bool named = false;
      for (const DbDiskInstance& d : _group->DiskInstances("disk-a"))
         for (const std::string& disk : disks)
            named = named || (d.promotedName && disk.ends_with("/" + *d.promotedName));
      EXPECT_EQ(named, !disks.empty()) << "a promoted disk no row names";
      if (left == Copy::kTestImage) {
         EXPECT_TRUE(_images.ActiveInfo());
         EXPECT_EQ(ScalarWhileServed(_group->GroupDbPath(), "SELECT isReapable FROM GroupImage"), "0");
         EXPECT_EQ(ReadDiskFile(tb, 0, kBlock), Pattern(kBlock, 1));
         EXPECT_EQ(ReadDiskFile(tb, kBlock, kBlock), Pattern(kBlock, 9));
         return;
      }
      ASSERT_EQ(disks.size(), 1u);
      ASSERT_TRUE(named);
      EXPECT_EQ(ReadDiskFile(disks[0], 0, kBlock), Pattern(kBlock, 1));
      EXPECT_EQ(ReadDiskFile(disks[0], kBlock, kBlock), Pattern(kBlock, 9));
   }
   // The end state once nothing is refused: the one copy left, settled.
   void ExpectSettled(Copy left, const std::string& tb, const std::string& when)
   {
      SCOPED_TRACE(when);
      ASSERT_NO_FATAL_FAILURE(ExpectLeft(left, tb, when));
      const DbGroupInstance pit1 = InstanceRow("pit1");
      EXPECT_EQ(pit1.isPromoted, left == Copy::kPromotedDisk);
      EXPECT_EQ(pit1.isPinned, left == Copy::kPromotedDisk);
      if (left == Copy::kTestImage) {
         EXPECT_FALSE(AnyPromotedName());
         EXPECT_TRUE(PromotedDisks().empty());
      } else {
         EXPECT_FALSE(_images.ActiveInfo());
      }
   }
};

TEST_P(PromotionFailureE2E, OneCopyOfTheTestRunsWritesIsLeftAndNamed)
{
   const TwoFaults& c = GetParam();
   auto tavd = Start();
   ASSERT_NO_FATAL_FAILURE(Send(*tavd, {{"pit1", {0}}}));
   const std::string tb = TestBubble(*tavd, "pit1", "tb");
   ASSERT_FALSE(tb.empty());
   WriteDiskFile(tb, kBlock, Pattern(kBlock, 9));
   ASSERT_NO_FATAL_FAILURE(Stop(std::move(tavd)));
   for (size_t i = 0; i < c.refused.size(); ++i) {
      std::string trigger = c.refused[i];
      trigger += trigger.find(" WHEN ") == std::string::npos ? " WHEN " : " AND ";
      ASSERT_EQ(_group->Exec("CREATE TRIGGER inject" + std::to_string(i) + " " + trigger +
                             "NOT EXISTS (SELECT 1 FROM GroupInstance WHERE instanceLabel = 'pit3') BEGIN SELECT "
                             "RAISE(ABORT, 'injected'); END;"),
                "");
   }

   tavd = StartWith(c.killAt);
   SoapTestClient::Answer task = _images.Promote();
   bool killed = false;
   if (c.killAt) {
      // A refused mark ends the revert before the point: the task ends
      // while the server lives.
      const bool reached = c.refused.front() != kMark;
      killed = tavd->Wait(std::chrono::seconds(reached ? 120 : 15)).has_value();
      EXPECT_EQ(killed, reached) << tavd->Stderr();
   }
   if (killed) {
      tavd = Start(true);
   } else {
      auto info = _images.WaitTask(task);
      ASSERT_TRUE(info);
      if (c.succeeds) {
         EXPECT_EQ(info->state, State::success) << Info(info) << tavd->Stderr();
      } else {
         EXPECT_EQ(info->state, State::error) << tavd->Stderr();
         EXPECT_NE(Info(info).find(c.reported), std::string::npos) << Info(info);
      }
   }
   if (c.left == Copy::kPromotedDisk) {
      // The test image goes: the promoted disk is the one copy.
      for (int i = 0; i < 100 && std::filesystem::exists(tb); ++i)
         std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_FALSE(std::filesystem::exists(tb));
   }
   ASSERT_NO_FATAL_FAILURE(ExpectLeft(c.left, tb, "after the promotion"));
   // A refresh while the writes are still refused changes nothing of it.
   ASSERT_NO_FATAL_FAILURE(Send(*tavd, {{"pit2", {0}}}));
   ASSERT_NO_FATAL_FAILURE(ExpectLeft(c.left, tb, "after a refresh while refused"));
   // The refusals end with pit3; its refresh settles what is left.
   ASSERT_NO_FATAL_FAILURE(Send(*tavd, {{"pit3", {0}}}));
   WaitForNewest("pit3");
   for (int i = 0; i < 100 && c.left == Copy::kPromotedDisk && !InstanceRow("pit1").isPromoted; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
   ASSERT_NO_FATAL_FAILURE(ExpectSettled(c.left, tb, "after the refresh"));
   ASSERT_NO_FATAL_FAILURE(Stop(std::move(tavd)));

   tavd = Start(true);
   ASSERT_NO_FATAL_FAILURE(ExpectSettled(c.left, tb, "after the load"));
   ASSERT_NO_FATAL_FAILURE(Send(*tavd, {{"pit4", {0}}}));
   EXPECT_EQ(_group->ReadDisk("disk-a", 0, kBlock), Pattern(kBlock, 4));
   ASSERT_NO_FATAL_FAILURE(Stop(std::move(tavd)));
   EXPECT_EQ(Scalar(_group->GroupDbPath(), "SELECT count(*) FROM GroupImage"), c.left == Copy::kTestImage ? "1" : "0");
}

INSTANTIATE_TEST_SUITE_P(Faults, PromotionFailureE2E, ::testing::ValuesIn(kTwoFaults),
                         [](const ::testing::TestParamInfo<TwoFaults>& i) { return std::string(i.param.name); });

// Step 205 fails on every attempt, and the refusal lasts while seven more
// instances arrive under a tier of five slots: the instance keeps its row
// and its promoted disk, which still holds the writes; the refresh after
// the refusal ends marks it promoted.
TEST_F(PromotionE2E, InstancesArrivingAfterAFailedMarkPruneNothingOfThePromotion)
{
   std::unique_ptr<TavdProcess> tavd;
   ASSERT_NO_FATAL_FAILURE(PromoteWithItsMarkRefused(
      {{"pit1", {0}}}, "NOT EXISTS (SELECT 1 FROM GroupInstance WHERE instanceLabel = 'pit9')", tavd));
   // The instance the retention keeps for its promoted disk is published
   // pinned (the list is read again once the promotion ended).
   bool publishedPinned = false;
   for (int i = 0; i < 100 && !publishedPinned; ++i) {
      SoapTestClient::Answer a = _images.Call("latestInstance");
      auto* newest = dynamic_cast<Tav::Replica::GroupInstanceData*>(a.result.get());
      publishedPinned = newest && newest->key == "pit1" && newest->pinned.IsSet() && newest->pinned.GetValue();
      if (!publishedPinned)
         std::this_thread::sleep_for(std::chrono::milliseconds(50));
   }
   EXPECT_TRUE(publishedPinned) << "pit1 is kept by its promotion but published unpinned";
   auto holds = [&](const std::string& when) {
      SCOPED_TRACE(when);
      const std::vector<std::string> disks = PromotedDisks();
      ASSERT_EQ(disks.size(), 1u);
      EXPECT_EQ(ReadDiskFile(disks[0], kBlock, kBlock), Pattern(kBlock, 9));
      const DbGroupInstance pit1 = InstanceRow("pit1");
      bool named = false;
      for (const DbDiskInstance& d : _group->DiskInstances("disk-a"))
         named = named || (d.groupInstanceKey == pit1.groupInstanceKey && d.promotedName &&
                           disks[0].ends_with("/" + *d.promotedName));
      EXPECT_TRUE(named) << "the promoted disk is named by no row";
   };
   for (int i = 2; i <= 8; ++i)
      ASSERT_NO_FATAL_FAILURE(Send(*tavd, {{"pit" + std::to_string(i), {0}}}, true));
   ASSERT_NO_FATAL_FAILURE(holds("after seven more instances"));
   EXPECT_FALSE(InstanceRow("pit1").isPromoted);
   ASSERT_NO_FATAL_FAILURE(Send(*tavd, {{"pit9", {0}}}, true));
   for (int i = 0; i < 100 && !InstanceRow("pit1").isPromoted; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
   EXPECT_TRUE(InstanceRow("pit1").isPromoted);
   EXPECT_TRUE(InstanceRow("pit1").isPinned);
   ASSERT_NO_FATAL_FAILURE(holds("once the refusal ended"));
   ASSERT_NO_FATAL_FAILURE(Stop(std::move(tavd)));
}

// A promotion of a newer instance after step 205 of the first one failed:
// it first finishes the first promotion and cancels it, so one instance is
// promoted at the end, also after a restart, and the first one's promoted
// disk is gone with its name.
TEST_F(PromotionE2E, ANewerPromotionAfterAFailedMarkLeavesOnePromotedInstance)
{
   // The first instance's mark is refused until the second test image is
   // made.
   std::unique_ptr<TavdProcess> tavd;
   ASSERT_NO_FATAL_FAILURE(PromoteWithItsMarkRefused(
      {{"pit1", {0}}, {"pit2", {0}}}, "OLD.instanceLabel = 'pit1' AND (SELECT count(*) FROM GroupImage) = 0", tavd));
   const std::vector<std::string> earlier = PromotedDisks();
   ASSERT_EQ(earlier.size(), 1u);
   EXPECT_FALSE(InstanceRow("pit1").isPromoted);

   const std::string tb = TestBubble(*tavd, "pit2", "tb2");
   ASSERT_FALSE(tb.empty());
   WriteDiskFile(tb, kBlock, Pattern(kBlock, 8));
   auto second = _images.WaitTask(_images.Promote());
   ASSERT_TRUE(second);
   ASSERT_EQ(second->state, State::success) << Info(second) << tavd->Stderr();
   auto onePromoted = [&](const std::string& when) {
      SCOPED_TRACE(when);
      EXPECT_EQ(ScalarWhileServed(_group->GroupDbPath(), "SELECT count(*) FROM GroupInstance WHERE isPromoted = 1"),
                "1");
      EXPECT_FALSE(InstanceRow("pit1").isPromoted);
      EXPECT_TRUE(InstanceRow("pit2").isPromoted);
      EXPECT_FALSE(std::filesystem::exists(earlier[0]));
      const DbGroupInstance pit2 = InstanceRow("pit2");
      for (const DbDiskInstance& d : _group->DiskInstances("disk-a"))
         EXPECT_EQ(d.promotedName.has_value(), d.groupInstanceKey == pit2.groupInstanceKey) << d.basename;
      const std::vector<std::string> disks = PromotedDisks();
      ASSERT_EQ(disks.size(), 1u);
      EXPECT_EQ(ReadDiskFile(disks[0], kBlock, kBlock), Pattern(kBlock, 8));
   };
   ASSERT_NO_FATAL_FAILURE(onePromoted("after the second promotion"));
   ASSERT_NO_FATAL_FAILURE(Stop(std::move(tavd)));
   tavd = Start(true);
   ASSERT_NO_FATAL_FAILURE(onePromoted("after the load"));
   ASSERT_NO_FATAL_FAILURE(Stop(std::move(tavd)));
}

// A test image row that reads complete over disks already gone, as a
// revert whose mark and row removal were refused left it once the instance
// was promoted: the load finishes its removal, and the next instance can
// have a test image.
TEST_F(PromotionE2E, ALoadRemovesACompleteLookingTestImageWhoseDisksAreGone)
{
   auto tavd = Start();
   ASSERT_NO_FATAL_FAILURE(Send(*tavd, {{"pit1", {0}}, {"pit2", {0}}}));
   const std::string tb = TestBubble(*tavd, "pit1", "tb");
   ASSERT_FALSE(tb.empty());
   auto promoted = _images.WaitTask(_images.Promote());
   ASSERT_TRUE(promoted);
   ASSERT_EQ(promoted->state, State::success) << Info(promoted) << tavd->Stderr();
   for (int i = 0; i < 100 && std::filesystem::exists(tb); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
   ASSERT_FALSE(std::filesystem::exists(tb));
   ASSERT_NO_FATAL_FAILURE(Stop(std::move(tavd)));
   const std::string rel = std::filesystem::path(tb).parent_path().filename().string();
   ASSERT_EQ(
      _group->Exec("INSERT INTO GroupImage (groupInstanceKey, groupID, dsPath, relPath, isReapable, isTestBubble, "
                   "snapshotPITImages, disableNICs, keepOnlyReplicatedDisks) SELECT groupInstanceKey, groupID, '" +
                   std::string(kDs) + "', '" + rel +
                   "', 0, 1, 0, 0, 0 FROM GroupInstance WHERE instanceLabel = "
                   "'pit1';"),
      "");

   tavd = Start(true);
   EXPECT_FALSE(_images.ActiveInfo());
   EXPECT_EQ(ScalarWhileServed(_group->GroupDbPath(), "SELECT count(*) FROM GroupImage"), "0");
   EXPECT_TRUE(InstanceRow("pit1").isPromoted);
   EXPECT_EQ(PromotedDisks().size(), 1u);
   EXPECT_FALSE(TestBubble(*tavd, "pit2", "tb2").empty());
   ASSERT_NO_FATAL_FAILURE(Stop(std::move(tavd)));
}

// The second datastore's folder is empty, as before its volume is mounted;
// then its files are back.
class DatastoreAway {
public:
   explicit DatastoreAway(TempHostLayout& host)
      : _folder(host.Path(std::string("/kvol/volumes/") + kDs2)),
        _aside(host.Path("/kvol/aside"))
   {
      std::filesystem::rename(_folder, _aside);
      std::filesystem::create_directories(_folder);
   }
   void Back()
   {
      std::filesystem::remove(_folder);
      std::filesystem::rename(_aside, _folder);
   }

private:
   const std::string _folder, _aside;
};

// A test image of the promoted instance on a datastore that is not mounted
// at the load keeps its row: nothing is removed or queued, and once the
// datastore is back the image is there with the test run's writes.
TEST_F(PromotionE2E, ATestImageOfThePromotedInstanceStaysWhileItsDatastoreIsAway)
{
   auto tavd = Start();
   ASSERT_NO_FATAL_FAILURE(Send(*tavd, {{"pit1", {0}}, {"pit2", {0}}}));
   std::string tb = TestBubble(*tavd, "pit1", "tb");
   ASSERT_FALSE(tb.empty());
   WriteDiskFile(tb, kBlock, Pattern(kBlock, 9));
   auto promoted = _images.WaitTask(_images.Promote());
   ASSERT_TRUE(promoted);
   ASSERT_EQ(promoted->state, State::success) << Info(promoted) << tavd->Stderr();
   for (int i = 0; i < 100 && _images.ActiveInfo(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
   tb = TestBubble(*tavd, "pit1", "tb2", kDs2);
   ASSERT_FALSE(tb.empty());
   WriteDiskFile(tb, 2 * kBlock, Pattern(kBlock, 7));
   ASSERT_NO_FATAL_FAILURE(Stop(std::move(tavd)));

   DatastoreAway away(_host);
   tavd = Start(true);
   EXPECT_TRUE(_images.ActiveInfo());
   EXPECT_EQ(ScalarWhileServed(_group->GroupDbPath(), "SELECT count(*) FROM GroupImage WHERE isReapable = 0"), "1");
   EXPECT_EQ(ScalarWhileServed(_group->GroupDbPath(), "SELECT count(*) FROM PersistentCleanups"), "0");
   EXPECT_EQ(tavd->Stderr().find("Removing the test image of promoted instance"), std::string::npos) << tavd->Stderr();
   EXPECT_TRUE(InstanceRow("pit1").isPromoted);
   ASSERT_NO_FATAL_FAILURE(Stop(std::move(tavd)));

   away.Back();
   tavd = Start(true);
   ASSERT_TRUE(_images.ActiveInfo()) << tavd->Stderr();
   EXPECT_EQ(ReadDiskFile(tb, 2 * kBlock, kBlock), Pattern(kBlock, 7));
   EXPECT_TRUE(InstanceRow("pit1").isPromoted);
   EXPECT_EQ(PromotedDisks().size(), 1u);
   auto reverted = _images.Revert();
   ASSERT_TRUE(reverted);
   EXPECT_EQ(reverted->state, State::success) << Info(reverted) << tavd->Stderr();
   ASSERT_NO_FATAL_FAILURE(Stop(std::move(tavd)));
}

// The copy node files the mirror driver left beside the promoted disks.
std::vector<std::string> CopyNodes(TempHostLayout& host)
{
   std::vector<std::string> out;
   for (const auto& e : std::filesystem::recursive_directory_iterator(host.Path(std::string("/kvol/volumes/") + kDs)))
      if (e.path().filename().string().find("-promoted-cow") != std::string::npos)
         out.push_back(e.path().string());
   return out;
}

// A promotion killed during its copy, loaded while its test image's
// datastore is away: nothing is marked or undone (the half-made promoted
// disk stays named and the image's row intact). Once the datastore is back
// the load undoes the promotion: the test image holds the test run's
// writes, no promoted disk, name or copy node of the mirror driver is left.
TEST_F(PromotionE2E, APromotionKilledDuringItsCopyWaitsForItsTestImagesDatastore)
{
   auto tavd = Start();
   ASSERT_NO_FATAL_FAILURE(Send(*tavd, {{"pit1", {0}}}));
   const std::string tb = TestBubble(*tavd, "pit1", "tb", kDs2);
   ASSERT_FALSE(tb.empty());
   {
      // Enough for the copy to outlast the kill.
      TestRunDisk run(tb);
      for (uint64_t m = 1; m <= 64; ++m)
         ASSERT_TRUE(run.Write(m * kMiB, kMiB, 0x5a));
   }
   WriteDiskFile(tb, kBlock, Pattern(kBlock, 9));
   _images.Promote();
   ASSERT_TRUE(tavd->WaitForLog("Copying data for disk")) << tavd->Stderr();
   for (int i = 0; i < 200 && CopyNodes(_host).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
   std::this_thread::sleep_for(std::chrono::milliseconds(200));
   tavd->Signal(SIGKILL);
   ASSERT_TRUE(tavd->Wait().has_value());
   ASSERT_EQ(PromotedDisks().size(), 1u);
   ASSERT_TRUE(AnyPromotedName());

   DatastoreAway away(_host);
   tavd = Start(true);
   EXPECT_FALSE(InstanceRow("pit1").isPromoted);
   EXPECT_TRUE(AnyPromotedName());
   EXPECT_EQ(PromotedDisks().size(), 1u);
   EXPECT_EQ(ScalarWhileServed(_group->GroupDbPath(), "SELECT count(*) FROM GroupImage WHERE isReapable = 0"), "1");
   ASSERT_NO_FATAL_FAILURE(Stop(std::move(tavd)));

   away.Back();
   tavd = Start(true);
   EXPECT_FALSE(InstanceRow("pit1").isPromoted);
   EXPECT_FALSE(AnyPromotedName());
   EXPECT_TRUE(PromotedDisks().empty());
   ASSERT_TRUE(_images.ActiveInfo());
   EXPECT_EQ(ReadDiskFile(tb, kBlock, kBlock), Pattern(kBlock, 9));
   for (int i = 0; i < 100 && !CopyNodes(_host).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
   EXPECT_TRUE(CopyNodes(_host).empty());
   ASSERT_NO_FATAL_FAILURE(Send(*tavd, {{"pit2", {0}}}));
   auto reverted = _images.Revert();
   ASSERT_TRUE(reverted);
   EXPECT_EQ(reverted->state, State::success) << Info(reverted) << tavd->Stderr();
   ASSERT_NO_FATAL_FAILURE(Stop(std::move(tavd)));
}

// A test image's revert whose disk cleanup fails, killed before it is
// retried: the image's folder with its configuration files was recorded for
// removal before the disk went, so the next start removes it too.
TEST_F(PromotionE2E, ATestImageRevertKilledAfterAFailedCleanupLeavesNoFolder)
{
   auto tavd = Start();
   ASSERT_NO_FATAL_FAILURE(Send(*tavd, {{"pit1", {0}}}));
   const std::string tb = TestBubble(*tavd, "pit1", "tb");
   ASSERT_FALSE(tb.empty());
   const std::filesystem::path folder = std::filesystem::path(tb).parent_path();
   ASSERT_TRUE(std::filesystem::exists(folder / "vm.qcf"));
   ASSERT_NO_FATAL_FAILURE(Stop(std::move(tavd)));

   tavd = StartWith("errors.failCleanup");
   auto reverted = _images.Revert();
   ASSERT_TRUE(reverted);
   EXPECT_EQ(reverted->state, State::success) << Info(reverted) << tavd->Stderr();
   tavd->Signal(SIGKILL);
   ASSERT_TRUE(tavd->Wait().has_value());
   ASSERT_TRUE(std::filesystem::exists(folder));
   EXPECT_EQ(Scalar(_group->GroupDbPath(), "SELECT count(*) FROM GroupImage"), "0");

   tavd = Start(true);
   for (int i = 0; i < 200 && std::filesystem::exists(folder); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
   EXPECT_FALSE(std::filesystem::exists(folder)) << tavd->Stderr();
   EXPECT_FALSE(std::filesystem::exists(tb));
   for (int i = 0; i < 200 && Scalar(_group->GroupDbPath(), "SELECT count(*) FROM PersistentCleanups") != "0"; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
   EXPECT_EQ(Scalar(_group->GroupDbPath(), "SELECT count(*) FROM PersistentCleanups"), "0");
   ASSERT_NO_FATAL_FAILURE(Stop(std::move(tavd)));
}

class PromotionTwoDisksE2E : public PromotionE2E {
protected:
   std::vector<std::string> DiskIds() const override { return {"disk-a", "disk-b"}; }
};

// One of two disks cannot be promoted (the test run grew it past its
// replica, so its copy fails): the promotion fails, both disk promotions are
// undone and the instance is not promoted; the test image stays and
// replication goes on.
TEST_F(PromotionTwoDisksE2E, ADiskThatCannotBePromotedUndoesTheOther)
{
   auto tavd = Start();
   ASSERT_NO_FATAL_FAILURE(Send(*tavd, {{"pit1", {0}}}));
   ASSERT_FALSE(TestBubble(*tavd, "pit1", "tb").empty());
   auto image = _images.ActiveInfo();
   ASSERT_TRUE(image);
   ASSERT_EQ(image->virtualMachines->items.at(0)->disks->items.size(), 2u);
   std::string grown;
   for (size_t i = 0; i < 2; ++i) {
      const std::string disk = _images.ImageDiskPath(*image, i);
      WriteDiskFile(disk, kBlock, Pattern(kBlock, 9));
      if (disk.find("disk-b") != std::string::npos)
         grown = disk;
   }
   ASSERT_FALSE(grown.empty());
   ASSERT_EQ(ParvLib_Grow(grown.c_str(), 0, (kDiskSize + kMiB) / PARVLIB_SECTOR_SIZE, 0, nullptr, nullptr),
             PARVLIB_SUCCESS);
   WriteDiskFile(grown, kDiskSize, Pattern(kBlock, 9));

   auto info = _images.WaitTask(_images.Promote());
   ASSERT_TRUE(info);
   ASSERT_EQ(info->state, State::error) << tavd->Stderr();
   // Both ran: the other disk's promotion had completed when it was undone.
   EXPECT_NE(tavd->Stderr().find("Undoing the promotion of disk disk-a"), std::string::npos) << tavd->Stderr();
   EXPECT_TRUE(PromotedDisks().empty());
   EXPECT_FALSE(AnyPromotedName());
   EXPECT_FALSE(InstanceRow("pit1").isPromoted);
   EXPECT_TRUE(_images.ActiveInfo());
   ASSERT_NO_FATAL_FAILURE(Send(*tavd, {{"pit2", {0}}}));
   EXPECT_EQ(_group->ReadDisk("disk-b", 0, kBlock), Pattern(kBlock, 2));
   auto reverted = _images.Revert();
   ASSERT_TRUE(reverted);
   EXPECT_EQ(reverted->state, State::success) << Info(reverted) << tavd->Stderr();
   ASSERT_NO_FATAL_FAILURE(Stop(std::move(tavd)));
}

// A promoted instance, and one a promotion named while the mark of its
// instance was refused, through the operations that take the replica's
// chain elsewhere: a move of the group to another datastore, and a disk
// extension on a datastore past the threshold at which it collapses the
// chain. Both are refused while the promotion holds, nothing moves or is
// pruned, and the promoted disk keeps the test run's writes and its name,
// also after a restart.
enum class Held { kPromoted, kMarkRefused };
enum class ChainOp { kMove, kCollapsingExtension };

struct HeldCase {
   const char* name;
   Held held;
   ChainOp op;
};

const HeldCase kHeldCases[] = {
   {"PromotedThroughAMove", Held::kPromoted, ChainOp::kMove},
   {"MarkRefusedThroughAMove", Held::kMarkRefused, ChainOp::kMove},
   {"PromotedThroughACollapsingExtension", Held::kPromoted, ChainOp::kCollapsingExtension},
   {"MarkRefusedThroughACollapsingExtension", Held::kMarkRefused, ChainOp::kCollapsingExtension},
};

void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.name; }

class PromotionHeldE2E : public PromotionE2E, public ::testing::WithParamInterface<HeldCase> {
protected:
   // kDs is 92 % full as its host reports it, past the default threshold
   // of the extension's "auto" policy once 4 GiB more are asked; ds2 is
   // where a move would take the group.
   std::string HostInventory() const override
   {
      return Inventory(R"(,"capacity":107374182400,"freeSpace":8589934592)", {"ds2"});
   }
   std::string Ds2(const std::string& rel) const { return _host.Path("/kvol/volumes/ds2/" + rel); }
   Kernix::Ref<Tav::Replica::TaskInfo> Move()
   {
      using TavTools::TavSoapClient;
      Kernix::Ref<Tav::Replica::VirtualMachineSpec> spec(new Tav::Replica::VirtualMachineSpec());
      spec->virtualMachineIdent = new Tav::Replica::IdentSpec();
      spec->virtualMachineIdent->id = kGroup;
      spec->virtualMachineIdent->location = TavSoapClient::Location("ds2", std::string("tav-groups/") + kGroup);
      Kernix::Ref<Tav::Replica::DiskSpec> disk(new Tav::Replica::DiskSpec());
      disk->diskIdent = new Tav::Replica::IdentSpec();
      disk->diskIdent->id = "disk-a";
      disk->diskIdent->location = TavSoapClient::Location("ds2", std::string("vm-") + kGroup + "/disk-a.zimg");
      spec->replicatedDisks = new Zulat::DataArray<Tav::Replica::DiskSpec>();
      spec->replicatedDisks->push_back(disk);
      SoapTestClient::Answer a = _mgmt.Client().Call<Tav::Replica::VirtualMachine>(
         std::string("Tav.Replica.VirtualMachine.") + kGroup, "move",
         {Kernix::Ref<Zulat::Any>(spec.get()), Zulat::Box::Of(false)});
      EXPECT_EQ(a.fault, "");
      return _mgmt.Client().WaitTask(a);
   }
   // EXTEND_DISK of disk-a to 4 GiB; the wire result.
   uint32_t Extend()
   {
      WireSessionClient c(_port, kGroup, 30);
      const uint64_t sid = c.Session();
      TavWireExtendDiskRequest r{};
      r.diskCount = 1;
      TavWireExtendDiskEntry e{};
      TavWire::FillIdField(e.diskId, sizeof(e.diskId), "disk-a");
      e.newSizeBytes = 4ull << 30;
      std::vector<uint8_t> body;
      Append(body, r);
      Append(body, e);
      c.Send(Frame(TAV_WIRE_PROTOCOL_EXTEND_DISK, _cmd++, sid, body));
      return c.Read().header.code;
   }
   // The one promoted disk reads the test run's block and a row of pit1
   // names it; pit1 to pit3 keep their rows.
   void ExpectHeld(const std::string& when)
   {
      SCOPED_TRACE(when);
      const std::vector<std::string> disks = PromotedDisks();
      ASSERT_EQ(disks.size(), 1u);
      EXPECT_EQ(ReadDiskFile(disks[0], kBlock, kBlock), Pattern(kBlock, 9));
      const DbGroupInstance pit1 = InstanceRow("pit1");
      bool named = false;
      for (const DbDiskInstance& d : _group->DiskInstances("disk-a"))
         named = named || (d.groupInstanceKey == pit1.groupInstanceKey && d.promotedName &&
                           disks[0].ends_with("/" + *d.promotedName));
      EXPECT_TRUE(named) << "the promoted disk is named by no row";
      for (const char* label : {"pit1", "pit2", "pit3"})
         EXPECT_FALSE(InstanceRow(label).isPruned) << label;
      EXPECT_EQ(_group->DiskRow("disk-a").dsPath, kDs);
   }
};

TEST_P(PromotionHeldE2E, TheChainStaysWithThePromotedDisk)
{
   const HeldCase& c = GetParam();
   std::filesystem::create_directories(Ds2(std::string("tav-groups/") + kGroup));
   std::filesystem::create_directories(Ds2(std::string("vm-") + kGroup));
   std::unique_ptr<TavdProcess> tavd;
   if (c.held == Held::kMarkRefused) {
      ASSERT_NO_FATAL_FAILURE(PromoteWithItsMarkRefused({{"pit1", {0}}}, "1 = 1", tavd));
   } else {
      tavd = Start();
      ASSERT_NO_FATAL_FAILURE(Send(*tavd, {{"pit1", {0}}}));
      const std::string tb = TestBubble(*tavd, "pit1", "tb1");
      ASSERT_FALSE(tb.empty());
      WriteDiskFile(tb, kBlock, Pattern(kBlock, 9));
      auto promoted = _images.WaitTask(_images.Promote());
      ASSERT_TRUE(promoted);
      ASSERT_EQ(promoted->state, State::success) << Info(promoted) << tavd->Stderr();
   }
   ASSERT_NO_FATAL_FAILURE(Send(*tavd, {{"pit2", {0}}, {"pit3", {0}}}));
   // The test image goes either way: what is refused below is refused for
   // the promotion, not for an image.
   for (int i = 0; i < 200 && _images.ActiveInfo(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
   ASSERT_FALSE(_images.ActiveInfo()) << tavd->Stderr();
   ASSERT_NO_FATAL_FAILURE(ExpectHeld("before"));
   if (c.op == ChainOp::kMove) {
      auto moved = Move();
      ASSERT_TRUE(moved);
      EXPECT_EQ(moved->state, State::error) << tavd->Stderr();
      EXPECT_NE(Info(moved).find("GroupHasPromotedInstance"), std::string::npos) << Info(moved);
      EXPECT_EQ(_group->GroupRow().lastMoveTaskId, "") << "the refused move was recorded";
      for (const char* dir : {"tav-groups/", "vm-"})
         for (const auto& e : std::filesystem::directory_iterator(Ds2(dir + std::string(kGroup))))
            ADD_FAILURE() << "moved: " << e.path();
   } else {
      EXPECT_NE(Extend(), 0u) << tavd->Stderr();
      EXPECT_NE(tavd->Stderr().find("Should collapse because of datastore"), std::string::npos) << tavd->Stderr();
   }
   ASSERT_NO_FATAL_FAILURE(ExpectHeld("after"));
   ASSERT_NO_FATAL_FAILURE(Stop(std::move(tavd)));
   tavd = Start(true);
   ASSERT_NO_FATAL_FAILURE(Send(*tavd, {{"pit4", {0}}}));
   ASSERT_NO_FATAL_FAILURE(Stop(std::move(tavd)));
   ASSERT_NO_FATAL_FAILURE(ExpectHeld("after a restart"));
}

INSTANTIATE_TEST_SUITE_P(Cases, PromotionHeldE2E, ::testing::ValuesIn(kHeldCases),
                         [](const ::testing::TestParamInfo<HeldCase>& i) { return std::string(i.param.name); });

} // namespace

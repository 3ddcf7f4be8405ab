// The two roles end to end, watched while they copy: during a slowed full
// sync the source's management API shows the transfer's progress
// (QueryReplicationState) strictly between 0 and 100 and the bytes sent so
// far; during a slowed replica the replica's task shows the sync's progress
// as the data-protection daemon reports it, rising, below 100 until the
// task ends with 100.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/zulat/MethodFault.h"
#include "tests/two-role/TwoRoleRig.h"

using namespace TavTest;
using namespace std::chrono_literals;

namespace {

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kExtents = 16;

struct Sample {
   int32_t progress = 0;
   long transferred = 0;
   long toTransfer = 0;
};

std::string Show(const std::vector<int32_t>& seen)
{
   std::string text;
   for (int32_t p : seen) {
      text += std::to_string(p) + " ";
   }
   return text;
}

class TwoRoleProgressE2E : public ::testing::Test {
protected:
   void SetUp() override
   {
      _rig = std::make_unique<TwoRoleRig>(TwoRoleOptions{.diskSize = kExtents * kMiB, .seed = 41, .rpoMinutes = 15});
      // Slow enough for a few looks at each sync.
      _rig->SetReadDelay(150ms);
      try {
         _rig->Start();
      } catch (const std::exception& e) {
         FAIL() << e.what() << "\n" << _rig->Logs();
      }
   }
   void TearDown() override
   {
      if (_rig) {
         EXPECT_EQ(_rig->Stop(), "") << _rig->Logs();
      }
   }

   std::unique_ptr<TwoRoleRig> _rig;
};

TEST_F(TwoRoleProgressE2E, TheSourceShowsTheTransferUnderWayAndTheReplicasTaskItsProgress)
{
   auto soap = _rig->LoginSource();
   auto manager = soap->Stub<Tav::Replica::TavManager>("TavManager");

   // The full sync the group starts by itself once active.
   std::vector<Sample> samples;
   const auto deadline = std::chrono::steady_clock::now() + 2min;
   while (_rig->SyncsEnded(0) < 1 && std::chrono::steady_clock::now() < deadline) {
      try {
         Kernix::Ref<Tav::Replica::TavManager::ReplicationVmInfo> info;
         manager->QueryReplicationState(TwoRoleRig::kVmUuid, info);
         if (info && info->progressInfo) {
            samples.push_back({info->progressInfo->progress, info->progressInfo->bytesTransferred,
                               info->progressInfo->bytesToTransfer});
         }
      } catch (const Zulat::MethodFault::Exception&) {
         // The group is not there yet.
      }
      std::this_thread::sleep_for(50ms);
   }
   ASSERT_GE(_rig->SyncsEnded(0), 1u) << _rig->Logs();
   std::vector<int32_t> seen;
   bool between = false;
   for (const Sample& s : samples) {
      seen.push_back(s.progress);
      EXPECT_GE(s.progress, 0);
      EXPECT_LE(s.progress, 100);
      EXPECT_LE(s.transferred, static_cast<long>(kExtents * kMiB));
      if (s.progress > 0 && s.progress < 100) {
         between = true;
         EXPECT_GT(s.transferred, 0) << "a share of the disk is sent at " << s.progress << "%";
      }
   }
   EXPECT_TRUE(between) << "full-sync progress seen: " << Show(seen) << _rig->Logs();

   // A replica of the whole disk, asked for: its task follows the sync.
   std::vector<uint64_t> all;
   for (uint64_t e = 0; e < kExtents; ++e) {
      all.push_back(e);
   }
   _rig->WriteExtents(all, 42);
   Kernix::Ref<Zulat::MoRef> task;
   ASSERT_TRUE(TwoRoleRig::WaitUntil(
      [&] {
         try {
            manager->CreateInstance(TwoRoleRig::kVmUuid, Kernix::Optional<std::string>(), task);
            return static_cast<bool>(task);
         } catch (const Zulat::MethodFault::Exception&) {
            return false; // the replica the schedule took first is still running
         }
      },
      60s))
      << _rig->Logs();
   auto stub = soap->Stub<Tav::Replica::Task>(task->GetId());
   Kernix::Ref<Tav::Replica::TaskInfo> info;
   std::vector<int32_t> taskSeen;
   const auto taskDeadline = std::chrono::steady_clock::now() + 2min;
   for (;;) {
      stub->GetInfo(info);
      ASSERT_TRUE(info);
      if (info->state == Tav::Replica::TaskInfo::State::success ||
          info->state == Tav::Replica::TaskInfo::State::error || std::chrono::steady_clock::now() > taskDeadline) {
         break;
      }
      if (info->progress) {
         taskSeen.push_back(*info->progress);
      }
      std::this_thread::sleep_for(100ms);
   }
   ASSERT_EQ(info->state, Tav::Replica::TaskInfo::State::success) << _rig->Logs();
   ASSERT_TRUE(info->progress);
   EXPECT_EQ(*info->progress, 100);
   EXPECT_TRUE(std::is_sorted(taskSeen.begin(), taskSeen.end())) << "task progress seen: " << Show(taskSeen);
   EXPECT_TRUE(std::any_of(taskSeen.begin(), taskSeen.end(), [](int32_t p) { return p > 1 && p < 100; }))
      << "task progress seen: " << Show(taskSeen) << _rig->Logs();
   for (int32_t p : taskSeen) {
      EXPECT_LE(p, 99) << "a running task is below 100";
   }
}

} // namespace

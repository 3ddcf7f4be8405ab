// The server can read every recovery file it writes: for a group in each
// state it can reach, the file is written in each form, the database is lost
// (every row goes, the creation adds the group and its configured disks
// again) and the group is loaded from the file. The rebuilt group must write
// the same entries again, key for key and byte for byte (the form's entries
// hold every instance, chain record and value it keeps; comments may list an
// instance's disks in another order), and its disks must read back the same
// bytes through the chains the rebuilt rows name.
#include <gtest/gtest.h>

#include <functional>

#include "server/image/test/GroupRecoveryFixture.h"

using namespace RecoveryFixture;

namespace {

class RecoveryRoundTripTest : public GroupRecoveryFixture {};

struct State {
   const char* name;
   std::function<void(RecoveryRoundTripTest&)> make;
   // What the rebuild changes on purpose: an instance still open comes back
   // aborted, as a session cut off at the loss would leave it.
   bool abortsOpenInstance = false;
   // The reduced form refuses the state (an unfinished or partly pruned
   // instance); it is written in the full form only.
   bool fullOnly = false;
   // What the rebuilt rows must hold beyond the file's entries.
   std::function<void(RecoveryRoundTripTest&)> check = {};
};

} // namespace

TEST_F(RecoveryRoundTripTest, EveryReachableStateComesBackAsItWasWritten)
{
   // Disk ids are the host's: each group's second disk has its own.
   auto second = [](RecoveryRoundTripTest& t) { return Did("second-" + ::ToString(t.g)); };
   const State states[] = {
      {"instances with their configuration files",
       [](RecoveryRoundTripTest& t) {
          t.AddInstance(0);
          t.AddInstance(1);
       }},
      {"instances without configuration files, or without the main one",
       [](RecoveryRoundTripTest& t) {
          for (int n = 0; n < 3; ++n) {
             Instance i = t.Default(n);
             i.files = n == 0   ? std::vector<std::pair<int32_t, std::string>>{}
                       : n == 1 ? std::vector<std::pair<int32_t, std::string>>{{2, "vm-1.nvram"}}
                                : std::vector<std::pair<int32_t, std::string>>{{0, "vm-2.qcf"}, {1, "vm-2.cfgx"}};
             t.AddInstance(n, i);
          }
       }},
      {"group values, a tiered policy, pins and a source's own numbers",
       [](RecoveryRoundTripTest& t) {
          RetentionPolicyRef policy;
          ASSERT_OK(ParseRetentionPolicy("(0,3)(60,2)", policy));
          ASSERT_OK(t.db.SetGroupRetentionPolicy(t.g, policy));
          ASSERT_OK(t.db.SetGroupRpo(t.g, 45));
          ASSERT_OK(t.db.SetGroupTrustedSite(t.g, "site \"b\"\n"));
          ASSERT_OK(t.db.SetGroupClientEncryptionReq(t.g, true));
          ASSERT_OK(t.db.SetGroupPauseRpoViolationReporting(t.g, true));
          for (int n = 0; n < 3; ++n) {
             Instance i = t.Default(n);
             i.pinned = n != 1;
             i.sequence = 57 + n;
             i.quiescedType = n == 2 ? 5 : n;
             t.AddInstance(n, i);
          }
          ASSERT_OK(t.db.SetDiskFullSync(t.d1, true));
          ASSERT_OK(t.db.SetDiskGeneration(t.d1, 9));
       }},
      {"a disk that joined after the first instance",
       [second](RecoveryRoundTripTest& t) {
          t.AddInstance(0);
          t.AddConfiguredDisk(second(t));
          Instance i = t.Default(1);
          i.disks = {t.d1, second(t)};
          t.AddInstance(1, i);
       }},
      {"an unconfigured disk",
       [second](RecoveryRoundTripTest& t) {
          t.AddConfiguredDisk(second(t));
          Instance i = t.Default(0);
          i.disks = {t.d1, second(t)};
          t.AddInstance(0, i);
          ASSERT_OK(t.db.SetDiskUnconfigured(second(t), true));
          t.configured.pop_back(); // the description no longer names it
       }},
      {"an image of an instance",
       [](RecoveryRoundTripTest& t) {
          t.AddInstance(0);
          DbKey key = t.AddInstance(1, t.Default(1));
          ASSERT_OK(t.db.AddGroupImage(t.g, key, Path("ds1", "images/img-1"), true, false, true, false));
          ASSERT_OK(t.db.SetImageReapable(key, false));
          ASSERT_OK(t.db.MarkImageTestBubble(key));
       }},
      {"an operation in progress",
       [](RecoveryRoundTripTest& t) {
          t.AddInstance(0);
          t.AddInstance(1);
          ASSERT_OK(t.db.AddOpInProgress(t.g, "WipeInstances"));
          ASSERT_OK(t.db.SetGroupAutoPin(t.g, true));
          ASSERT_OK(t.db.SetGroupMaxIncrementalSnapshots(t.g, 7));
          ASSERT_OK(t.db.SetGroupLastMoveTask(t.g, "task-3", "success", true));
       }},
      {"a commit to image under way",
       [](RecoveryRoundTripTest& t) {
          t.AddInstance(0);
          DbKey key = t.AddInstance(1, t.Default(1));
          ASSERT_OK(t.db.SetPreparingCommitToImage(t.g, key));
          ASSERT_OK(t.db.SetPreparedCommitToImage(t.g));
       }},
      {"a promoted instance with its promoted disk",
       [](RecoveryRoundTripTest& t) {
          t.AddInstance(0);
          DbKey key = t.AddInstance(1, t.Default(1));
          t.AddInstance(2);
          DbDiskInstance di;
          ASSERT_OK(t.db.GetDiskInstanceForGroupInstance(t.d1, key, di));
          ASSERT_OK(t.db.SetDiskInstancePromotedName(di.diskInstanceKey, "d1-promoted.zimg"));
          ASSERT_OK(t.db.MarkInstancePromoted(key, true));
       },
       false, false,
       [](RecoveryRoundTripTest& t) {
          DbGroupInstance promoted;
          ASSERT_OK(t.db.GetPromotedInstance(t.g, promoted));
          EXPECT_EQ(promoted.instanceLabel, "label-1");
          EXPECT_TRUE(promoted.isPinned);
          DbDiskInstance di;
          ASSERT_OK(t.db.GetDiskInstanceForGroupInstance(t.d1, promoted.groupInstanceKey, di));
          EXPECT_EQ(di.promotedName.value_or(""), "d1-promoted.zimg");
       }},
      {"a partly pruned instance",
       [](RecoveryRoundTripTest& t) {
          DbKey key = t.AddInstance(0, t.Default(0));
          t.AddInstance(1);
          ASSERT_OK(t.db.MarkInstancePruned(key));
       },
       false, true},
      {"an instance still open",
       [](RecoveryRoundTripTest& t) {
          t.AddInstance(0);
          DbKey open;
          ASSERT_OK(t.db.StartNewInstance(t.g, "open", 9, 0, 1, Timestamp(kNow - 10, 0), "", open));
       },
       true, true},
   };
   for (const State& state : states) {
      for (const bool full : {false, true}) {
         if (state.fullOnly && !full) {
            continue;
         }
         SCOPED_TRACE(testing::Message() << state.name << (full ? ", full form" : ", reduced form"));
         Forget();
         NewIds();
         DbSettings::OverrideTextForTest("backupMode", full ? "backup_mode_on" : "backup_mode_off");
         MakeGroup();
         state.make(*this);
         ASSERT_FALSE(HasFailure());
         ASSERT_OK(RecordState(g, false));
         const std::string file = ReadAll(FinalFile());
         std::vector<std::vector<uint8_t>> bytes;
         for (const auto& [disk, name] : configured) {
            bytes.push_back(DiskBytes(disk));
         }

         bool readFull = !full;
         ASSERT_OK(ScrubAndRecover(&readFull));
         EXPECT_EQ(readFull, full);
         std::string again = Text(full);
         if (state.abortsOpenInstance) {
            const std::string open = "group.instanceAborted = \"0\"", aborted = "group.instanceAborted = \"1\"";
            ASSERT_NE(again.find(aborted), std::string::npos) << again;
            again.replace(again.find(aborted), aborted.size(), open);
         }
         EXPECT_EQ(Entries(state.abortsOpenInstance ? Restamp(again) : again), Entries(file));
         if (state.check) {
            state.check(*this);
         }
         // The disk data is where the rebuilt chains say.
         for (size_t i = 0; i < configured.size(); ++i) {
            EXPECT_TRUE(DiskBytes(configured[i].first) == bytes[i]) << ::ToString(configured[i].first);
         }
         EXPECT_EQ(ReadAll(FinalFile()), file) << "the recovery changed its file";
      }
   }
}

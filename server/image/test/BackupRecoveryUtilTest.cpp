#include "server/image/BackupRecoveryUtil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "server/image/test/RecoveryFixture.h"
#include "tests/support/TavTestSupport.h"

using TavServer::TavDict;

namespace {

std::string Build(const GroupBackupState& s, bool full, bool allow, TavError& err)
{
   RecoveryFixture::FixedClock clock;
   Kernix::Ref<TimestampState> state = TavTimeUtil::CreateDefaultTimestampState();
   Kernix::Ref<TavDict> w;
   EXPECT_OK(TavDict::Create(nullptr, w));
   err = BackupRecoveryUtil::BuildRecoveryDict(s, *state, full, *w, allow);
   std::string text;
   EXPECT_OK(w->ToString(text));
   return text;
}

std::string GoldenPath(const char* name) { return std::string(TAV_SOURCE_DIR) + "/server/image/test/golden/" + name; }

// TAVD_UPDATE_GOLDEN=1 rewrites the files instead of comparing.
void CheckGolden(const char* name, const std::string& text)
{
   if (std::getenv("TAVD_UPDATE_GOLDEN") != nullptr) {
      std::ofstream(GoldenPath(name), std::ios::binary) << text;
      return;
   }
   std::ifstream in(GoldenPath(name), std::ios::binary);
   ASSERT_TRUE(in) << GoldenPath(name);
   std::stringstream want;
   want << in.rdbuf();
   EXPECT_EQ(text, want.str());
}

} // namespace

TEST(BackupRecoveryUtilTest, GoldenFilesOfBothForms)
{
   Kernix::Ref<GroupBackupState> s = RecoveryFixture::SmallGroup();
   struct Case {
      const char* golden;
      bool full;
   } cases[] = {{"recovery-full.txt", true}, {"recovery-reduced.txt", false}};
   for (const Case& c : cases) {
      SCOPED_TRACE(c.golden);
      TavError err;
      std::string text = Build(*s, c.full, false, err);
      ASSERT_OK(err);
      CheckGolden(c.golden, text);
   }
}

TEST(BackupRecoveryUtilTest, ReducedFormRefusesUnfinishedGroups)
{
   struct Case {
      const char* name;
      bool pruned, unfinished, allow;
      const char* refusal; // null: built
   } cases[] = {
      {"pruned", true, false, false, "Can't save group state with partially-pruned instances."},
      {"pruned and unfinished", true, true, false, "Can't save group state with partially-pruned instances."},
      {"unfinished", false, true, false, "I refuse to save state of in-progress groups."},
      {"unfinished, allowed", false, true, true, nullptr},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Kernix::Ref<GroupBackupState> s = RecoveryFixture::SmallGroup();
      s->instances[1].isPruned = c.pruned;
      if (c.unfinished) {
         s->instances[1].completionTime = Timestamp();
      }
      TavError err;
      std::string text = Build(*s, false, c.allow, err);
      if (c.refusal != nullptr) {
         EXPECT_NE(TavTest::ErrorText(err).find(c.refusal), std::string::npos) << TavTest::ErrorText(err);
      } else {
         ASSERT_OK(err);
         EXPECT_NE(text.find("instance.1.complete = \"" + std::to_string(RecoveryFixture::kNow) + "\""),
                   std::string::npos);
      }
      // The full form writes the same group with its flags.
      Build(*s, true, false, err);
      EXPECT_OK(err);
   }
}

TEST(BackupRecoveryUtilTest, EdgesOfTheFullForm)
{
   Kernix::Ref<GroupBackupState> s = RecoveryFixture::SmallGroup();
   s->instances[1].completionTime = Timestamp();
   s->opInProgress = "CommitToImage";
   // A chain that comes back to its base must not make the walk run forever.
   s->diskInstancesByDisk[0][0].childInstanceKey = DbKey(10);
   TavError err;
   std::string text = Build(*s, true, false, err);
   ASSERT_OK(err);
   EXPECT_NE(text.find("instance.1.isComplete = \"0\""), std::string::npos);
   EXPECT_EQ(text.find("instance.1.complete ="), std::string::npos);
   EXPECT_NE(text.find("group.opinprogress = \"CommitToImage\""), std::string::npos);
   EXPECT_EQ(text.find("group.opgik"), std::string::npos);
   EXPECT_NE(text.find("disk.1.numDiskInstances = \"0\""), std::string::npos);
   EXPECT_EQ(text.find("disk.1.instance."), std::string::npos);
   EXPECT_NE(text.find("disk.0.instance.3.isNonHierarchy = \"1\""), std::string::npos);
   EXPECT_EQ(text.find("disk.0.instance.4."), std::string::npos);
}

TEST(BackupRecoveryUtilTest, RecoveryFileNames)
{
   Kernix::Ref<GroupBackupState> s = RecoveryFixture::SmallGroup();
   EXPECT_EQ(TavServer::RecoveryFileName(s->group.groupID), "tavgrp.grp-1.txt");
   EXPECT_EQ(TavServer::RecoveryFileName(s->group.groupID, "temp"), "tavgrp_grp-1.temp.txt");
   EXPECT_EQ(TavServer::RecoveryFilePath(s->group, "temp"), Path("ds1", "grp-1/conf/tavgrp_grp-1.temp.txt"));
}

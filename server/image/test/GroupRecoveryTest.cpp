// Recording a group's recovery file and rebuilding the group's rows from it,
// on a real group database in a temporary datastore: the group is recorded,
// its rows are scrubbed, the group row and its configured disks are added
// again as the group creation does, and the recovery must bring back the
// rest.
#include "server/image/GroupRecovery.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "server/db/BackupStateHolder.h"
#include "server/db/GroupBackupState.h"
#include "server/image/BackupRecoveryUtil.h"
#include "server/image/RecoveryFileWriter.h"
#include "server/image/TavDict.h"
#include "server/image/test/RecoveryFixture.h"
#include "shared/TavErrorCode.h"
#include "tests/support/DbTestEnv.h"
#include "tests/support/FileEvents.h"
#include "tests/support/TavTestSupport.h"

using namespace TavServer;
using namespace TavServer::GroupRecovery;

namespace {

std::string ReadAll(const std::string& path)
{
   std::ifstream in(path, std::ios::binary);
   std::stringstream s;
   s << in.rdbuf();
   return s.str();
}

void WriteAll(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

bool Mentions(const TavError& err, const std::string& text)
{
   return err.IsError() && TavTest::ErrorText(err).find(text) != std::string::npos;
}

// Replaces the value of key in a recovery text.
std::string WithValue(std::string text, const std::string& key, const std::string& value)
{
   const std::string head = key + " = \"";
   size_t at = text.find("\n" + head);
   EXPECT_NE(at, std::string::npos) << key;
   if (at == std::string::npos)
      return text;
   at += 1 + head.size();
   size_t end = text.find('"', at);
   return text.replace(at, end - at, value);
}

// Marks the disk's last record (the running point of the reduced form)
// complete, with the values a complete record carries.
std::string WithCompleteRunningPoint(const std::string& text)
{
   return WithValue(text, "disk.0.instance.1.isComplete", "1") +
          "disk.0.instance.1.groupInstance = \"0\"\ndisk.0.instance.1.transferBytes = \"0\"\n"
          "disk.0.instance.1.transferSeconds = \"0\"\ndisk.0.instance.1.quiescedType = \"0\"\n";
}

class GroupRecoveryTest : public DbTest {
protected:
   void SetUp() override
   {
      DbTest::SetUp();
      static bool once = [] {
         TavDict::InitLock();
         return true;
      }();
      (void)once;
      static int counter = 0;
      ++counter;
      g = Gid("rgroup-" + std::to_string(counter));
      d1 = Did("rdisk-" + std::to_string(counter));
      dir = Path("ds1", "rgrp" + std::to_string(counter));
      std::filesystem::create_directories(dir.FullPath());
      GroupRecovery::Init();
   }
   void TearDown() override
   {
      db.Release();
      DbEngineCache::Get().RemoveGroup(g);
      DbTest::TearDown();
   }

   // The group as the creation leaves it: its row (with "ADD" in progress
   // until cleared) and its configured disk.
   void AddGroupAndDisk(bool clearAdd)
   {
      ASSERT_OK(db.AddGroup(g, dir, 15, RetentionPolicyRef(), false, "site-a", false, 30));
      ASSERT_OK(db.AddDisk(g, d1, dir.Join("disk.zimg"), "cid-0", false, 0, false, std::nullopt));
      if (clearAdd) {
         ASSERT_OK(db.ClearOpInProgress(g, "ADD"));
      }
   }

   void MakeGroup()
   {
      ASSERT_OK(DistDb::NewAtPath(g, dir.FullPath(), kHostA, db));
      AddGroupAndDisk(true);
   }

   // A group with one finished instance, recorded in the reduced form; the
   // file's text in text.
   void RecordOneInstance(std::string& text)
   {
      MakeGroup();
      AddInstance(0);
      ASSERT_OK(RecordState(g, false));
      text = ReadAll(FinalFile());
   }

   // One finished instance with one configuration file and the disk's
   // instance, recorded as a session records them.
   void AddInstance(int n)
   {
      const Timestamp start(RecoveryFixture::kNow - 600 + n * 100, 0), done(RecoveryFixture::kNow - 550 + n * 100, 0);
      DbKey key;
      ASSERT_OK(db.StartNewInstance(g, "label-" + std::to_string(n), n, 1, 1, start, "snap", key));
      ASSERT_OK(db.AddFileWithInstance(g, key, 0, "vm.qcf", "vm-" + std::to_string(n) + ".qcf", start, 1,
                                       "digest" + std::to_string(n), true, done, 321));
      DbDiskInfo row;
      ASSERT_OK(db.GetDiskInfo(d1, row));
      DbDiskInstance current;
      ASSERT_OK(db.GetDiskInstance(row.currentInstanceKey, current));
      ASSERT_OK(db.AddDiskInstance(d1, false, current.diskInstanceKey, current.depth + 1, std::nullopt, row));
      ASSERT_OK(db.SetDiskInstanceBasename(row.tempInstanceKey, "disk-" + std::to_string(n + 1) + ".zimg"));
      ASSERT_OK(db.CommitDiskInstance(d1, false, 5, 4096 * (n + 1), key, 0, std::nullopt, std::nullopt));
      ASSERT_OK(db.CompleteInstance(g, key, 4096 * (n + 1), start, done, 5, 15, n == 0, false));
   }

   // What the rows say, as the full form writes them (keys of rows left
   // out), for comparing a group before and after its rebuild.
   std::string Snapshot()
   {
      Kernix::Ref<GroupBackupState> state;
      EXPECT_OK(db.SelectGroupState(g, state));
      if (!state)
         return "";
      Kernix::Ref<TimestampState> clock = TavTimeUtil::CreateDefaultTimestampState();
      Kernix::Ref<TavDict> w;
      EXPECT_OK(TavDict::Create(nullptr, w));
      EXPECT_OK(BackupRecoveryUtil::BuildRecoveryDict(*state, *clock, true, *w, false));
      std::string text;
      EXPECT_OK(w->ToString(text));
      return text;
   }

   // The rebuild the group creation's "recover" runs: every row of the group
   // goes, the creation adds the group and its configured disk again, then
   // the file brings back the rest.
   TavError ScrubAndRecover(bool* fullForm = nullptr)
   {
      EXPECT_OK(db.ScrubGroup(g));
      AddGroupAndDisk(false);
      bool full = false;
      TavError err = CheckBackupMode(db, g, &full);
      if (fullForm)
         *fullForm = full;
      return err;
   }

   std::string FinalFile() const
   {
      DbGroupInfo row;
      row.groupID = g;
      row.configDirDsPath = dir.Datastore();
      row.configDirRelPath = dir.RelPath();
      return RecoveryFilePath(row).FullPath();
   }
   std::string TempFile() const { return dir.Join(RecoveryFileName(g, "temp")).FullPath(); }

public: // the case tables below change the database themselves
   RecoveryFixture::FixedClock clock;
   Tav_UUID g;
   Tav_DiskUUID d1;
   Path dir;
   DistDb db;
};

} // namespace

TEST_F(GroupRecoveryTest, ReducedFormRoundTripReproducesTheRows)
{
   MakeGroup();
   AddInstance(0);
   AddInstance(1);
   const std::vector<DbDiskInstance> chainBefore = [&] {
      DbDiskInfo row;
      EXPECT_OK(db.GetDiskInfo(d1, row));
      std::vector<DbDiskInstance> out;
      EXPECT_OK(db.GetDiskInstancesForDisk(row, out));
      return out;
   }();
   ASSERT_OK(RecordState(g, false));
   EXPECT_FALSE(std::filesystem::exists(TempFile()));
   ASSERT_TRUE(std::filesystem::exists(FinalFile()));

   bool full = true;
   ASSERT_OK(ScrubAndRecover(&full));
   EXPECT_FALSE(full);

   std::string op;
   TavError opErr = db.GetOpInProgress(g, op);
   EXPECT_TRUE(opErr.IsError() || op.empty()) << op;
   std::vector<DbGroupInstance> instances;
   ASSERT_OK(db.GetGroupInstances(g, DbInstanceFilter(), instances));
   ASSERT_EQ(instances.size(), 2u);
   for (size_t n = 0; n < 2; ++n) {
      SCOPED_TRACE(n);
      EXPECT_EQ(instances[n].instanceLabel, "label-" + std::to_string(n));
      EXPECT_EQ(instances[n].startTime.seconds, RecoveryFixture::kNow - 600 + int64_t(n) * 100);
      EXPECT_EQ(instances[n].transferBytes, 4096 * int64_t(n + 1));
      EXPECT_EQ(instances[n].isPinned, n == 0);
      std::vector<DbFileInfo> files;
      ASSERT_OK(db.GetInstanceFiles(instances[n].groupInstanceKey, files));
      ASSERT_EQ(files.size(), 1u);
      EXPECT_EQ(files[0].basename, "vm-" + std::to_string(n) + ".qcf");
      EXPECT_EQ(files[0].digest, "digest" + std::to_string(n));
      // The reduced form keeps no sizes: a rebuilt file row is complete and
      // empty.
      EXPECT_TRUE(files[0].isComplete);
      EXPECT_EQ(files[0].sizeBytes, 0);
   }
   DbDiskInfo row;
   ASSERT_OK(db.GetDiskInfo(d1, row));
   std::vector<DbDiskInstance> chain;
   ASSERT_OK(db.GetDiskInstancesForDisk(row, chain));
   ASSERT_EQ(chain.size(), chainBefore.size());
   for (size_t i = 0; i < chain.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(chain[i].basename, chainBefore[i].basename);
      EXPECT_EQ(chain[i].isComplete, chainBefore[i].isComplete);
      EXPECT_EQ(chain[i].transferBytes, chainBefore[i].transferBytes);
      EXPECT_EQ(chain[i].groupInstanceKey.Valid(), chainBefore[i].groupInstanceKey.Valid());
   }
   EXPECT_EQ(row.longContentId, "cid-0");
}

TEST_F(GroupRecoveryTest, FullFormRoundTripReproducesTheRows)
{
   DbSettings::OverrideTextForTest("backupMode", "backup_mode_on");
   MakeGroup();
   AddInstance(0);
   AddInstance(1);
   ASSERT_OK(db.SetGroupAutoPin(g, true));
   ASSERT_OK(db.SetDiskSpaceUsed(d1, 1 << 20));
   ASSERT_OK(db.AddOpInProgress(g, "WipeInstances"));
   const std::string before = Snapshot();
   ASSERT_OK(RecordState(g, false));
   EXPECT_FALSE(std::filesystem::exists(TempFile()));

   bool full = false;
   ASSERT_OK(ScrubAndRecover(&full));
   EXPECT_TRUE(full);
   EXPECT_EQ(Snapshot(), before);
   std::string op;
   ASSERT_OK(db.GetOpInProgress(g, op));
   EXPECT_EQ(op, "WipeInstances");
}

// What only the full form keeps: a pruned instance, an image, an
// unconfigured disk (which the creation does not add again), an instance
// still open and a commit to image under way. The open instance comes back
// aborted, as a session cut off at the crash would leave it.
TEST_F(GroupRecoveryTest, FullFormKeepsWhatTheReducedFormCannot)
{
   DbSettings::OverrideTextForTest("backupMode", "backup_mode_on");
   MakeGroup();
   const Tav_DiskUUID d2 = Did("unconf-" + ::ToString(g));
   ASSERT_OK(db.AddDisk(g, d2, dir.Join("unconf.zimg"), "cid-u", false, 3, false, std::nullopt));
   ASSERT_OK(db.SetDiskUnconfigured(d2, true));
   AddInstance(0);
   AddInstance(1);
   std::vector<DbGroupInstance> made;
   ASSERT_OK(db.GetGroupInstances(g, DbInstanceFilter(), made));
   ASSERT_EQ(made.size(), 2u);
   ASSERT_OK(db.MarkInstancePruned(made[0].groupInstanceKey));
   ASSERT_OK(db.AddGroupImage(g, made[1].groupInstanceKey, Path("ds1", "images/img-1"), true, false, true, false));
   ASSERT_OK(db.SetImageReapable(made[1].groupInstanceKey, false));
   ASSERT_OK(db.MarkImageTestBubble(made[1].groupInstanceKey));
   ASSERT_OK(db.SetPreparingCommitToImage(g, made[1].groupInstanceKey));
   ASSERT_OK(db.SetPreparedCommitToImage(g));
   DbKey open;
   ASSERT_OK(db.StartNewInstance(g, "open", 2, 0, 1, Timestamp(RecoveryFixture::kNow - 10, 0), "", open));
   std::string before = Snapshot();
   ASSERT_OK(RecordState(g, false));

   ASSERT_OK(ScrubAndRecover());
   std::string after = Snapshot();
   const std::string aborted = "group.instanceAborted = \"1\"";
   ASSERT_NE(after.find(aborted), std::string::npos) << after;
   after.replace(after.find(aborted), aborted.size(), "group.instanceAborted = \"0\"");
   EXPECT_EQ(after, before);
   std::string op;
   ASSERT_OK(db.GetOpInProgress(g, op));
   EXPECT_EQ(op, "PreparedCTI");
   DbDiskInfo row;
   ASSERT_OK(db.GetDiskInfo(d2, row));
   EXPECT_TRUE(row.isUnconfigured);
   EXPECT_EQ(row.generation, 3);
}

// Rebuild refusals of damaged or inconsistent bodies: each stops before the
// group is usable, and the caller scrubs what was written.
TEST_F(GroupRecoveryTest, InconsistentBodiesAreRefused)
{
   std::string good;
   RecordOneInstance(good);
   struct Case {
      const char* name;
      std::function<std::string(const std::string&)> edit;
      const char* text;
   } cases[] = {
      {"more disks in an instance than the file lists",
       [](const std::string& t) { return WithValue(t, "instance.0.diskCount", "3"); },
       "Instance has more disks (3) than recovery spec defines (1)"},
      {"running point complete in the reduced form", [](const std::string& t) { return WithCompleteRunningPoint(t); },
       "Expecting last disk instance to be incomplete!"},
      {"disk instance of another directory",
       [](const std::string& t) { return WithValue(t, "disk.0.instance.1.path.relpath", "elsewhere/disk-1.zimg"); },
       "Different dirnames for disk instances!"},
      {"a disk expected but not taking part",
       [](const std::string& t) { return WithValue(t, "disk.0.instance.0.groupInstance", "5"); },
       "Expecting 1 disks to restore for instance, but saw 0"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      WriteAll(FinalFile(), c.edit(good));
      ASSERT_OK(db.ScrubGroup(g));
      AddGroupAndDisk(false);
      TavError err = CheckBackupMode(db, g, nullptr);
      EXPECT_TRUE(Mentions(err, c.text)) << TavTest::ErrorText(err);
   }
}

// A complete last record in the full form (a finished move helper) has no
// record after it to name the new link: refused (already by the reader),
// never read past the list.
TEST_F(GroupRecoveryTest, CompleteLastChainRecordIsRefused)
{
   DbSettings::OverrideTextForTest("backupMode", "backup_mode_on");
   std::string text;
   RecordOneInstance(text);
   text = WithCompleteRunningPoint(WithValue(text, "disk.0.instance.0.groupInstance", "5"));
   WriteAll(FinalFile(), text);
   TavError err = ScrubAndRecover();
   EXPECT_TRUE(Mentions(err, "Expecting last disk instance to be incomplete!")) << TavTest::ErrorText(err);
}

// A file that is unusable, or that belongs elsewhere, stops the recovery
// before anything is written; an identity refusal carries the mismatch code.
TEST_F(GroupRecoveryTest, RefusedFiles)
{
   std::string good;
   RecordOneInstance(good);
   struct Case {
      const char* name;
      std::function<std::string(const std::string&)> edit;
      std::function<void(GroupRecoveryTest&)> db; // after the re-add
      const char* text;
      bool mismatch;
   } cases[] = {
      {"newer major version", [](const std::string& t) { return WithValue(t, "state.version.major", "2"); }, nullptr,
       "Unexpected (unsupported) recovery state version", false},
      {"older minor version", [](const std::string& t) { return WithValue(t, "state.version.minor", "5"); }, nullptr,
       "Unexpected (unsupported) recovery state version", false},
      {"another group's file", [](const std::string& t) { return WithValue(t, "group.id", "someone-else"); }, nullptr,
       "'group.id' mismatch", true},
      {"no completion mark", [](const std::string& t) { return t.substr(0, t.find("state.complete")); }, nullptr,
       "Key 'state.complete' is a required header key.", false},
      {"database has one disk more", nullptr,
       [](GroupRecoveryTest& t) {
          ASSERT_OK(t.db.AddDisk(t.g, Did("extra-" + ::ToString(t.g)), t.dir.Join("extra.zimg"), "c", false, 0, false,
                                 std::nullopt));
       },
       "Disk set mismatch.  Database has 2 disks, recovery file has 1", true},
      {"saved disk is not in the database", nullptr, [](GroupRecoveryTest& t) { ASSERT_OK(t.db.RemoveDisk(t.d1)); },
       "Looking for existing disk info for disk", true},
      {"disk base path differs", nullptr,
       [](GroupRecoveryTest& t) {
          ASSERT_OK(t.db.RemoveDisk(t.d1));
          ASSERT_OK(t.db.AddDisk(t.g, t.d1, t.dir.Join("other.zimg"), "cid-0", false, 0, false, std::nullopt));
       },
       "Recovery file base path for disk", true},
      {"native-snapshot use differs", nullptr,
       [](GroupRecoveryTest& t) {
          ASSERT_OK(t.db.RemoveDisk(t.d1));
          ASSERT_OK(t.db.AddDisk(t.g, t.d1, t.dir.Join("disk.zimg"), "cid-0", true, 0, false, std::nullopt));
       },
       "mismatch about disk native snapshot usage", true},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      WriteAll(FinalFile(), c.edit ? c.edit(good) : good);
      ASSERT_OK(db.ScrubGroup(g));
      AddGroupAndDisk(false);
      if (c.db)
         c.db(*this);
      TavError err = CheckBackupMode(db, g, nullptr);
      ASSERT_ERR(err);
      EXPECT_TRUE(Mentions(err, c.text)) << TavTest::ErrorText(err);
      EXPECT_TRUE(Mentions(err, "Loading recovery file: " + FinalFile())) << TavTest::ErrorText(err);
      EXPECT_EQ(err.IsTavCode(TavErrorCode::RecoveryFileMismatch), c.mismatch) << TavTest::ErrorText(err);
      std::vector<DbGroupInstance> instances;
      ASSERT_OK(db.GetGroupInstances(g, DbInstanceFilter(), instances));
      EXPECT_TRUE(instances.empty());
   }
}

// An unconfigured disk is the file's to add; finding it in the database
// already means the database is not the one the file describes.
TEST_F(GroupRecoveryTest, UnconfiguredDiskAlreadyInTheDatabaseIsAMismatch)
{
   MakeGroup();
   const Tav_DiskUUID d2 = Did("unconf-" + ::ToString(g));
   ASSERT_OK(db.AddDisk(g, d2, dir.Join("unconf.zimg"), "cid-u", false, 0, false, std::nullopt));
   ASSERT_OK(db.SetDiskUnconfigured(d2, true));
   ASSERT_OK(RecordState(g, false));
   ASSERT_OK(db.ScrubGroup(g));
   AddGroupAndDisk(false);
   ASSERT_OK(db.AddDisk(g, d2, dir.Join("elsewhere.zimg"), "cid-u", false, 0, false, std::nullopt));
   TavError err = CheckBackupMode(db, g, nullptr);
   EXPECT_TRUE(Mentions(err, "Recovering unconfigured disk")) << TavTest::ErrorText(err);
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::RecoveryFileMismatch);

   // Without it, the file brings it back unconfigured.
   ASSERT_OK(db.ScrubGroup(g));
   AddGroupAndDisk(false);
   ASSERT_OK(CheckBackupMode(db, g, nullptr));
   DbDiskInfo row;
   ASSERT_OK(db.GetDiskInfo(d2, row));
   EXPECT_TRUE(row.isUnconfigured);
}

TEST_F(GroupRecoveryTest, GroupWithoutRowReadsNoFile)
{
   ASSERT_OK(DistDb::NewAtPath(g, dir.FullPath(), kHostA, db));
   TavError err = CheckBackupMode(db, g, nullptr);
   EXPECT_TRUE(Mentions(err, "Cannot recover a group that doesn't exist in the database.")) << TavTest::ErrorText(err);
   DbSettings::OverrideTextForTest("backupMode", "sometimes");
   err = CheckBackupMode(db, g, nullptr);
   EXPECT_TRUE(Mentions(err, "Invalid backup mode! Valid backupMode values are backup_mode_on and backup_mode_off."))
      << TavTest::ErrorText(err);
}

// The reduced form refuses an unfinished instance unless allowed; the last
// good file stays.
TEST_F(GroupRecoveryTest, UnfinishedInstanceIsNotRecordedUnlessAllowed)
{
   std::string good;
   RecordOneInstance(good);
   DbKey key;
   ASSERT_OK(db.StartNewInstance(g, "open", 9, 0, 1, Timestamp(RecoveryFixture::kNow, 0), "", key));
   TavError err = RecordState(g, false);
   EXPECT_TRUE(Mentions(err, "I refuse to save state of in-progress groups.")) << TavTest::ErrorText(err);
   EXPECT_TRUE(Mentions(err, "Error recording group state for group")) << TavTest::ErrorText(err);
   EXPECT_EQ(ReadAll(FinalFile()), good);
   ASSERT_OK(RecordState(g, true));
   EXPECT_NE(ReadAll(FinalFile()), good);
}

// A crash after the temporary file was written and before it was moved
// leaves the last complete file; the next recording replaces both.
TEST_F(GroupRecoveryTest, CrashBeforeTheMoveKeepsTheLastGoodFile)
{
   std::string good;
   RecordOneInstance(good);
   DbGroupInfo row;
   ASSERT_OK(db.GetGroupInfo(g, row));

   pid_t child = fork();
   ASSERT_GE(child, 0);
   if (child == 0) {
      RecoveryFileWriter writer;
      if (BackupRecoveryUtil::OpenRecoveryFile(row, false, writer).IsError() ||
          BackupRecoveryUtil::WriteRecoveryContent(writer, "group.id = \"half").IsError()) {
         _exit(2);
      }
      _exit(0); // dies with the temporary file written and not moved
   }
   int status = 0;
   ASSERT_EQ(waitpid(child, &status, 0), child);
   ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
   EXPECT_EQ(ReadAll(FinalFile()), good);
   EXPECT_EQ(ReadAll(TempFile()), "group.id = \"half");

   // What the crash left still recovers the group.
   ASSERT_OK(ScrubAndRecover());
   std::vector<DbGroupInstance> instances;
   ASSERT_OK(db.GetGroupInstances(g, DbInstanceFilter(), instances));
   EXPECT_EQ(instances.size(), 1u);

   ASSERT_OK(db.SetGroupRpo(g, 30));
   ASSERT_OK(RecordState(g, false));
   EXPECT_FALSE(std::filesystem::exists(TempFile()));
   EXPECT_NE(ReadAll(FinalFile()).find("group.rpo = \"30\""), std::string::npos);
}

// The text is flushed before the rename and the folder after it, so the
// file a write reported survives a power loss; a folder flush that fails
// fails the write.
TEST_F(GroupRecoveryTest, TheNewFileIsFlushedRenamedAndItsFolderFlushed)
{
   MakeGroup();
   ASSERT_OK(RecordState(g, false));
   DbGroupInfo row;
   ASSERT_OK(db.GetGroupInfo(g, row));
   namespace FileEvents = TavTest::FileEvents;
   const std::string temp = FileEvents::Canonical(TempFile()), final = FileEvents::Canonical(FinalFile());
   const std::string folder = FileEvents::Canonical(dir.FullPath());
   const std::string name = final.substr(final.rfind('/') + 1);
   FileEvents::Scope record(dir.FullPath());
   Path written;
   ASSERT_OK(BackupRecoveryUtil::WriteRecoveryFile(row, "group.rpo = \"17\"\n", true, written));
   const std::vector<std::string> events = FileEvents::Events();
   std::vector<std::string> kinds;
   for (const std::string& e : events)
      kinds.push_back(e.substr(0, e.find(": ")));
   EXPECT_EQ(kinds, (std::vector<std::string>{"flush " + temp, "flush-folder " + folder, "rename " + temp + " " + final,
                                              "flush-folder " + folder}))
      << testing::PrintToString(events);
   const std::string& last = events.back();
   EXPECT_NE(last.find(" " + name), std::string::npos) << last;
   EXPECT_EQ(last.find(temp.substr(temp.rfind('/') + 1)), std::string::npos) << last;

   FileEvents::FailFolderFlushes(dir.FullPath());
   TavError err = BackupRecoveryUtil::WriteRecoveryFile(row, "group.rpo = \"18\"\n", true, written);
   EXPECT_TAV_CODE(err, TavErrorClass::Errno, EIO);
}

TEST_F(GroupRecoveryTest, TooBigTextLeavesTheFinalFile)
{
   MakeGroup();
   ASSERT_OK(RecordState(g, false));
   const std::string good = ReadAll(FinalFile());
   DbGroupInfo row;
   ASSERT_OK(db.GetGroupInfo(g, row));
   Path written;
   ASSERT_OK(BackupRecoveryUtil::WriteRecoveryFile(row, std::string(kMaxRecoveryFileSize, 'x'), true, written));
   EXPECT_EQ(written.FullPath(), FinalFile());
   EXPECT_EQ(std::filesystem::file_size(FinalFile()), kMaxRecoveryFileSize);
   WriteAll(FinalFile(), good);
   TavError err = BackupRecoveryUtil::WriteRecoveryFile(row, std::string(kMaxRecoveryFileSize + 1, 'x'), true, written);
   EXPECT_TRUE(Mentions(err, "Recovery file is too big (4194305 bytes, max 4194304).  Will not be read back in."))
      << TavTest::ErrorText(err);
   EXPECT_EQ(ReadAll(FinalFile()), good);
}

// Backup mode: a loaded group's database writes rewrite the file through
// the hooks; once the group's removal has disabled its backup, neither they
// nor a recording touch it.
TEST_F(GroupRecoveryTest, BackupModeWritesFollowTheDatabase)
{
   DbSettings::OverrideTextForTest("backupMode", "backup_mode_on");
   MakeGroup();
   DbServices::Hooks hooks;
   const Tav_UUID loaded = g;
   hooks.groupLoaded = [loaded](const Tav_UUID& id) { return id == loaded; };
   hooks.buildRecovery = &BuildRecoveryText;
   hooks.writeRecovery = &WriteRecoveryText;
   DbServices::Install(hooks);

   ASSERT_OK(db.SetGroupRpo(g, 45));
   const std::string afterRpo = ReadAll(FinalFile());
   EXPECT_NE(afterRpo.find("group.rpo = \"45\""), std::string::npos);
   EXPECT_NE(afterRpo.find("state.backupmode = \"1\""), std::string::npos);
   EXPECT_FALSE(std::filesystem::exists(TempFile()));

   std::vector<Path> removed;
   ASSERT_OK(RemoveRecoveryFile(db, g, [&removed](const Path& p) {
      removed.push_back(p);
      return TavError::NONE;
   }));
   ASSERT_EQ(removed.size(), 2u);
   EXPECT_EQ(removed[0].FullPath(), FinalFile());
   EXPECT_EQ(removed[1].FullPath(), TempFile());
   ASSERT_OK(db.SetGroupRpo(g, 60));
   ASSERT_OK(RecordState(g, false));
   EXPECT_EQ(ReadAll(FinalFile()), afterRpo);
}

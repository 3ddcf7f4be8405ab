// Recording a group's recovery file and rebuilding the group's rows from it
// (GroupRecoveryFixture.h).
#include "server/image/GroupRecovery.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "server/db/BackupStateHolder.h"
#include "server/image/RecoveryFileWriter.h"
#include "server/image/test/GroupRecoveryFixture.h"
#include "platform/kernix/Stress.h"
#include "server/storage/LocalFileOptions.h"
#include "shared/TavErrorCode.h"
#include "tests/support/DbTestEnv.h"
#include "tests/support/FileEvents.h"
#include "tests/support/TavTestSupport.h"

using namespace RecoveryFixture;
using GroupRecoveryTest = GroupRecoveryFixture;

// The group here has two finished instances and no backup mode override, so the recording takes
// the reduced form. The test follows the whole path: rows to file, rows scrubbed, file back to
// rows.
TEST_F(GroupRecoveryTest, ReducedFormRoundTripReproducesTheRows)
{
   MakeGroup();
   AddInstance(0);
   AddInstance(1);
   // The chain is copied out before the scrub, as there would be nothing left to compare with
   // afterwards. The lambda returns a vector, so it uses EXPECT_OK: a fatal gtest assertion can
   // only stand in a function returning void.
   const std::vector<DbDiskInstance> chainBefore = [&] {
      DbDiskInfo row;
      EXPECT_OK(db.GetDiskInfo(d1, row));
      std::vector<DbDiskInstance> out;
      EXPECT_OK(db.GetDiskInstancesForDisk(row, out));
      return out;
   }();
   ASSERT_OK(RecordState(g, false));
   // The recording ends by moving the temporary file onto the final name, so a finished one leaves
   // only the final file.
   EXPECT_FALSE(std::filesystem::exists(TempFile()));
   ASSERT_TRUE(std::filesystem::exists(FinalFile()));

   // Starts at the opposite of the expected value, so the check below also fails when the recovery
   // leaves it unset.
   bool full = true;
   ASSERT_OK(ScrubAndRecover(&full));
   EXPECT_FALSE(full);

   std::string op;
   TavError opErr = db.GetOpInProgress(g, op);
   // Both an error and an empty name count as no operation in progress; only a name that is really
   // there fails.
   EXPECT_TRUE(opErr.IsError() || op.empty()) << op;
   std::vector<DbGroupInstance> instances;
   ASSERT_OK(db.GetGroupInstances(g, DbInstanceFilter(), instances));
   ASSERT_EQ(instances.size(), 2u);
   for (size_t n = 0; n < 2; ++n) {
      SCOPED_TRACE(n);
      EXPECT_EQ(instances[n].instanceLabel, "label-" + std::to_string(n));
      // Instance 0 started at kNow - 600 and instance 1 at kNow - 500, with 4096 and 8192 bytes
      // sent; only instance 0 is pinned. Values that differ by instance show rows that come back
      // swapped or merged.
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
   // Has to be fatal: the loop runs over the rebuilt chain and uses the same index in the saved
   // one.
   ASSERT_EQ(chain.size(), chainBefore.size());
   for (size_t i = 0; i < chain.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(chain[i].basename, chainBefore[i].basename);
      EXPECT_EQ(chain[i].isComplete, chainBefore[i].isComplete);
      EXPECT_EQ(chain[i].transferBytes, chainBefore[i].transferBytes);
      // Only whether a disk instance is tied to a group instance is compared, not the key itself,
      // because the group instances it refers to were inserted anew.
      EXPECT_EQ(chain[i].groupInstanceKey.Valid(), chainBefore[i].groupInstanceKey.Valid());
   }
   // The disk row was read after the recovery, so this is the content id of the rebuilt disk.
   EXPECT_EQ(row.longContentId, "cid-0");
}

TEST_F(GroupRecoveryTest, FullFormRoundTripReproducesTheRows)
{
   // The mode has to be set before the recording, since it decides the form that is written; the
   // same steps without it give the reduced form in the test above.
   DbSettings::OverrideTextForTest("backupMode", "backup_mode_on");
   MakeGroup();
   AddInstance(0);
   AddInstance(1);
   // These three add group, disk and operation state on top of what the instances bring, so the
   // snapshot comparison covers more than the instance rows.
   ASSERT_OK(db.SetGroupAutoPin(g, true));
   ASSERT_OK(db.SetDiskSpaceUsed(d1, 1 << 20));
   ASSERT_OK(db.AddOpInProgress(g, "WipeInstances"));
   const std::string before = Snapshot();
   ASSERT_OK(RecordState(g, false));
   EXPECT_FALSE(std::filesystem::exists(TempFile()));

   // Starts false for the same reason it starts true in the reduced test: the recovery has to set
   // it.
   bool full = false;
   ASSERT_OK(ScrubAndRecover(&full));
   EXPECT_TRUE(full);
   EXPECT_EQ(Snapshot(), before);
   std::string op;
   // The reduced test accepts a missing operation; here it has to come back under its own name.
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
   // The id is built from the group's id, so it differs from one group to the next.
   const Tav_DiskUUID d2 = Did("unconf-" + ::ToString(g));
   ASSERT_OK(db.AddDisk(g, d2, dir.Join("unconf.zimg"), "cid-u", false, 3, false, std::nullopt));
   // The disk is added as an ordinary one with generation 3 and only then marked unconfigured.
   // Both values are read back at the end of the test.
   ASSERT_OK(db.SetDiskUnconfigured(d2, true));
   MakeDiskFile(dir.Join("unconf.zimg"));
   AddInstance(0);
   AddInstance(1);
   std::vector<DbGroupInstance> made;
   ASSERT_OK(db.GetGroupInstances(g, DbInstanceFilter(), made));
   ASSERT_EQ(made.size(), 2u);
   // Each instance has its own part: the first is pruned, the second becomes the image and also
   // the target of the commit.
   ASSERT_OK(db.MarkInstancePruned(made[0].groupInstanceKey));
   ASSERT_OK(db.AddGroupImage(g, made[1].groupInstanceKey, Path("ds1", "images/img-1"), true, false, true, false));
   ASSERT_OK(db.SetImageReapable(made[1].groupInstanceKey, false));
   ASSERT_OK(db.MarkImageTestBubble(made[1].groupInstanceKey));
   // The two steps go in this order because the second names only the group; the instance is given
   // by the first. The operation read back at the end is the one the second step leaves.
   ASSERT_OK(db.SetPreparingCommitToImage(g, made[1].groupInstanceKey));
   ASSERT_OK(db.SetPreparedCommitToImage(g));
   DbKey open;
   // Started and never finished, with a start time of kNow - 10, which makes it newer than the
   // other two instances.
   ASSERT_OK(db.StartNewInstance(g, "open", 2, 0, 1, Timestamp(RecoveryFixture::kNow - 10, 0), "", open));
   std::string before = Snapshot();
   ASSERT_OK(RecordState(g, false));

   ASSERT_OK(ScrubAndRecover());
   std::string after = Snapshot();
   const std::string aborted = "group.instanceAborted = \"1\"";
   // The abort mark is the one difference allowed. Its first occurrence is set back to 0 before
   // the comparison, so a further instance that came back aborted would still fail the test.
   ASSERT_NE(after.find(aborted), std::string::npos) << after;
   after.replace(after.find(aborted), aborted.size(), "group.instanceAborted = \"0\"");
   EXPECT_EQ(Restamp(after), before);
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
   // Each case edits the same good text, so the cases do not build on each other; the last field
   // is a part of the error that the edit has to cause.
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
       [this](const std::string& t) {
          // The directory and the file are really made, so the refusal comes from the two chain
          // records lying in different directories and not from a file that cannot be found.
          std::filesystem::create_directories(Path(dir.Datastore(), "elsewhere").FullPath());
          MakeDiskFile(Path(dir.Datastore(), "elsewhere/disk-1.zimg"));
          return WithValue(t, "disk.0.instance.1.path.relpath", "elsewhere/disk-1.zimg");
       },
       "Different dirnames for disk instances!"},
      {"a disk expected but not taking part",
       [](const std::string& t) { return WithValue(t, "disk.0.instance.0.groupInstance", "5"); },
       "Expecting 1 disks to restore for instance, but saw 0"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      WriteAll(FinalFile(), Restamp(c.edit(good)));
      // Scrubbing and adding the group again in each round removes what the refused recovery of
      // the round before may have written. Without it a case could fail on leftover rows and not
      // on its own edit.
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
   // The inner edit unties the first chain record from the recorded instance, the outer one then
   // marks the last record complete. Restamp comes after both, as it has to cover the final text.
   text = WithCompleteRunningPoint(WithValue(text, "disk.0.instance.0.groupInstance", "5"));
   WriteAll(FinalFile(), Restamp(text));
   TavError err = ScrubAndRecover();
   EXPECT_TRUE(Mentions(err, "Expecting last disk instance to be incomplete!")) << TavTest::ErrorText(err);
}

// A file that is unusable, or that belongs elsewhere, stops the recovery
// before anything is written; an identity refusal carries the mismatch code.
TEST_F(GroupRecoveryTest, RefusedFiles)
{
   std::string good;
   RecordOneInstance(good);
   // A case changes either the file or the database, never both, and leaves the other function
   // null. The flag tells whether the refusal has to carry the mismatch code or must not carry it.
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
          // The re-add gave the database one disk and this makes two, while the file still lists
          // one.
          ASSERT_OK(t.db.AddDisk(t.g, Did("extra-" + ::ToString(t.g)), t.dir.Join("extra.zimg"), "c", false, 0, false,
                                 std::nullopt));
       },
       "Disk set mismatch.  Database has 2 disks, recovery file has 1", true},
      {"saved disk is not in the database", nullptr, [](GroupRecoveryTest& t) { ASSERT_OK(t.db.RemoveDisk(t.d1)); },
       "Looking for existing disk info for disk", true},
      {"disk base path differs", nullptr,
       [](GroupRecoveryTest& t) {
          // The disk goes out and comes back under the same id, so it is still found by the
          // recovery and only its path, other.zimg in place of disk.zimg, can be refused.
          ASSERT_OK(t.db.RemoveDisk(t.d1));
          ASSERT_OK(t.db.AddDisk(t.g, t.d1, t.dir.Join("other.zimg"), "cid-0", false, 0, false, std::nullopt));
       },
       "Recovery file base path for disk", true},
      {"native-snapshot use differs", nullptr,
       [](GroupRecoveryTest& t) {
          // The id and path stay the same and only the native snapshot argument is true, so the
          // recovery gets past the path check to this one.
          ASSERT_OK(t.db.RemoveDisk(t.d1));
          ASSERT_OK(t.db.AddDisk(t.g, t.d1, t.dir.Join("disk.zimg"), "cid-0", true, 0, false, std::nullopt));
       },
       "mismatch about disk native snapshot usage", true},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // A case without an edit writes the good file unchanged, which leaves the database change as
      // the only possible cause of the refusal.
      WriteAll(FinalFile(), c.edit ? c.edit(good) : good);
      ASSERT_OK(db.ScrubGroup(g));
      AddGroupAndDisk(false);
      // Runs after the re-add because it changes the rows the re-add made. A fatal assertion
      // inside it returns from the callback only, so the loop would still go on to the recovery.
      if (c.db)
         c.db(*this);
      TavError err = CheckBackupMode(db, g, nullptr);
      ASSERT_ERR(err);
      EXPECT_TRUE(Mentions(err, c.text)) << TavTest::ErrorText(err);
      // The error has to name the file as well as the cause, so the context added around the
      // refusal is checked too.
      EXPECT_TRUE(Mentions(err, "Loading recovery file: " + FinalFile())) << TavTest::ErrorText(err);
      // Compared for equality, so it works both ways: a file of another group or disk set must
      // have the code, and a file that is merely unusable must not.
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
   MakeDiskFile(dir.Join("unconf.zimg"));
   // The file now describes both disks. The scrub and re-add that follow bring back only the
   // ordinary one, which is the state a normal recovery starts from.
   ASSERT_OK(RecordState(g, false));
   ASSERT_OK(db.ScrubGroup(g));
   AddGroupAndDisk(false);
   // The same disk id, at another path, is put in the database ahead of the recovery that would
   // add it.
   ASSERT_OK(db.AddDisk(g, d2, dir.Join("elsewhere.zimg"), "cid-u", false, 0, false, std::nullopt));
   TavError err = CheckBackupMode(db, g, nullptr);
   EXPECT_TRUE(Mentions(err, "Recovering unconfigured disk")) << TavTest::ErrorText(err);
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::RecoveryFileMismatch);

   // Without it, the file brings it back unconfigured.
   ASSERT_OK(db.ScrubGroup(g));
   // Only the ordinary disk is added here, so the row read below for the second disk can come from
   // nowhere but the file.
   AddGroupAndDisk(false);
   ASSERT_OK(CheckBackupMode(db, g, nullptr));
   DbDiskInfo row;
   ASSERT_OK(db.GetDiskInfo(d2, row));
   EXPECT_TRUE(row.isUnconfigured);
}

TEST_F(GroupRecoveryTest, GroupWithoutRowReadsNoFile)
{
   // Opens a database for the group without adding the group's row to it.
   ASSERT_OK(DistDb::NewAtPath(g, dir.FullPath(), kHostA, db));
   TavError err = CheckBackupMode(db, g, nullptr);
   EXPECT_TRUE(Mentions(err, "Cannot recover a group that doesn't exist in the database.")) << TavTest::ErrorText(err);
   // The group still has no row, yet the error is now about the setting: the mode is judged before
   // the row is looked for.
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
   // An instance that is started and not finished is what makes the group count as in progress.
   DbKey key;
   ASSERT_OK(db.StartNewInstance(g, "open", 9, 0, 1, Timestamp(RecoveryFixture::kNow, 0), "", key));
   TavError err = RecordState(g, false);
   EXPECT_TRUE(Mentions(err, "I refuse to save state of in-progress groups.")) << TavTest::ErrorText(err);
   // Both the reason and the outer message that names the recording have to be in the one error.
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
   // The row is read before the fork, so the child works from its copy and makes no database call
   // of its own.
   ASSERT_OK(db.GetGroupInfo(g, row));

   // The child plays the process that crashes. It leaves through _exit, which runs no destructors
   // and no exit handlers, so the writer gets no chance to move or clean up its file and gtest
   // does not finish a second time.
   pid_t child = fork();
   ASSERT_GE(child, 0);
   if (child == 0) {
      RecoveryFileWriter writer;
      if (BackupRecoveryUtil::OpenRecoveryFile(row, false, writer).IsError() ||
          BackupRecoveryUtil::WriteRecoveryContent(writer, "group.id = \"half").IsError()) {
         // A separate exit code for a failed open or write. The parent insists on 0, so the test
         // cannot pass when the temporary file was never written.
         _exit(2);
      }
      _exit(0); // dies with the temporary file written and not moved
   }
   int status = 0;
   ASSERT_EQ(waitpid(child, &status, 0), child);
   ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
   EXPECT_EQ(ReadAll(FinalFile()), good);
   // _exit flushes no buffers of the C or C++ library, so finding the whole text here shows that
   // the writer had already handed it to the system.
   EXPECT_EQ(ReadAll(TempFile()), "group.id = \"half");

   // What the crash left still recovers the group.
   ASSERT_OK(ScrubAndRecover());
   std::vector<DbGroupInstance> instances;
   ASSERT_OK(db.GetGroupInstances(g, DbInstanceFilter(), instances));
   EXPECT_EQ(instances.size(), 1u);

   // A changed value makes the next file differ from the old one, and the check at the end can
   // then tell that the new text was moved into place over both leftovers.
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
   // The expected events are put together from these paths, so they are brought to the same
   // canonical form the recorder is compared in.
   const std::string temp = FileEvents::Canonical(TempFile()), final = FileEvents::Canonical(FinalFile());
   const std::string folder = FileEvents::Canonical(dir.FullPath());
   const std::string name = final.substr(final.rfind('/') + 1);
   // Recording begins after the first RecordState, so only the events of the one write below are
   // collected.
   FileEvents::Scope record(dir.FullPath());
   Path written;
   ASSERT_OK(BackupRecoveryUtil::WriteRecoveryFile(row, "group.rpo = \"17\"\n", true, written));
   const std::vector<std::string> events = FileEvents::Events();
   std::vector<std::string> kinds;
   for (const std::string& e : events)
      kinds.push_back(e.substr(0, e.find(": ")));
   // The order is the point. The text is flushed first, then the folder while it holds the
   // temporary name, then comes the rename, and last the folder again so that the new name is kept
   // too. The part of an event after the colon is cut off for this comparison.
   EXPECT_EQ(kinds, (std::vector<std::string>{"flush " + temp, "flush-folder " + folder, "rename " + temp + " " + final,
                                              "flush-folder " + folder}))
      << testing::PrintToString(events);
   // The uncut last event tells what the folder held at that flush: the final name and no longer
   // the temporary one, which proves that the rename had taken effect before it.
   const std::string& last = events.back();
   EXPECT_NE(last.find(" " + name), std::string::npos) << last;
   EXPECT_EQ(last.find(temp.substr(temp.rfind('/') + 1)), std::string::npos) << last;

   // From here folder flushes below this path fail, and the write has to pass on the EIO and not
   // report success.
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
   // Exactly the maximum, 4194304 bytes, is still accepted; the limit is inclusive.
   ASSERT_OK(BackupRecoveryUtil::WriteRecoveryFile(row, std::string(kMaxRecoveryFileSize, 'x'), true, written));
   EXPECT_EQ(written.FullPath(), FinalFile());
   EXPECT_EQ(std::filesystem::file_size(FinalFile()), kMaxRecoveryFileSize);
   // The write at the limit replaced the file, so the good text is put back. Otherwise the last
   // check could not show that the refused write left it alone.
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
   // The hooks connect database writes to the real build and write functions. They answer for this
   // group only, and the lambda holds its own copy of the id.
   DbServices::Hooks hooks;
   const Tav_UUID loaded = g;
   hooks.groupLoaded = [loaded](const Tav_UUID& id) { return id == loaded; };
   hooks.buildRecovery = &BuildRecoveryText;
   hooks.writeRecovery = &WriteRecoveryText;
   DbServices::Install(hooks);

   ASSERT_OK(db.SetGroupRpo(g, 45));
   // The test has made no recording of its own up to here, so the text comes from the SetGroupRpo
   // call going through the hooks.
   const std::string afterRpo = ReadAll(FinalFile());
   EXPECT_NE(afterRpo.find("group.rpo = \"45\""), std::string::npos);
   EXPECT_NE(afterRpo.find("state.backupmode = \"1\""), std::string::npos);
   EXPECT_FALSE(std::filesystem::exists(TempFile()));

   std::vector<Path> removed;
   // The callback only notes the paths and reports success. Nothing is deleted, which is why the
   // final file can still be read at the end and compared with its earlier text.
   ASSERT_OK(RemoveRecoveryFile(db, g, [&removed](const Path& p) {
      removed.push_back(p);
      return TavError::NONE;
   }));
   ASSERT_EQ(removed.size(), 2u);
   // The final file is handed over before the temporary one, and the temporary name is handed over
   // even though no such file exists at this point.
   EXPECT_EQ(removed[0].FullPath(), FinalFile());
   EXPECT_EQ(removed[1].FullPath(), TempFile());
   ASSERT_OK(db.SetGroupRpo(g, 60));
   // With the backup disabled a recording still reports success; it just leaves the file as it is,
   // without the new value of 60.
   ASSERT_OK(RecordState(g, false));
   EXPECT_EQ(ReadAll(FinalFile()), afterRpo);
}

// Backup mode: a recovery file that cannot be opened fails the database
// write that needed it with the writer's error and leaves the last good
// file; once the file can be opened again the next write goes through.
TEST_F(GroupRecoveryTest, BackupModeWriteWhoseFileCannotBeOpenedFailsThatWrite)
{
   DbSettings::OverrideTextForTest("backupMode", "backup_mode_on");
   // Few retries and no sleep between them, so that a write that is bound to fail ends at once.
   DbSettings::OverrideForTest("backupNumRetries", 2);
   DbSettings::OverrideForTest("backupRetrySleepTimeUs", 0);
   MakeGroup();
   DbServices::Hooks hooks;
   const Tav_UUID loaded = g;
   hooks.groupLoaded = [loaded](const Tav_UUID& id) { return id == loaded; };
   hooks.buildRecovery = &BuildRecoveryText;
   hooks.writeRecovery = &WriteRecoveryText;
   DbServices::Install(hooks);
   ASSERT_OK(db.SetGroupRpo(g, 45));
   std::string good = ReadAll(FinalFile());

   // Each refusal comes with the step that undoes it. A folder at the temporary name works because
   // a directory cannot be opened for writing; the other one turns on an injected failure.
   struct Refusal {
      const char* name;
      std::function<void()> refuse, lift;
   };
   const std::string temp = TempFile();
   const std::vector<Refusal> refusals = {
      {"a folder at the temporary name", [&] { std::filesystem::create_directory(temp); },
       [&] { std::filesystem::remove(temp); }},
      {"injected open failure", [] { LocalFileOptions::errorsFailNepIOs->level = 1; },
       [] { LocalFileOptions::errorsFailNepIOs->level = 0; }},
   };
   // Every round writes its own value, 50 and then 51, so a file left over from an earlier round
   // cannot satisfy the check.
   int rpo = 50;
   for (const Refusal& r : refusals) {
      SCOPED_TRACE(r.name);
      r.refuse();
      TavError err = db.SetGroupRpo(g, rpo);
      // Lifted before anything is checked, so that a failing assertion cannot leave the obstacle
      // or the injected failure behind for later tests.
      r.lift();
      EXPECT_ERR(err);
      EXPECT_TRUE(Mentions(err, "Error opening recovery file.")) << TavTest::ErrorText(err);
      EXPECT_EQ(ReadAll(FinalFile()), good);
      // The same value is written again, now without the obstacle, and the resulting file becomes
      // the good one that the next round must find untouched.
      ASSERT_OK(db.SetGroupRpo(g, rpo));
      good = ReadAll(FinalFile());
      EXPECT_NE(good.find("group.rpo = \"" + std::to_string(rpo) + "\""), std::string::npos);
      ++rpo;
   }
}

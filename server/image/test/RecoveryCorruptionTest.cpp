// A damaged recovery file never rebuilds a wrong group. Each case damages the
// file of a group with instances (one without configuration files, pins, a
// tiered policy, a disk that joined later) or a disk file it names; the
// recovery must refuse it with an error that names the damaged key or file,
// and leave the database as the creation left it (the caller then removes
// the group) and the file as it was.
#include <gtest/gtest.h>

#include <functional>

#include "server/image/test/GroupRecoveryFixture.h"
#include "tests/support/SysCallCheck.h"
#include "tests/support/TavTestSupport.h"

using namespace RecoveryFixture;

namespace {

// MakeRecordedGroup builds a group and returns the text of its recovery file. The tests damage
// that text, write it back, scrub the group from the database, add the bare group and disk again
// and call CheckBackupMode, which does the recovery. Text gives the database's state, so comparing
// it before and after shows whether a refused file changed anything.
class RecoveryCorruptionTest : public GroupRecoveryFixture {
protected:
   // The group, recorded in one form; its file's text.
   std::string MakeRecordedGroup(bool full)
   {
      // The mode decides which form RecordState writes, so it must be set before the group is
      // recorded. The setting stays in force after this method returns, and the recovery that a
      // test runs next sees the same mode.
      DbSettings::OverrideTextForTest("backupMode", full ? "backup_mode_on" : "backup_mode_off");
      MakeGroup();
      RetentionPolicyRef policy;
      // The first damage case drops the closing parenthesis of this very policy.
      EXPECT_OK(ParseRetentionPolicy("(0,3)", policy));
      EXPECT_OK(db.SetGroupRetentionPolicy(g, policy));
      EXPECT_OK(db.SetGroupRpo(g, 30));
      // Instance 0 is added before the second disk is configured, so it has neither configuration
      // files nor an instance of that disk. Instances 1 and 2 hold both disks, which gives the two
      // disks chains of different origin.
      Instance none = Default(0);
      none.files.clear();
      AddInstance(0, none);
      // The disk's id is built from the group's, so groups with different ids get different joined
      // disks.
      AddConfiguredDisk(Did("joined-" + ::ToString(g)));
      for (int n = 1; n < 3; ++n) {
         Instance i = Default(n);
         i.disks = {d1, configured.back().first};
         AddInstance(n, i);
      }
      // The steps above use EXPECT because a method that returns a value cannot use ASSERT. A
      // caller therefore checks HasFailure before it relies on the text.
      EXPECT_OK(RecordState(g, false));
      return ReadAll(FinalFile());
   }
};

// The text with one more entry `key = "1"` before its last one.
std::string WithEntry(const std::string& text, const std::string& key)
{
   // The new entry goes before the last one so that the file still ends with state.complete and is
   // not taken for a truncated one. The text must contain that key: without it, substr would
   // throw.
   const size_t end = text.rfind("state.complete");
   return text.substr(0, end) + key + " = \"1\"\n" + text.substr(end);
}

// One way to damage a file: edit takes the good text and returns the damaged one, and refusal is a
// part of the error that the recovery must give. With reducedToo false the case runs on the full
// form only.
struct Case {
   const char* name;
   std::function<std::string(const std::string&)> edit;
   const char* refusal; // what the error names
   bool reducedToo = true;
};

} // namespace

TEST_F(RecoveryCorruptionTest, DamagedFilesAreRefusedAndChangeNothing)
{
   // No edit here recomputes the checksum, yet most cases expect an error about the damaged value
   // itself, so those checks must report ahead of the checksum. The two flipped flags are valid
   // values, and only the checksum can catch them. The time limits are tested right at the edge:
   // 946684799 is one second before the start of 2000.
   const Case cases[] = {
      // What was once accepted with a wrong state.
      {"a retention policy cut short",
       [](const std::string& t) { return WithValue(t, "group.retentionPolicy", "(0,3"); },
       "Error reading 'group.retentionPolicy' from recovery file."},
      {"a start that is no number", [](const std::string& t) { return WithValue(t, "instance.0.start", "abc"); },
       "Value 'abc' at 'instance.0.start' is not a 64-bit decimal integer."},
      {"a generation beyond 64 bits", [](const std::string& t) { return WithValue(t, "disk.0.generation", "1e400"); },
       "at 'disk.0.generation' is not a 64-bit decimal integer."},
      {"a pruned flag flipped on", [](const std::string& t) { return WithValue(t, "instance.0.isPruned", "1"); },
       "Recovery file entries do not match 'state.checksum'", false},
      {"a pinned flag flipped off", [](const std::string& t) { return WithValue(t, "instance.0.isPinned", "0"); },
       "Recovery file entries do not match 'state.checksum'"},
      {"a key given twice", [](const std::string& t) { return WithEntry(t, "group.rpo"); },
       "Key 'group.rpo' is given twice"},
      {"a key given twice in another case", [](const std::string& t) { return WithEntry(t, "GROUP.RPO"); },
       "Key 'group.rpo' is given twice"},
      {"created at the smallest time",
       [](const std::string& t) { return WithValue(t, "state.created", "-9223372036854775808"); },
       "Value -9223372036854775808 at 'state.created' is no time between 2000 and 2200."},
      {"created no number", [](const std::string& t) { return WithValue(t, "state.created", "abc"); },
       "Value 'abc' at 'state.created' is not a 64-bit decimal integer."},
      // Truncations.
      {"cut before its last entry", [](const std::string& t) { return t.substr(0, t.find("state.complete")); },
       "Key 'state.complete' is a required header key."},
      {"cut in the middle of an entry",
       [](const std::string& t) { return t.substr(0, t.find("instance.1.label") + 12); }, "Line "},
      {"cut in the middle of a value",
       [](const std::string& t) { return t.substr(0, t.find("instance.1.label") + 22); }, "is not an entry"},
      // Counts out of range.
      {"a group with too many instances",
       [](const std::string& t) { return WithValue(t, "group.instances", "99999999999"); },
       "Value at 'group.instances' (99999999999) doesn't fit in an integer?!"},
      {"a negative instance count", [](const std::string& t) { return WithValue(t, "group.instances", "-2"); },
       "Invalid group.instances count (-2)"},
      {"too many disks", [](const std::string& t) { return WithValue(t, "disk.count", "2000"); },
       "Illegal disk.count 2000"},
      {"too many files", [](const std::string& t) { return WithValue(t, "instance.1.fileCount", "100000"); },
       "Invalid instance.1.fileCount (100000)"},
      {"too many disks in an instance",
       [](const std::string& t) { return WithValue(t, "instance.1.diskCount", "5000"); },
       "Invalid instance.1.diskCount (5000)"},
      {"a huge disk instance count",
       [](const std::string& t) { return WithValue(t, "disk.0.numDiskInstances", "4294967296"); },
       "Value at 'disk.0.numDiskInstances' (4294967296) doesn't fit in an integer?!", false},
      {"a chain record past the counts",
       [](const std::string& t) { return WithEntry(t, "disk.1.instance.4.isComplete"); },
       "Record 'disk.1.instance.4' lies beyond the 4 records"},
      {"a chain record without its file",
       [](const std::string& t) {
          // Cuts out the whole line, from the key through its newline, so that the neighbouring
          // entries stay well formed and only the file name is lost.
          const size_t at = t.find("disk.0.instance.2.path.relpath");
          return t.substr(0, at) + t.substr(t.find('\n', at) + 1);
       },
       "Chain record 'disk.0.instance.2' names no disk file (expecting 'disk.0.instance.2.path')."},
      // Zero bytes.
      {"a zero byte in an entry",
       [](const std::string& t) { return std::string(t).replace(t.find("instance.1.label") + 3, 1, 1, '\0'); },
       "in the entry of key 'ins\\0ance.1.label'"},
      {"a zero byte at the end", [](const std::string& t) { return t + std::string(1, '\0'); },
       "after the entry of key 'state.complete'"},
      // Times and flags out of range.
      {"created before 2000", [](const std::string& t) { return WithValue(t, "state.created", "946684799"); },
       "at 'state.created' is no time between 2000 and 2200."},
      {"created after 2200", [](const std::string& t) { return WithValue(t, "state.created", "9000000000000000000"); },
       "at 'state.created' is no time between 2000 and 2200."},
      {"an age past the smallest time",
       [](const std::string& t) { return WithValue(t, "instance.0.start", "9223372036854775807"); },
       "at 'instance.0.start' gives no time between 2000 and 2200"},
      {"an age making a time before 2000",
       [](const std::string& t) { return WithValue(t, "instance.2.complete", "1000000000"); },
       "at 'instance.2.complete' gives no time between 2000 and 2200"},
      {"a negative age past 2200",
       [](const std::string& t) { return WithValue(t, "instance.0.start", "-9223372036854775807"); },
       "at 'instance.0.start' gives no time between 2000 and 2200"},
      {"a backup mode that is no flag", [](const std::string& t) { return WithValue(t, "state.backupmode", "2"); },
       "Value 2 at 'state.backupmode' is neither 0 nor 1."},
      {"a flag that is no flag", [](const std::string& t) { return WithValue(t, "group.paused", "yes please"); },
       "Value 'yes please' at 'group.paused' is not a flag (0 or 1)."},
      {"a negative patch", [](const std::string& t) { return WithValue(t, "state.version.patch", "-1"); },
       "Unexpected (unsupported) recovery state version 1.18.-1"},
      {"a damaged checksum", [](const std::string& t) { return WithValue(t, "state.checksum", "zz"); },
       "Recovery file entries do not match 'state.checksum' (zz,"},
   };
   // Each form gets a group of its own, recorded anew, so nothing the first pass left behind can
   // make the second one succeed or fail.
   for (const bool full : {false, true}) {
      Forget();
      NewIds();
      const std::string good = MakeRecordedGroup(full);
      // HasFailure covers the whole test so far: a failed recording, or a failed case in the
      // reduced form, stops the test here instead of running the cases on a doubtful file.
      ASSERT_FALSE(HasFailure());
      for (const Case& c : cases) {
         if (!full && !c.reducedToo) {
            continue;
         }
         SCOPED_TRACE(testing::Message() << c.name << (full ? ", full form" : ", reduced form"));
         const std::string damaged = c.edit(good);
         // An edit whose key is absent from this form might change nothing, and the case would
         // then test an undamaged file.
         ASSERT_NE(damaged, good);
         WriteAll(FinalFile(), damaged);
         // The order matters: the old rows go first, then the group and its disk are added as a
         // creation would leave them, and only then is the state taken that a refusal must
         // preserve.
         ASSERT_OK(db.ScrubGroup(g));
         AddGroupAndDisk(false);
         // The full form is compared even when the file is reduced, so that a change to something
         // the reduced form does not record would show too.
         const std::string before = Text(true);
         TavError err = CheckBackupMode(db, g, nullptr);
         EXPECT_TRUE(Mentions(err, c.refusal)) << TavTest::ErrorText(err);
         EXPECT_EQ(Text(true), before) << "the refused file changed the group";
         EXPECT_EQ(ReadAll(FinalFile()), damaged) << "the recovery changed its file";
      }

      // A chain file a prune has merged away since the file was written.
      WriteAll(FinalFile(), good);
      // The recovery file is the good one again, so its checksum matches and only a look at the
      // disk files themselves can refuse it. The file is moved aside, not deleted, because the
      // last step needs it back.
      const Path merged = dir.Join(::ToString(d1) + "-2.zimg");
      const std::string moved = merged.FullPath() + ".away";
      ASSERT_SYS_OK(::rename(merged.FullPath().c_str(), moved.c_str()), merged.FullPath());
      ASSERT_OK(db.ScrubGroup(g));
      AddGroupAndDisk(false);
      const std::string before = Text(true);
      TavError err = CheckBackupMode(db, g, nullptr);
      EXPECT_TRUE(
         Mentions(err, "Disk file " + merged.FullPath() + " of disk " + ::ToString(d1) + " (record 2) is missing"))
         << TavTest::ErrorText(err);
      // Since the refusal left the group as it was, the next two recoveries run on the same rows
      // without another scrub.
      EXPECT_EQ(Text(true), before);
      // A file there that is no disk is not the disk the file names.
      WriteAll(merged.FullPath(), "not a disk");
      err = CheckBackupMode(db, g, nullptr);
      EXPECT_TRUE(Mentions(err, "is not a whole disk")) << TavTest::ErrorText(err);
      EXPECT_EQ(Text(true), before);
      // The rename replaces the text file written over the disk's name, so the real disk is back
      // in one step.
      ASSERT_SYS_OK(::rename(moved.c_str(), merged.FullPath().c_str()), moved);
      // Put back, the same file rebuilds the group.
      EXPECT_OK(CheckBackupMode(db, g, nullptr));
   }
}

// Bit flips anywhere in the file: each is refused without changing anything,
// or (in a comment, say) rebuilds exactly the group that was written.
TEST_F(RecoveryCorruptionTest, BitFlipsNeverRebuildAnotherGroup)
{
   for (const bool full : {false, true}) {
      Forget();
      NewIds();
      const std::string good = MakeRecordedGroup(full);
      ASSERT_FALSE(HasFailure());
      // Taken before the loop, whose first scrub removes the group. It is in the form of the file,
      // because a reduced file can only bring back what it records.
      const std::string written = Text(full);
      // The check after the loop wants more than 80 percent refused: of 100 flips at least 81. It
      // also fails when no flip was made, as 0 is not greater than 0.
      size_t refused = 0, flips = 0;
      // The start at 5 lets the failure message quote the five characters before the flip. Since
      // 97 leaves 1 when divided by 8, each step also moves on to the next bit: byte 5 flips bit
      // 5, byte 102 bit 6, byte 199 bit 7 and byte 296 bit 0.
      for (size_t at = 5; at < good.size(); at += 97) {
         SCOPED_TRACE(testing::Message() << (full ? "full" : "reduced") << " form, byte " << at << " of "
                                         << good.size());
         std::string damaged = good;
         damaged[at] = static_cast<char>(damaged[at] ^ (1 << (at % 8)));
         WriteAll(FinalFile(), damaged);
         ASSERT_OK(db.ScrubGroup(g));
         AddGroupAndDisk(false);
         const std::string before = Text(true);
         ++flips;
         // An error converts to true, so this branch is the refusal and the other one a recovery
         // that went through.
         if (CheckBackupMode(db, g, nullptr)) {
            ++refused;
            EXPECT_EQ(Text(true), before);
         } else {
            // Entries are compared, not the raw text, and in the form that was recorded.
            EXPECT_EQ(Entries(Text(full)), Entries(written))
               << "a flip rebuilt another group: '" << good.substr(at - 5, 20) << "'";
         }
      }
      // Most flips hit an entry; only those in comments and blanks pass.
      EXPECT_GT(refused * 10, flips * 8) << refused << " of " << flips;
   }
}

// Files written before checksums (1.18.0 and older) are read as before.
TEST_F(RecoveryCorruptionTest, FilesWithoutChecksumAreStillRead)
{
   for (const bool full : {false, true}) {
      SCOPED_TRACE(full ? "full form" : "reduced form");
      Forget();
      NewIds();
      const std::string good = MakeRecordedGroup(full);
      // Must be taken before ScrubAndRecover, which replaces the state it describes.
      const std::string written = Text(full);
      // Patch 0 together with the missing checksum entry makes the text look like a file from
      // before checksums. The erase takes the entry's newline too, so no blank line is left.
      std::string old = WithValue(good, "state.version.patch", "0");
      const size_t at = old.find("state.checksum");
      old.erase(at, old.find('\n', at) + 1 - at);
      WriteAll(FinalFile(), old);
      ASSERT_OK(ScrubAndRecover());
      EXPECT_EQ(Entries(Text(full)), Entries(written));
   }
}

// An old file (no checksum to catch the damage) that has lost a disk's base
// record is refused, naming the record, and changes nothing.
TEST_F(RecoveryCorruptionTest, AnOldFileWithoutABaseRecordIsRefused)
{
   for (const bool full : {false, true}) {
      SCOPED_TRACE(full ? "full form" : "reduced form");
      Forget();
      NewIds();
      const std::string good = MakeRecordedGroup(full);
      std::string old = WithValue(good, "state.version.patch", "0");
      size_t at = old.find("state.checksum");
      old.erase(at, old.find('\n', at) + 1 - at);
      // Removes each entry of the base record. The leading newline ties the match to the start of
      // a line. The erase begins after it and ends with the entry's own newline, so the kept
      // newline lets the next search find an entry that follows directly.
      while ((at = old.find("\ndisk.0.instance.0.")) != std::string::npos) {
         old.erase(at + 1, old.find('\n', at + 1) - at);
      }
      WriteAll(FinalFile(), old);
      ASSERT_OK(db.ScrubGroup(g));
      AddGroupAndDisk(false);
      const std::string before = Text(true);
      TavError err = CheckBackupMode(db, g, nullptr);
      // Without a checksum the loss has to be found from the structure of the chain, and the
      // message must name both the problem and the key that was expected.
      EXPECT_TRUE(Mentions(err, "names no base disk file for disk")) << TavTest::ErrorText(err);
      EXPECT_TRUE(Mentions(err, "'disk.0.instance.0.path'")) << TavTest::ErrorText(err);
      EXPECT_EQ(Text(true), before);
      EXPECT_EQ(ReadAll(FinalFile()), old);
   }
}

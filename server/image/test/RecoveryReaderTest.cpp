#include "server/image/RecoveryReader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "server/image/BackupRecoveryUtil.h"
#include "server/image/test/RecoveryFixture.h"
#include "platform/zulat/MethodFault.h"
#include "shared/TavErrorCode.h"
#include "tests/support/TavTestSupport.h"
#include "types/TavReplica.h"

using namespace TavServer::GroupRecovery;
using RecoveryFixture::Restamp;
using TavServer::TavDict;

namespace {

std::string Build(const GroupBackupState& s, bool full)
{
   Kernix::Ref<TimestampState> state = TavTimeUtil::CreateDefaultTimestampState();
   Kernix::Ref<TavDict> w;
   EXPECT_OK(TavDict::Create(nullptr, w));
   EXPECT_OK(BackupRecoveryUtil::BuildRecoveryDict(s, *state, full, *w, false));
   std::string text;
   EXPECT_OK(w->ToString(text));
   return text;
}

// The text with the entry of key set to value (added when missing), or
// removed for a null value.
std::string WithEntry(std::string text, const std::string& key, const char* value)
{
   std::string head = "\n" + key + " = ";
   size_t at = text.find(head);
   if (at != std::string::npos) {
      size_t end = text.find('\n', at + 1);
      text.erase(at, end - at);
   }
   if (value != nullptr) {
      text += key + " = \"" + value + "\"\n";
   }
   return text;
}

struct Parsed {
   TavError err;
   SavedGroup group;
   OpInProgressInfo op;
   std::vector<SavedGroupInstance> instances;
   std::vector<SavedDisk> disks;
   bool backupMode = false;
};

// The reading steps of a recovery, in their order, up to the first failure.
Parsed Parse(const std::string& text, const DbGroupInfo& row)
{
   Parsed p;
   Kernix::Ref<TavDict> d;
   p.err = TavDict::Create(text.c_str(), d, TavDict::Reading::kStrict);
   if (p.err) {
      return p;
   }
   RecoveryReader r(d);
   p.err = InitReader(r);
   p.backupMode = r.backupMode;
   if (!p.err) {
      p.err = CheckReaderGroupInfo(r, row);
   }
   p.group.groupID = row.groupID;
   if (!p.err) {
      p.err = ReadGroup(r, p.group, p.op);
   }
   if (!p.err) {
      p.err = ReadInstances(r, row.groupID, p.op, p.instances);
   }
   if (!p.err) {
      p.err = ReadDisks(r, p.instances, p.disks);
   }
   if (!p.err) {
      p.err = CheckRecoveryChecksum(r);
   }
   return p;
}

bool Mentions(const TavError& err, const std::string& text)
{
   return err.IsError() && TavTest::ErrorText(err).find(text) != std::string::npos;
}

class RecoveryReaderTest : public ::testing::Test {
protected:
   RecoveryFixture::FixedClock clock;
   Kernix::Ref<GroupBackupState> state = RecoveryFixture::SmallGroup();
   std::string full = Build(*state, true);
   std::string reduced = Build(*state, false);
};

} // namespace

TEST_F(RecoveryReaderTest, FullFormReadsBackWhatWasWritten)
{
   Parsed p = Parse(full, state->group);
   ASSERT_OK(p.err);
   EXPECT_TRUE(p.backupMode);
   EXPECT_EQ(p.group.rpo, 15);
   EXPECT_EQ(p.group.trustedSite, "site-a");
   EXPECT_EQ(p.group.moveDsPath, "ds2");
   EXPECT_EQ(p.group.lastMoveTaskStatus, "success");
   EXPECT_EQ(p.group.maxIncrementalSnapshots, 30u);
   EXPECT_EQ(p.group.archivalGroupID, "arch-1");
   EXPECT_EQ(p.op.op, "FinalizingCTI");
   EXPECT_EQ(p.op.instanceIndex, 1);

   ASSERT_EQ(p.instances.size(), 2u);
   for (size_t n = 0; n < 2; ++n) {
      SCOPED_TRACE(n);
      const SavedGroupInstance& gi = p.instances[n];
      const DbGroupInstance& src = state->instances[n];
      EXPECT_EQ(gi.label, src.instanceLabel);
      EXPECT_EQ(gi.start, src.startTime);
      EXPECT_EQ(gi.complete, src.completionTime);
      EXPECT_TRUE(gi.isComplete);
      EXPECT_EQ(gi.rpoViolation, src.rpoViolation);
      EXPECT_EQ(gi.isPinned, src.isPinned);
      EXPECT_EQ(gi.isCtiTarget, n == 1);
      EXPECT_EQ(gi.hasImage, n == 1);
      ASSERT_EQ(gi.files.size(), 1u);
      EXPECT_EQ(gi.files[0].path, Path("ds1", "grp-1/conf/vm-" + std::to_string(n) + ".qcf"));
      EXPECT_EQ(gi.files[0].digestType, 1);
      EXPECT_EQ(gi.files[0].completionTime, state->filesByInstance[n][0].completionTime);
   }
   EXPECT_EQ(p.instances[1].image.imagePath, Path("ds1", "images/img-1"));
   EXPECT_TRUE(p.instances[1].image.isTestBubble);

   // The disk without disk instances is left out.
   ASSERT_EQ(p.disks.size(), 1u);
   const SavedDisk& d = p.disks[0];
   EXPECT_EQ(::ToString(d.diskID), "disk-1");
   EXPECT_TRUE(d.useNativeSnapshots);
   EXPECT_EQ(d.sourceDiskID, "src-disk");
   ASSERT_EQ(d.diskInstances.size(), 5u);
   EXPECT_EQ(d.diskInstances[0].path, Path("ds1", "grp-1/disk-1/disk-1-10.zimg"));
   EXPECT_EQ(d.diskInstances[0].groupInstance, 0);
   EXPECT_EQ(d.diskInstances[0].quiescedType, 2);
   EXPECT_EQ(d.diskInstances[1].groupInstance, 1);
   EXPECT_EQ(d.diskInstances[1].transferBytes, 8192);
   EXPECT_EQ(d.diskInstances[2].groupInstance, -1);
   EXPECT_TRUE(d.diskInstances[3].isNonHierarchy);
   EXPECT_EQ(d.diskInstances[3].basename, "disk-1-13.zimg");
   EXPECT_EQ(d.diskInstances[3].prunePhase, 1);
   EXPECT_FALSE(d.diskInstances[4].isComplete);
   EXPECT_EQ(d.diskInstances[4].depth, 0);
}

TEST_F(RecoveryReaderTest, ReducedFormReadsTheChainsOnly)
{
   Parsed p = Parse(reduced, state->group);
   ASSERT_OK(p.err);
   EXPECT_FALSE(p.backupMode);
   EXPECT_TRUE(p.op.op.empty());
   ASSERT_EQ(p.instances.size(), 2u);
   EXPECT_EQ(p.instances[1].complete, state->instances[1].completionTime);
   EXPECT_FALSE(p.instances[1].isCtiTarget);
   EXPECT_EQ(p.group.moveDsPath, "");
   // Each disk expects one record per group instance and one more.
   ASSERT_EQ(p.disks.size(), 2u);
   EXPECT_EQ(p.disks[0].diskInstances.size(), 3u);
   EXPECT_EQ(p.disks[0].diskInstances[2].path, Path("ds1", "grp-1/disk-1/disk-1-12.zimg"));
   EXPECT_EQ(p.disks[1].diskInstances.size(), 3u);
}

TEST_F(RecoveryReaderTest, HeaderVersionsAndRequiredKeys)
{
   struct Case {
      int major, minor, patch;
      bool accepted;
   } cases[] = {{1, 6, 0, true},   {1, 18, 0, true}, {1, 18, 3, true},  {1, 5, 9, false},
                {1, 19, 0, false}, {2, 0, 0, false}, {1, -1, 0, false}, {1, 18, -1, false}};
   for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.major << "." << c.minor << "." << c.patch);
      std::string text = WithEntry(reduced, "state.version.major", std::to_string(c.major).c_str());
      text = WithEntry(text, "state.version.minor", std::to_string(c.minor).c_str());
      text = WithEntry(text, "state.version.patch", std::to_string(c.patch).c_str());
      Kernix::Ref<TavDict> d;
      ASSERT_OK(TavDict::Create(text.c_str(), d));
      RecoveryReader r(d);
      TavError err = InitReader(r);
      EXPECT_EQ(!err, c.accepted) << TavTest::ErrorText(err);
      if (!c.accepted) {
         EXPECT_TRUE(Mentions(err, "(expecting 1.6.0 to 1.18.1) ")) << TavTest::ErrorText(err);
      }
   }
   for (const char* key : {"group.id", "group.vms", "state.complete", "state.created"}) {
      SCOPED_TRACE(key);
      Parsed p = Parse(WithEntry(full, key, nullptr), state->group);
      EXPECT_TRUE(Mentions(p.err, std::string("Key '") + key + "' is a required header key."));
   }
   // Before 1.15 the mode key is not looked at: the reduced form.
   Parsed old = Parse(WithEntry(full, "state.version.minor", "14"), state->group);
   EXPECT_FALSE(old.backupMode);
   Parsed missing = Parse(WithEntry(full, "state.backupmode", nullptr), state->group);
   EXPECT_TRUE(Mentions(missing.err, "Error reading 'state.backupmode' from recovery file."));
}

TEST_F(RecoveryReaderTest, CreatedInTheFutureIsTakenAsNow)
{
   std::string text = WithEntry(full, "state.created", std::to_string(RecoveryFixture::kNow + 3600).c_str());
   Kernix::Ref<TavDict> d;
   ASSERT_OK(TavDict::Create(text.c_str(), d));
   RecoveryReader r(d);
   ASSERT_OK(InitReader(r));
   EXPECT_EQ(r.createdValue, RecoveryFixture::kNow + 3600);
   EXPECT_EQ(r.created.seconds, RecoveryFixture::kNow);
}

TEST_F(RecoveryReaderTest, FileOfAnotherGroupIsAMismatch)
{
   struct Case {
      const char* key;
      const char* value;
      const char* comment;
   } cases[] = {
      {"group.id", "grp-2", "'group.id' mismatch (saw grp-2, expected grp-1)!"},
      {"group.vms", "2", "Unsupported 'group.vms' count (2), expected 1"},
      {"vm.0.id", "grp-2", "vm.0.id mismatch (saw grp-2, expected grp-1)!"},
      {"group.configDir.relpath", "elsewhere", "Group/VM configDir path mismatch"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.key);
      Parsed p = Parse(WithEntry(full, c.key, c.value), state->group);
      EXPECT_TRUE(Mentions(p.err, c.comment)) << TavTest::ErrorText(p.err);
      EXPECT_TAV_CODE(p.err, TavErrorClass::Tav, TavErrorCode::RecoveryFileMismatch);
   }
   // The database's policy is of the independent kind, the file's is not.
   DbGroupInfo row = state->group;
   row.retentionPolicy = RetentionPolicyRef(new Tav::Replica::IndependentRetentionPolicy());
   Parsed p = Parse(full, row);
   EXPECT_TRUE(Mentions(p.err, "'group.retentionPolicy' expected to be 'independent-instances-policy'!"));
   EXPECT_TAV_CODE(p.err, TavErrorClass::Tav, TavErrorCode::RecoveryFileMismatch);
}

TEST_F(RecoveryReaderTest, DamagedBodiesAreRefused)
{
   struct Case {
      const char* key;
      const char* value;
      const char* comment;
   } cases[] = {
      {"group.instances", "1025", "Invalid group.instances count (1025)"},
      {"group.instances", "-1", "Invalid group.instances count (-1)"},
      {"group.opgik", "2", "Invalid CTI_PREPARING index (2), group.instances count is (2)"},
      {"group.opinprogress", "Remove", "which is partially removed."},
      {"instance.0.diskCount", "4097", "Invalid instance.0.diskCount (4097)"},
      {"instance.0.fileCount", "1025", "Invalid instance.0.fileCount (1025)"},
      {"instance.0.fileCount", "-1", "Invalid instance.0.fileCount (-1)"},
      {"instance.0.file.0.fileType", "4", "Invalid saved file type (4 @ instance.0.file.0.fileType)"},
      {"instance.0.file.0.digestType", "3", "Invalid digest type (3 @ instance.0.file.0.digestType)"},
      {"instance.0.file.0.id", "", "Expecting a valid 'instance.0.file.0.id' (was defined, but empty)."},
      {"disk.count", "1025", "Illegal disk.count 1025"},
      {"disk.0.numDiskInstances", "5000", "Invalid disk.0.numDiskInstances (5000)"},
      {"disk.0.numDiskInstances", "-3", "Invalid disk.0.numDiskInstances (-3)"},
      {"disk.0.instance.3.basename", "../../etc", "expecting a plain file name"},
      {"disk.0.instance.3.basename", "sub/x.zimg", "expecting a plain file name"},
      {"group.sourceGroupID", "bad/id", "Invalid identifier at 'group.sourceGroupID'"},
      {"disk.0.archivalDiskID", "bad/id", "Invalid identifier at 'disk.0.archivalDiskID'"},
      {"instance.1.file.0.path.relpath", "../up", "Error reading files data for instance.1.file.0"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.key << " = " << c.value);
      Parsed p = Parse(WithEntry(full, c.key, c.value), state->group);
      EXPECT_TRUE(Mentions(p.err, c.comment)) << TavTest::ErrorText(p.err);
   }
   // A chain whose newest record is complete.
   std::string complete = WithEntry(full, "disk.0.instance.2.isComplete", "1");
   for (const char* key : {"groupInstance", "transferBytes", "transferSeconds", "quiescedType"}) {
      complete = WithEntry(complete, std::string("disk.0.instance.2.") + key, "1");
   }
   EXPECT_TRUE(Mentions(Parse(complete, state->group).err, "Expecting last disk instance to be incomplete!"));

   Parsed removed = Parse(WithEntry(full, "group.opinprogress", "Remove"), state->group);
   EXPECT_TAV_CODE(removed.err, TavErrorClass::Tav, TavErrorCode::GroupBeingDestroyed);
   // ... and says so in the management API's fault.
   try {
      TavError(removed.err).ThrowZulatExc();
      ADD_FAILURE() << "no fault";
   } catch (const Zulat::MethodFault::Exception& e) {
      auto* fault = dynamic_cast<Tav::Replica::Fault::GroupDestructionPending*>(e.GetFault());
      ASSERT_NE(fault, nullptr);
      EXPECT_EQ(fault->reason, Tav::Replica::Fault::GroupDestructionPending::REASON_REMOVEPENDING);
   }
}

TEST_F(RecoveryReaderTest, LenientReadsOfTheBody)
{
   Parsed unconf = Parse(Restamp(WithEntry(full, "group.opinprogress", "Unconfigure")), state->group);
   ASSERT_OK(unconf.err);
   EXPECT_TRUE(unconf.op.op.empty());

   // A quiesced type the source sent stays what it sent.
   Parsed quiesced = Parse(Restamp(WithEntry(full, "disk.0.instance.0.quiescedType", "7")), state->group);
   ASSERT_OK(quiesced.err);
   EXPECT_EQ(quiesced.disks[0].diskInstances[0].quiescedType, 7);

   // A disk-move helper may end the chain complete.
   std::string helper = WithEntry(full, "disk.0.instance.2.isComplete", "1");
   helper = WithEntry(helper, "disk.0.instance.2.isDiskMoveHelper", "1");
   helper = WithEntry(helper, "disk.0.instance.2.groupInstance", "1");
   helper = WithEntry(helper, "disk.0.instance.2.transferBytes", "0");
   helper = WithEntry(helper, "disk.0.instance.2.transferSeconds", "0");
   helper = WithEntry(helper, "disk.0.instance.2.quiescedType", "0");
   EXPECT_OK(Parse(Restamp(helper), state->group).err);

   // An instance without its main configuration file is read in both forms,
   // as the writer writes one.
   EXPECT_OK(Parse(Restamp(WithEntry(reduced, "instance.0.file.0.fileType", "1")), state->group).err);
   EXPECT_OK(Parse(Restamp(WithEntry(full, "instance.0.file.0.fileType", "1")), state->group).err);

   // Version 1.7 has no full-sync key; 1.13 needs it.
   std::string v7 = WithEntry(WithEntry(reduced, "state.version.minor", "7"), "disk.0.fullsync", nullptr);
   Parsed p7 = Parse(v7, state->group);
   ASSERT_OK(p7.err);
   EXPECT_FALSE(p7.disks[0].fullSync);
   EXPECT_ERR(Parse(WithEntry(v7, "state.version.minor", "13"), state->group).err);
}

class RecoveryFileLoadTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      Path::SetVolumesRoot(root.Path() + "/");
      std::filesystem::create_directories(root.Path() + "/ds1");
   }
   void Write(const std::string& bytes) { std::ofstream(root.Path() + "/ds1/f.txt", std::ios::binary) << bytes; }
   TavTest::TempDir root{"tavrecovery"};
};

TEST_F(RecoveryFileLoadTest, SizeLimitAndEmbeddedZero)
{
   std::string head = "a = \"1\"\n";
   std::string exact = head + std::string(kMaxRecoveryFileSize - head.size(), '\n');
   Write(exact);
   Kernix::Ref<TavDict> d;
   ASSERT_OK(LoadRecoveryFile(Path("ds1", "f.txt"), false, d));
   EXPECT_TRUE(d->IsDefined("a"));

   Write(exact + "\n");
   TavError err = LoadRecoveryFile(Path("ds1", "f.txt"), false, d);
   EXPECT_TRUE(Mentions(err, "Recovery file too big.  More than 4194304 bytes."));

   // A zero byte is damage in the group's own file; a move destination's
   // file is read up to it.
   Write(head + std::string(1, '\0') + "b = \"2\"\n");
   err = LoadRecoveryFile(Path("ds1", "f.txt"), false, d);
   EXPECT_TRUE(Mentions(err, "Recovery file holds a zero byte at offset 8 (in the entry of key '\\0b')"))
      << TavTest::ErrorText(err);
   ASSERT_OK(LoadRecoveryFile(Path("ds1", "f.txt"), true, d));
   EXPECT_TRUE(d->IsDefined("a"));
   EXPECT_FALSE(d->IsDefined("b"));

   EXPECT_ERR(LoadRecoveryFile(Path("ds1", "missing.txt"), false, d));
}

TEST_F(RecoveryFileLoadTest, GroupFoundAtItsMoveDestination)
{
   RecoveryFixture::FixedClock clock;
   Kernix::Ref<GroupBackupState> s = RecoveryFixture::SmallGroup();
   s->group.lastMoveTaskStatus = "ongoing";
   std::string text = Build(*s, true);
   std::string dest = root.Path() + "/ds2/moved";
   std::filesystem::create_directories(dest);
   std::string destFile = dest + "/" + TavServer::RecoveryFileName(s->group.groupID);

   // No file there: recovery goes on.
   EXPECT_OK(Parse(text, s->group).err);
   // A file there that fails its own checks does not count.
   std::ofstream(destFile, std::ios::binary) << WithEntry(text, "state.version.minor", "19");
   EXPECT_OK(Parse(text, s->group).err);
   // A valid one means the group already lives there.
   std::ofstream(destFile, std::ios::binary) << text;
   Parsed p = Parse(text, s->group);
   EXPECT_TRUE(Mentions(p.err, "VM configDir path mismatch")) << TavTest::ErrorText(p.err);
   EXPECT_TAV_CODE(p.err, TavErrorClass::Tav, TavErrorCode::RecoveryFileMismatch);
   // Another status never looks there.
   EXPECT_OK(Parse(Restamp(WithEntry(text, "group.lastMoveTaskStatus", "success")), s->group).err);
}

// Active group over a real group database and real sparse replica disks:
// instances with their rows, a restart in the middle of one, full syncs,
// configuration files and disk extension.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/kernix/Logger.h"
#include "server/core/StatsEvents.h"
#include "server/storage/ActiveGroup.h"
#include "server/storage/ActiveGroupOptions.h"
#include "server/storage/GroupStorageHandler.h"
#include "server/storage/test/FlushFaults.h"
#include "server/db/GroupBackupState.h"
#include "server/db/MappingDb.h"
#include "server/db/ReplicatedDbEngineSQLite.h"
#include "tests/support/GroupDbTestEnv.h"
#include "tests/support/LogCapture.h"
#include "shared/Digest.h"
#include "shared/TavLogger.h"
#include "tests/support/StorageTestEnv.h"
#include "tests/support/TavTestSupport.h"

using namespace TavServer;

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

// Stands in for the group that the active group calls back into. The answers are fixed or taken
// from the public fields, so a test changes behaviour by setting a field before the call, and the
// two counters show how often the active group called back.
class FakeGroup : public Kernix::ObjectImpl, public GroupInternalInterface {
public:
   void NotifySirexState() override { ++notifies; }
   uint32_t GetRpo() const override { return 15; }
   std::optional<bool> GetAutoPin() const override { return std::nullopt; }
   bool IsIndependent() const override { return independent; }
   bool HasImmutableInstances() override { return immutable; }
   std::string GetImmutableCookie() override { return cookie; }
   std::optional<Timestamp> GetLatestInstanceTime() override { return std::nullopt; }
   uint32_t GetUnclaimedInstanceCount() override { return 0; }
   void MarkSyncPrune() override {}
   void ClearSyncPrune() override {}
   // Counts the call before it decides the result, so a refused flatten is counted as well: one
   // refusal followed by one success leaves flattens at 2, which the extension test relies on.
   TavError FlattenInstanceHierarchy() override
   {
      ++flattens;
      return failFlatten ? TavError::New().Comment("flatten refused") : TavError::NONE;
   }
   bool independent = false, failFlatten = false, immutable = false;
   std::string cookie;
   int notifies = 0, flattens = 0;
};

// Session through which the storage handler finds the active group. With group set, a helper
// instance goes through the running disk; with it null, the handler works on the idle disk. It
// holds a strong reference, so a test clears it before it drops its own.
class FakeSession : public Kernix::ObjectImpl, public GroupSessionHandler {
public:
   bool HasFailoverImage() const override { return false; }
   void BeginPrune() override {}
   void EndPrune() override {}
   Kernix::Ref<ActiveGroup> GetActiveGroup() const override { return group; }
   Kernix::Ref<ActiveGroup> group;
};

// A move with no task behind it. Its mere presence in the group's state is what makes an extension
// refuse.
class FakeMove : public Kernix::ObjectImpl, public GroupLro {
public:
   const Zulat::MoRef* GetTask() const override { return nullptr; }
};

// Fixture that builds one group with two sparse disks, their database rows and the in-memory state
// that activation needs. Activation itself is left to the test, so that it can first change rows,
// options or fakes. The helpers drive the active group as a source would (start, write, send
// files, seal), while Row, DiskRow and Sql read the database, so that a test can compare what is
// stored with what the active object says.
class ActiveGroupTest : public StorageTest::GroupDbTest {
protected:
   // Builds from the bottom up: settings, group, mapping row, disk files with their rows, then the
   // state object. The backup mode is overridden before the group is made, so everything after it
   // runs in that mode.
   void SetUp() override
   {
      DbTest::SetUp();
      if (backedUp) {
         DbSettings::OverrideTextForTest("backupMode", "backup_mode_on");
      }
      MakeGroup("ag");
      // The mapping row a served group has beside its cache entry: without
      // it the group takes no instance.
      {
         MappingDb mapping("ds1", "svc", true);
         ASSERT_OK(mapping.AddMapping(g, dir, kHostA, 30009, false));
         ASSERT_OK(mapping.Close());
      }
      disks = {Did("agdisk-a" + seq), Did("agdisk-b" + seq)};
      for (size_t i = 0; i < disks.size(); ++i) {
         const Path file = dir.Join("disk" + std::to_string(i) + ".zimg");
         // The capacity is passed in sectors, hence the division. 4 MiB is the size that the
         // extension tests start from and compare with.
         ASSERT_EQ(
            ParvLib_CreateDisk(file.FullPath().c_str(), 4 * kMiB / PARVLIB_SECTOR_SIZE, PARVLIB_DISKTYPE_SPARSE, 0, 0),
            PARVLIB_SUCCESS);
         std::string cid;
         // The content id is read from the new disk itself and stored in its row. The two have to
         // agree, or the disk asks for a full sync once the group is active and its seal is
         // refused.
         ASSERT_OK(FileSystemDisk::GetDdbKey(file, "longContentID", "", cid));
         ASSERT_OK(db.AddDisk(g, disks[i], file, cid, false, 1, false, std::nullopt));
      }
      state = ObjectRegistry<GroupState>::Get(g, false);
      stats = Kernix::Ref<BasicGroupStats>(new BasicGroupStats());
      group = Kernix::Ref<FakeGroup>(new FakeGroup());
      // The session and the third-party slots stay null here; a test that needs a session calls
      // SetObjects again with one before it activates.
      state->SetObjects(nullptr, nullptr, Kernix::Ref<GroupStorageHandler>(new GroupStorageHandler(g)), stats, group,
                        nullptr);
      lock = Kernix::Ref<RequestLock>(new RequestLock());
      // The sink takes the lock because events may be sent from other threads than the test's. It
      // captures the fixture, so TearDown has to remove it before the fixture goes away.
      StatsEvents::SetSink([this](const StatsEvent& ev) {
         std::lock_guard<std::mutex> l(eventsLock);
         events.push_back(ev);
      });
      // The policy is a static option shared by all tests of the process, so the value found here
      // is put back in TearDown.
      savedPolicy = ActiveGroupOptions::extendDiskPITHierarchyPolicy;
   }
   // Undoes the process-wide changes first, then takes the group down. The active group is
   // deactivated before the state it was built on is released, and the base fixture goes last.
   // Events sent by this deactivation are no longer recorded.
   void TearDown() override
   {
      ActiveGroupOptions::extendDiskPITHierarchyPolicy = savedPolicy;
      // Default hooks replace those a test installed, so a made-up datastore capacity does not
      // reach the next test.
      StorageManagerHooks::Install(StorageManagerHooks());
      StatsEvents::SetSink(nullptr);
      // Null when the test never activated the group or has already deactivated and dropped it.
      if (active) {
         active->Deactivate();
         active = nullptr;
      }
      state->Release();
      state = nullptr;
      GroupDbTest::TearDown();
   }

   void Activate() { ASSERT_OK(ActiveGroup::Activate(state, lock, active)); }
   // Drops the active object and builds a new one on the same state and database. What a test sees
   // afterwards therefore came from the rows and files, not from memory kept by the old object.
   void Restart()
   {
      active->Deactivate();
      active = nullptr;
      Activate();
   }
   // Builds the disk list of a start request from the first count disks, so Entries(1) names a
   // true subset of the group. The count must not exceed the number of disks, since the index is
   // not checked.
   std::vector<TavWireReplicaStartDisk> Entries(size_t count)
   {
      std::vector<TavWireReplicaStartDisk> e(count);
      for (size_t i = 0; i < count; ++i) {
         std::memset(&e[i], 0, sizeof e[i]);
         std::memcpy(e[i].diskId, disks[i].id, kTavIdSize);
         e[i].toolsVersion = 11;
         e[i].cylinders = 16;
      }
      return e;
   }
   // Announces an instance: files is the number of configuration files that must arrive before any
   // disk can be sealed, and the label follows from the sequence, so Start(5, 0) sends "label-5".
   // A diskCount of 1 gives the mismatching disk set.
   TavError Start(uint64_t seq, uint32_t files, size_t diskCount = 2)
   {
      auto e = Entries(diskCount);
      return active->StartInstance("label-" + std::to_string(seq), seq, files, static_cast<uint32_t>(diskCount),
                                   e.data());
   }
   // Seals one disk without a transfer figure. The key in completed becomes valid only when this
   // seal was the last one missing and so completed the group's instance.
   TavError Snapshot(size_t disk, DbKey& completed)
   {
      return active->SnapshotDisk(disks[disk], 0, std::nullopt, completed);
   }
   // Makes the asynchronous update synchronous. A refused request reports through the return value
   // and does not call back, so the wait happens only after an accepted one; waiting after a
   // refusal would hang. Waiting before the return also keeps the request and the waiter on the
   // stack alive until the callback has run.
   TavError Write(size_t disk, uint64_t offset, StorageTest::AlignedBuf& buf)
   {
      DiskUpdateBuffer ub(&disks[disk], buf.data(), offset, static_cast<uint32_t>(buf.size),
                          static_cast<uint32_t>(buf.size), 0, {});
      StorageTest::Waiter w;
      TavError err = active->UpdateDisk(&ub, w.Fn());
      return err ? err : w.Wait();
   }
   // Sends one piece of a configuration file. The offset places it in the file and eof marks the
   // last piece, the one that can complete the file. The buffer points into data and the checksum
   // is borrowed, so both must live through the call.
   TavError File(uint64_t seq, uint32_t type, const std::string& id, uint64_t offset, const std::string& data, bool eof,
                 DbKey& completed, TavShared::Digest* checksum = nullptr)
   {
      FileUpdateBuffer fb(reinterpret_cast<const uint8_t*>(data.data()), offset, static_cast<uint32_t>(data.size()),
                          seq, type, id, eof);
      return active->UpdateFile(fb, checksum, completed);
   }
   // Reads the row anew on each call. A copy taken before an operation does not follow later
   // changes, which is why tests call this again or reassign their copy.
   DbGroupInfo Row()
   {
      DbGroupInfo row;
      EXPECT_OK(db.GetGroupInfo(g, row));
      return row;
   }
   DbDiskInfo DiskRow(size_t i)
   {
      DbDiskInfo row;
      EXPECT_OK(db.GetDiskInfo(disks[i], row));
      return row;
   }
   // Goes straight to the database file, past the group's own database object. Tests use it to
   // read single values, to change rows behind the group's back and to plant triggers that make
   // one chosen write fail.
   std::string Sql(const std::string& sql) { return Scalar(dir.Join("groupdb.db").FullPath(), sql); }
   // Copies the matching events under the lock and keeps their order of arrival, so back() is the
   // latest one.
   std::vector<StatsEvent> Events(const std::string& id)
   {
      std::lock_guard<std::mutex> l(eventsLock);
      std::vector<StatsEvent> out;
      for (const auto& e : events) {
         if (e.Text("eventID") == id) {
            out.push_back(e);
         }
      }
      return out;
   }
   // A file that cannot be opened reads as an empty string, so a comparison with the expected text
   // fails rather than the read.
   std::string ReadFile(const Path& p)
   {
      std::ifstream in(p.FullPath(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      return ss.str();
   }
   std::string InstanceFileText(const DbKey& key, uint32_t type)
   {
      std::vector<DbFileInfo> files;
      EXPECT_OK(db.GetInstanceFiles(key, files));
      for (const auto& f : files) {
         if (f.fileType == static_cast<int32_t>(type)) {
            return ReadFile(dir.Join(f.basename));
         }
      }
      return "<none>";
   }

   bool backedUp = false; // set by a fixture's constructor: the server's backup mode
   // Index i stands for the same disk everywhere: this id, the file "disk<i>.zimg" and the row
   // that DiskRow(i) reads.
   std::vector<Tav_DiskUUID> disks;
   Kernix::Ref<GroupState> state;
   Kernix::Ref<BasicGroupStats> stats;
   Kernix::Ref<FakeGroup> group;
   // One lock handed to each activation of the group, so it outlives a restart.
   Kernix::Ref<RequestLock> lock;
   // Set to null by tests that deactivate the group themselves, so that TearDown does not
   // deactivate it a second time.
   Kernix::Ref<ActiveGroup> active;
   // Guards events, which the sink fills and Events copies.
   std::mutex eventsLock;
   std::vector<StatsEvent> events;
   std::string savedPolicy;
};

// Follows one instance from start to completion and checks after each step that the row and the
// active object agree: two disks remaining, then one, then none, with the instance key cleared by
// the last seal.
TEST_F(ActiveGroupTest, InstanceOfTwoDisksIsStartedSealedAndCompletedInTheDatabase)
{
   Activate();
   EXPECT_EQ(active->DiskCount(), 2u);
   EXPECT_FALSE(active->IsInstanceInProgress());
   // No files are announced, so the disks may be sealed at once.
   ASSERT_OK(Start(5, 0));
   DbGroupInfo row = Row();
   ASSERT_TRUE(row.currentInstanceKey.Valid());
   EXPECT_EQ(row.currentInstanceKey.value, active->CurrentInstanceKey().value);
   EXPECT_EQ(row.currentDisksRemaining, 2);
   EXPECT_EQ(row.instanceSeq, 5);
   EXPECT_FALSE(row.instanceAborted);
   auto starts = Events("deltaSyncStart");
   ASSERT_EQ(starts.size(), 1u);
   // The default of -1 tells an event without the field from one that reports 0, which stands for
   // success here.
   EXPECT_EQ(starts[0].Int("errorID", -1), 0);
   EXPECT_EQ(starts[0].Int("numDisksToReceive"), 2);
   const DbKey key = row.currentInstanceKey;

   StorageTest::AlignedBuf data(64 * 1024, 0x5a);
   ASSERT_OK(Write(0, 128 * 1024, data));

   DbKey completed;
   ASSERT_OK(Snapshot(0, completed));
   EXPECT_FALSE(completed.Valid());
   EXPECT_EQ(Row().currentDisksRemaining, 1);
   ASSERT_OK(Snapshot(0, completed)); // repeated: redundant, no second change
   EXPECT_EQ(Row().currentDisksRemaining, 1);
   EXPECT_EQ(active->DisksRemaining(), 1u);

   ASSERT_OK(Snapshot(1, completed));
   ASSERT_TRUE(completed.Valid());
   EXPECT_EQ(completed.value, key.value);
   row = Row();
   EXPECT_FALSE(row.currentInstanceKey.Valid());
   EXPECT_EQ(row.currentDisksRemaining, 0);
   DbGroupInstance inst;
   ASSERT_OK(db.GetGroupInstance(key, inst));
   EXPECT_GT(inst.counterValue, 0);
   // The seals passed no transfer figure, so the bytes counted by the update itself must show up
   // here: at least the 64 KiB written.
   EXPECT_GE(inst.transferBytes, 64 * 1024);
   EXPECT_EQ(stats->Counter(GroupStatsInt::kInstancesCompleted), 1);
   EXPECT_FALSE(active->IsInstanceInProgress());

   DbKey again;
   EXPECT_OK(Snapshot(1, again)); // after completion: redundant
   EXPECT_FALSE(again.Valid());

   // The sealed data reads back through the replica's new top.
   std::promise<std::vector<uint8_t>> digests;
   // Asks for one block of 64 KiB from 128 KiB on, exactly the range written above, so the answer
   // is a single digest. It arrives in a callback, hence the promise: the future below waits for
   // it.
   ASSERT_OK(active->ChecksumDisk(disks[0], 128 * 1024, 64 * 1024, 1, Tav_DigestType(2),
                                  [&](TavError e, std::vector<uint8_t> d) {
                                     EXPECT_OK(e);
                                     digests.set_value(std::move(d));
                                  }));
   // Digest type 2 is compared with SHA-512 of the same bytes, so the two have to stay in step.
   const std::vector<uint8_t> expected = TavShared::Sha512(data.data(), data.size);
   EXPECT_EQ(digests.get_future().get(), expected);
}

// In backup mode, with a recovery file that cannot be written when the
// disks' instances are committed (and the last one completes the group's
// instance): the commits go to the local database alone and the group is
// temporarily unrecoverable, rather than the instance being lost.
class BackedUpActiveGroupTest : public ActiveGroupTest {
protected:
   // The flag has to be set in the constructor because the base SetUp, which reads it, runs before
   // anything a test body could do.
   BackedUpActiveGroupTest() { backedUp = true; }
   void SetUp() override
   {
      ActiveGroupTest::SetUp();
      // Confirms that the backup mode took effect. With another engine the hooks below would not
      // be exercised and the test would say nothing about backups.
      ASSERT_NE(dynamic_cast<ReplicatedDbEngineSQLite*>(db.Engine()), nullptr);
      DbServices::Hooks hooks;
      hooks.groupLoaded = [this](const Tav_UUID& id) { return id == g; };
      // The disks' current instances after the write: a commit moves one.
      hooks.buildRecovery = [](const Tav_UUID&, const GroupBackupState& s, std::string& text) {
         int64_t sum = 0;
         for (const auto& disk : s.disks) {
            sum += disk.currentInstanceKey.value;
         }
         text = std::to_string(sum);
         return TavError::NONE;
      };
      hooks.writeRecovery = [this](const DbGroupInfo&, const std::string& text, std::string& path) {
         // While the file is written the database still holds the state
         // before the write.
         if (failAtCommits && text != Sql("SELECT SUM(currentInstanceKey) FROM ReplicatedDisk;")) {
            ++refused;
            return TavError::New().Comment("recovery volume unreachable");
         }
         ++written;
         path = "recovery";
         return TavError::NONE;
      };
      DbServices::Install(hooks);
   }
   // Turned on by the test after the start has been backed up, so that only the seals meet the
   // failure.
   bool failAtCommits = false;
   int refused = 0, written = 0;
};

// Both seals meet a recovery file that cannot be written. Each must still return success and leave
// its result in the local database, and the second must still complete the instance.
TEST_F(BackedUpActiveGroupTest, CommitsThatCannotBeBackedUpStillRecordTheInstance)
{
   Activate();
   ASSERT_OK(Start(5, 0));
   const DbKey key = Row().currentInstanceKey;
   ASSERT_GT(written, 0); // the start was backed up
   StorageTest::AlignedBuf data(64 * 1024, 0x5a);
   ASSERT_OK(Write(0, 0, data));
   // Created just before the seals, so the count below covers these two alone.
   TavTest::LogCapture log;
   failAtCommits = true;
   DbKey completed;
   ASSERT_OK(Snapshot(0, completed));
   EXPECT_FALSE(completed.Valid());
   EXPECT_EQ(Row().currentDisksRemaining, 1);
   ASSERT_OK(Snapshot(1, completed));
   EXPECT_EQ(completed.value, key.value);
   // Shows that the hook really refused something; without it the test could pass with every
   // backup written.
   EXPECT_GT(refused, 0);
   // One message for each of the two seals.
   EXPECT_EQ(log.Count("Group is temporarily unrecoverable."), 2u);

   const DbGroupInfo row = Row();
   EXPECT_FALSE(row.currentInstanceKey.Valid());
   DbGroupInstance inst;
   ASSERT_OK(db.GetGroupInstance(key, inst));
   EXPECT_GT(inst.counterValue, 0);
   std::vector<DbDiskInstance> sealed;
   // Both disks' sealed instances must be tied to the group's instance, not just the one whose
   // seal completed it.
   ASSERT_OK(db.GetDiskInstancesForGroupInstance(key, sealed));
   EXPECT_EQ(sealed.size(), 2u);
   EXPECT_EQ(stats->Counter(GroupStatsInt::kInstancesCompleted), 1);
}

// Three starts against an open instance: a wrong disk set changes nothing, the same sequence keeps
// the instance, and a new sequence aborts it and opens another.
TEST_F(ActiveGroupTest, StartRefusesAnotherDiskSetRepeatsKeepTheInstanceAndANewOneAbortsIt)
{
   Activate();
   // One file is announced and not sent, so the instance stays open through the starts that
   // follow.
   ASSERT_OK(Start(5, 1));
   const DbKey key = active->CurrentInstanceKey();

   TavError err = Start(6, 1, 1); // one disk fewer than configured
   ASSERT_ERR(err);
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::DiskSetMismatch);
   EXPECT_NE(err.Summarize().find("Disk set check invoked with 1 disks, server has 2 disks"), std::string::npos);
   EXPECT_EQ(active->CurrentInstanceKey().value, key.value);
   EXPECT_EQ(Events("deltaSyncStart").back().Int("errorID"), 1);
   // The event of the refused start names sequence 5, that of the instance still open, and not the
   // 6 that was asked for.
   EXPECT_EQ(Events("deltaSyncStart").back().Int("instanceSeq"), 5);

   // The same sequence again (a source resending after a reconnect) keeps
   // what already arrived.
   ASSERT_OK(Start(5, 1));
   EXPECT_EQ(active->CurrentInstanceKey().value, key.value);
   EXPECT_EQ(stats->Counter(GroupStatsInt::kInstancesAborted), 0);
   EXPECT_EQ(Row().currentInstanceKey.value, key.value);

   ASSERT_OK(Start(6, 0));
   EXPECT_NE(active->CurrentInstanceKey().value, key.value);
   EXPECT_EQ(stats->Counter(GroupStatsInt::kInstancesAborted), 1);
   DbGroupInfo row = Row();
   // The abort belonged to sequence 5. The flag in the row speaks of the newest instance, so the
   // successful start leaves it false.
   EXPECT_FALSE(row.instanceAborted);
   EXPECT_EQ(row.instanceSeq, 6);
   EXPECT_EQ(Events("deltaSyncStart").back().Int("errorID"), 0);
}

// When the insert of the instance's row fails, neither the row nor the object in memory may
// believe that an instance is open.
TEST_F(ActiveGroupTest, StartThatCannotRecordTheInstanceFailsAndChangesNothing)
{
   Activate();
   // The trigger aborts the insert inside SQLite, so the failure comes from the database write
   // itself and not from an earlier check of the request.
   Sql("CREATE TRIGGER refuse BEFORE INSERT ON GroupInstance BEGIN SELECT RAISE(ABORT, 'injected'); END;");
   TavError err = Start(3, 0);
   ASSERT_ERR(err);
   EXPECT_NE(err.Summarize().find("Starting instance in database."), std::string::npos) << err.Summarize();
   EXPECT_FALSE(active->IsInstanceInProgress());
   EXPECT_FALSE(active->CurrentInstanceKey().Valid());
   // A refused start does not take over its sequence number: it is still 0 rather than 3.
   EXPECT_EQ(active->InstanceSequence(), 0u);
   EXPECT_FALSE(Row().currentInstanceKey.Valid());
   EXPECT_EQ(Events("deltaSyncStart").back().Int("errorID"), 1);
}

// Checks the order rule (files before disks) and then that an abort by a full sync makes late
// requests of the same instance fail as stale, each with a message that tells why.
TEST_F(ActiveGroupTest, FullSyncStartAbortsTheInstanceAndLaterTrafficOfItIsStale)
{
   Activate();
   ASSERT_OK(Start(7, 1));
   DbKey completed;
   // One file was announced and has not arrived, so the seal is refused. Nothing is counted down:
   // both disks still remain.
   TavError err = Snapshot(0, completed);
   ASSERT_ERR(err);
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::InstanceAborted);
   EXPECT_NE(err.Summarize().find("Files not received before disks (1 files left).  Confused."), std::string::npos);
   EXPECT_EQ(active->DisksRemaining(), 2u);

   // The full sync of one disk ends the instance for the whole group, and the row must say so at
   // once.
   ASSERT_OK(active->StartFullSync(disks[0]));
   EXPECT_TRUE(Row().instanceAborted);
   EXPECT_FALSE(Row().currentInstanceKey.Valid());
   EXPECT_TRUE(active->IsInstanceAborted());
   EXPECT_TRUE(active->AnyDiskInFullSync());

   // Disk 1 is not in a full sync itself. It is refused because the abort applies to the group's
   // instance.
   err = Snapshot(1, completed);
   ASSERT_ERR(err);
   EXPECT_NE(err.Summarize().find("Stale snapshot request (last instance aborted)"), std::string::npos);
   err = File(7, 0, "vm.qcf", 0, "a = \"b\"\n", true, completed);
   ASSERT_ERR(err);
   EXPECT_NE(err.Summarize().find("Stale file update (last instance aborted)"), std::string::npos);
   // The sequence is judged before the abort: 6 does not match the last instance, 7, and gets the
   // message about the wrong sequence, while 7 above got the one about the abort.
   err = File(6, 0, "vm.qcf", 0, "x", true, completed);
   EXPECT_NE(err.Summarize().find("Stale file update (wrong seq) on group"), std::string::npos);

   ASSERT_OK(active->CompleteFullSync(disks[0], 100, 4096));
   EXPECT_FALSE(active->AnyDiskInFullSync());
   auto done = Events("fullSyncComplete");
   ASSERT_FALSE(done.empty());
   EXPECT_EQ(done.back().Text("groupID"), ::ToString(g));
}

// If the row cannot be updated, the disk has to stay in its full sync both in memory and in the
// database, and no completion event may go out.
TEST_F(ActiveGroupTest, FullSyncCompleteFailsWhenTheDiskCannotRecordItsEnd)
{
   Activate();
   ASSERT_OK(active->StartFullSync(disks[1]));
   // Planted after the start, so that only the write that ends the full sync meets the trigger.
   Sql("CREATE TRIGGER refuse BEFORE UPDATE OF fullSync ON ReplicatedDisk BEGIN SELECT RAISE(ABORT, 'injected'); "
       "END;");
   // The count is taken beforehand, as the check is that the failed attempt adds no event.
   const size_t before = Events("fullSyncComplete").size();
   TavError err = active->CompleteFullSync(disks[1], 0, 4096);
   ASSERT_ERR(err);
   EXPECT_TRUE(active->AnyDiskInFullSync());
   EXPECT_TRUE(DiskRow(1).fullSync);
   EXPECT_EQ(Events("fullSyncComplete").size(), before);
}

// Data reaches the rows that name it only flushed: when the flush of a
// disk's data or of a configuration file fails, the end of the full sync,
// the disk's instance and the complete file are not recorded.
TEST_F(ActiveGroupTest, NothingIsRecordedWhoseDataCannotBeFlushed)
{
   using StorageTest::FlushFaults;
   // Matches the data file of disk 0 alone, so flushes of disk 1 and of other files go on as
   // usual.
   auto disk0 = [](const std::string& p) { return p.ends_with("/disk0-sparse.zimg"); };
   Activate();
   StorageTest::AlignedBuf data(64 * 1024, 7);
   ASSERT_OK(active->StartFullSync(disks[0]));
   {
      // The faults last for this block only. The scope ends before the part that expects the disk
      // to take data again.
      FlushFaults::Scope refuse(disk0);
      ASSERT_OK(Write(0, 0, data));
      ASSERT_OK(Write(0, 0, data)); // into grains the disk holds: flushed in the background or by the seal
      EXPECT_ERR(active->CompleteFullSync(disks[0], 0, data.size));
      // Shows that the failure above came from the injected fault, since a flush was in fact
      // refused.
      EXPECT_GT(FlushFaults::Refused(), 0);
      EXPECT_TRUE(DiskRow(0).fullSync);
      EXPECT_TRUE(active->AnyDiskInFullSync());
   }
   // What the failed flush held may be gone, and a second flush need not
   // say so: the end cannot be recorded until a new full sync resent it all.
   // The disk reopens with a content id its row does not name, so it asks
   // for that full sync (as it would after a restart) and takes no data
   // until one starts.
   EXPECT_TAV_CODE(Write(0, 0, data), TavErrorClass::Tav, TavErrorCode::DiskNeedsFullSync);
   std::vector<Tav_DiskUUID> needFullSync;
   ASSERT_OK(active->GetDiskStates(2, disks.data(), needFullSync));
   // Only the disk whose flush failed asks for a full sync; disk 1 is not affected.
   EXPECT_EQ(needFullSync, std::vector<Tav_DiskUUID>{disks[0]});
   EXPECT_ERR(active->CompleteFullSync(disks[0], 0, data.size));
   EXPECT_TRUE(DiskRow(0).fullSync);
   ASSERT_OK(active->StartFullSync(disks[0]));
   ASSERT_OK(Write(0, 0, data));
   ASSERT_OK(active->CompleteFullSync(disks[0], 0, data.size));
   EXPECT_FALSE(DiskRow(0).fullSync);

   ASSERT_OK(Start(1, 1));
   DbKey completed;
   const std::string text = "displayName = \"vm\"\n";
   {
      // Here the faults hit configuration files, matched by a part of their name on disk, and
      // leave the disks alone.
      FlushFaults::Scope refuse([](const std::string& p) { return p.find("/tavcfg.") != std::string::npos; });
      EXPECT_ERR(File(1, 0, "vm.qcf", 0, text, true, completed));
      EXPECT_GT(FlushFaults::Refused(), 0);
      // The file still counts as missing, so the source has to send it again, and the disks cannot
      // be sealed before it has.
      EXPECT_EQ(Row().currentFilesRemaining, 1);
      EXPECT_EQ(Sql("SELECT count(*) FROM ReplicatedFile WHERE isComplete = 1"), "0");
   }
   // Sent again from offset 0 as a whole: the failed attempt does not stand in the way of a new
   // one.
   ASSERT_OK(File(1, 0, "vm.qcf", 0, text, true, completed));
   EXPECT_EQ(Row().currentFilesRemaining, 0);

   // The instance the disk stands on before the failing seal. The checks below compare with it to
   // see that the disk did not move.
   const DbKey base = DiskRow(0).currentInstanceKey;
   {
      FlushFaults::Scope refuse(disk0);
      ASSERT_OK(Write(0, 4096, data));
      ASSERT_OK(Write(0, 4096, data)); // into grains the disk holds: flushed in the background or by the seal
      EXPECT_ERR(Snapshot(0, completed));
      EXPECT_GT(FlushFaults::Refused(), 0);
      EXPECT_EQ(DiskRow(0).currentInstanceKey, base);
      // The temporary instance made for the seal is taken back, so nothing half made is left in
      // the row.
      EXPECT_FALSE(DiskRow(0).tempInstanceKey.Valid());
      EXPECT_EQ(Row().currentDisksRemaining, 2);
   }
   // The disk whose flush failed is marked for a full sync and seals nothing
   // until it had one.
   EXPECT_TAV_CODE(Write(0, 4096, data), TavErrorClass::Tav, TavErrorCode::DiskNeedsFullSync);
   EXPECT_TAV_CODE(Snapshot(0, completed), TavErrorClass::Tav, TavErrorCode::DiskNeedsFullSync);
   EXPECT_TRUE(DiskRow(0).fullSync);
   EXPECT_EQ(DiskRow(0).currentInstanceKey, base);
   // The full sync brings back both ranges that the failed flush may have lost, and only then is
   // its end recorded.
   ASSERT_OK(active->StartFullSync(disks[0]));
   ASSERT_OK(Write(0, 0, data));
   ASSERT_OK(Write(0, 4096, data));
   ASSERT_OK(active->CompleteFullSync(disks[0], 0, 2 * data.size));
   // The full sync aborted the open instance; the next one completes.
   ASSERT_OK(Start(2, 0));
   ASSERT_OK(Snapshot(0, completed));
   ASSERT_OK(Snapshot(1, completed));
   EXPECT_NE(DiskRow(0).currentInstanceKey, base);
   EXPECT_FALSE(Row().currentInstanceKey.Valid());
}

// A power loss after an instance was sealed keeps every byte of it, those
// written into grains the disk already held included; what came after the
// seal may be lost.
TEST_F(ActiveGroupTest, SealedInstanceReadsBackWholeAfterAPowerLoss)
{
   using StorageTest::FlushFaults;
   FlushFaults::KeepFlushedImages(
      [](const std::string& p) { return p.ends_with("-sparse.zimg") || p.ends_with("-map.zimg"); });
   // Clears the injected state from a destructor, so it also happens when an assertion leaves the
   // test early. Otherwise the kept images would reach into the next test.
   struct Forget {
      ~Forget() { FlushFaults::Clear(); }
   } forget;
   Activate();
   ASSERT_OK(Start(1, 0));
   StorageTest::AlignedBuf first(64 * 1024, 1), second(16 * 1024, 2), later(64 * 1024, 3);
   ASSERT_OK(Write(0, 0, first));
   // Overwrites bytes 8192 to 24575 of the first write, in space the disk has already allocated.
   // These are the bytes that a seal could miss if it flushed only newly allocated space.
   ASSERT_OK(Write(0, 8192, second));
   DbKey completed;
   ASSERT_OK(Snapshot(0, completed));
   ASSERT_OK(Snapshot(1, completed));
   ASSERT_TRUE(completed.Valid());
   ASSERT_OK(Write(0, 0, later)); // into the new top: not sealed
   // The group is closed before the power loss is played, so that no open disk object still works
   // on the files when they change.
   active->Deactivate();
   active = nullptr;
   FlushFaults::PowerLoss();

   // The expected content is the first buffer with the second laid over it from 8192 on. The later
   // write must not show, as it went into the new top.
   std::vector<uint8_t> want(first.data(), first.data() + first.size);
   std::memcpy(want.data() + 8192, second.data(), second.size);
   Kernix::Ref<FileSystemDisk> sealed;
   // Opens the first disk's own file without the group. After the seal that file holds the sealed
   // data, while later writes went to a file on top of it.
   ASSERT_OK(FileSystemDisk::Open(dir.Join("disk0.zimg"), 0x8001, sealed));
   StorageTest::AlignedBuf got(first.size);
   StorageTest::Waiter w;
   sealed->AsyncRead(0, static_cast<uint32_t>(got.size), got.data(), w.Fn());
   ASSERT_OK(w.Wait());
   EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size()), 0) << "the sealed instance lost bytes";
}

// Each entry point that takes a disk id has to refuse an id the group does not have, with the same
// code but a comment of its own, so that a log tells which request failed.
TEST_F(ActiveGroupTest, RequestsForAnUnknownDiskFailWithTheDiskSetCode)
{
   Activate();
   const Tav_DiskUUID other = Did("not-in-group");
   StorageTest::AlignedBuf data(4096);
   DiskUpdateBuffer ub(&other, data.data(), 0, 4096, 4096, 0, {});
   // A refused request reports through its return value alone. If the callback ran as well, a
   // caller would finish the same request twice.
   auto never = [](TavError) { ADD_FAILURE() << "callback of a refused request"; };
   // One row for each entry point: the name printed on failure, the call and the part of the
   // message it must contain.
   struct Case {
      const char* what;
      std::function<TavError()> call;
      const char* comment;
   };
   const Case cases[] = {
      {"update", [&] { return active->UpdateDisk(&ub, never); }, "Group update failed to find replica"},
      {"unmap", [&] { return active->UnmapDisk(other, 0, 4096, never); }, "Group unmap disk failed to find replica"},
      {"checksum",
       [&] {
          return active->ChecksumDisk(other, 0, 4096, 1, Tav_DigestType(2), [](TavError, std::vector<uint8_t>) {});
       },
       "Group checksum disk failed to find replica"},
      {"allocated", [&] { return active->GetAllocatedBlocks(other, 0, 4096, 1, nullptr, never); },
       "Group get-allocated-blocks failed to find replica"},
      {"full sync start", [&] { return active->StartFullSync(other); }, "Start full sync: failed to find ActiveDisk"},
      {"full sync end", [&] { return active->CompleteFullSync(other, 0, 0); },
       "Complete full sync: failed to find ActiveDisk."},
   };
   for (const auto& c : cases) {
      TavError err = c.call();
      ASSERT_ERR(err) << c.what;
      EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::DiskSetMismatch) << c.what;
      EXPECT_NE(err.Summarize().find(c.comment), std::string::npos) << c.what << ": " << err.Summarize();
   }
   // The error of an update also describes the request. The long number is the largest unsigned
   // 64-bit value, printed as it stands.
   EXPECT_NE(active->UpdateDisk(&ub, never).Summarize().find("On update [off 0 len 4096 prevD 18446744073709551615"),
             std::string::npos);
}

// An instance with one of two disks sealed has to survive a restart with its key, sequence and
// count, while the unfinished work on the other disk is undone.
TEST_F(ActiveGroupTest, RestartReloadsTheInstanceInProgressAndRollsBackAHalfMadeDiskInstance)
{
   Activate();
   ASSERT_OK(Start(9, 0));
   const DbKey key = active->CurrentInstanceKey();
   DbKey completed;
   ASSERT_OK(Snapshot(0, completed));
   // A crash while the second disk's instance was being made leaves its
   // temporary instance row.
   DbDiskInfo made;
   // Makes the temporary row by hand through the database layer, without the active group, so the
   // object in memory knows nothing of it and only activation can clean it up.
   ASSERT_OK(db.AddDiskInstance(disks[1], false, DiskRow(1).currentInstanceKey, 1, std::nullopt, made));
   ASSERT_TRUE(DiskRow(1).tempInstanceKey.Valid());

   Restart();
   EXPECT_FALSE(DiskRow(1).tempInstanceKey.Valid());
   EXPECT_TRUE(active->IsInstanceInProgress());
   EXPECT_EQ(active->CurrentInstanceKey().value, key.value);
   // The count comes back from the row: disk 0 was sealed, so just disk 1 is left.
   EXPECT_EQ(active->DisksRemaining(), 1u);
   EXPECT_EQ(active->InstanceSequence(), 9u);
   ASSERT_OK(Snapshot(0, completed)); // sealed before the restart: redundant
   EXPECT_FALSE(completed.Valid());
   // Seals the second disk as if the earlier attempt had not happened, and completes the instance
   // under its old key.
   ASSERT_OK(Snapshot(1, completed));
   EXPECT_EQ(completed.value, key.value);
}

// The last disk's seal and the instance's completion are one write: a
// failure of either leaves the disk's instance to be made again and the
// instance waiting for that disk, never a sealed disk in an instance that
// did not complete.
TEST_F(ActiveGroupTest, TheLastDiskIsSealedWithItsInstanceOrNotAtAll)
{
   // Part one seals disk 0 and lets the completion fail during the seal of disk 1. Part two
   // repeats that seal after a restart and expects it to complete everything.
   Activate();
   ASSERT_OK(Start(3, 0));
   const DbKey key = active->CurrentInstanceKey();
   StorageTest::AlignedBuf data(64 * 1024, 1);
   ASSERT_OK(Write(0, 0, data));
   ASSERT_OK(Write(1, 0, data));
   DbKey completed;
   // Gives an explicit transfer figure. It is the one that gets recorded, not the 64 KiB written
   // above, as the exact total of 1234 at the end shows.
   ASSERT_OK(active->SnapshotDisk(disks[0], 0, 1000, completed));
   // The instance of disk 1 that is about to be sealed. A seal moves the disk to a new one, so the
   // key has to be kept to look at the old row later.
   const DbKey top = DiskRow(1).currentInstanceKey;

   // Only the write that completes the instance touches completionTime, so the seal of the disk
   // gets as far as it can before the failure.
   Sql("CREATE TRIGGER refuse BEFORE UPDATE OF completionTime ON GroupInstance BEGIN SELECT RAISE(ABORT, "
       "'injected'); END;");
   EXPECT_ERR(active->SnapshotDisk(disks[1], 0, 234, completed));
   EXPECT_FALSE(completed.Valid());
   EXPECT_EQ(DiskRow(1).currentInstanceKey, top);
   // The disk's own row was to be marked complete in the same write, so it must be back at 0.
   EXPECT_EQ(Sql("SELECT isComplete FROM DiskInstance WHERE diskInstanceKey = " + top.ToSql()), "0");
   EXPECT_EQ(Row().currentInstanceKey, key);
   EXPECT_EQ(Row().currentDisksRemaining, 1);
   EXPECT_EQ(active->DisksRemaining(), 1u);
   EXPECT_EQ(stats->Counter(GroupStatsInt::kInstancesCompleted), 0);
   Sql("DROP TRIGGER refuse");

   Restart(); // as the session reset after the failure does
   // The same figure of 234 is sent again. The total of 1000 + 234 shows that the failed attempt
   // left nothing behind: counted twice it would be 1468.
   ASSERT_OK(active->SnapshotDisk(disks[1], 0, 234, completed));
   EXPECT_EQ(completed, key);
   EXPECT_FALSE(Row().currentInstanceKey.Valid());
   EXPECT_EQ(Sql("SELECT isComplete FROM DiskInstance WHERE diskInstanceKey = " + top.ToSql()), "1");
   // Both disks' figures.
   EXPECT_EQ(Sql("SELECT transferBytes FROM GroupInstance WHERE groupInstanceKey = " + key.ToSql()), "1234");
   EXPECT_EQ(stats->Counter(GroupStatsInt::kInstancesCompleted), 1);
}

// Checks the life of the idle timer: each firing arms the next one while the group is active, and
// one that comes after deactivation logs its exit and arms nothing.
TEST_F(ActiveGroupTest, IdleTimerRepeatsWhileActiveAndAFiringDueAfterDeactivationOnlyExits)
{
   Activate();
   EXPECT_TRUE(active->IdleTimerArmedForTest());
   active->FireIdleTimerForTest();
   EXPECT_TRUE(active->IdleTimerArmedForTest()); // the walk arms the next one

   Kernix::Service::Logger* delta = TavLogger::DeltaLog();
   // The level belongs to a logger shared by the process, so it is saved here and put back below.
   // It is lowered to trivia so that the exit message is logged at all.
   const int savedLevel = delta->GetLevel();
   delta->SetLevel(Kernix::Service::Logger::LEVEL_TRIVIA);
   int exits = 0;
   // Counts the exit message. The sink refers to a local variable, so it is removed before the
   // test returns.
   int sink = Kernix::Service::LogManager::sInstance->AddSink([&](const Kernix::Service::LogRecord& r) {
      if (r.text.find("Idle disk callback exiting for") != std::string_view::npos) {
         ++exits;
      }
   });
   active->Deactivate();
   EXPECT_FALSE(active->IdleTimerArmedForTest());
   active->FireIdleTimerForTest(); // came due before the cancel
   Kernix::Service::LogManager::sInstance->RemoveSink(sink);
   delta->SetLevel(savedLevel);
   EXPECT_EQ(exits, 1);
   // Not armed again: nothing keeps the deactivated group alive.
   EXPECT_FALSE(active->IdleTimerArmedForTest());
   active = nullptr;
}

// The same instance is activated with two altered counters. A negative one is refused and leaves
// no active group; with both at zero the instance has received everything, and activation
// completes it.
TEST_F(ActiveGroupTest, ActivationRollsForwardOrRefusesTheStoredCounters)
{
   Activate();
   ASSERT_OK(Start(4, 0));
   const DbKey key = active->CurrentInstanceKey();
   active->Deactivate();
   active = nullptr;

   // Changed while the group is inactive, since an active group goes by its own counters and reads
   // these when it is activated.
   Sql("UPDATE ReplicationGroup SET currentDisksRemaining = -1");
   TavError err = ActiveGroup::Activate(state, lock, active);
   ASSERT_ERR(err);
   EXPECT_FALSE(active);
   EXPECT_NE(err.Summarize().find("Invalid remaining tracking state (disks -1; files 0)"), std::string::npos)
      << err.Summarize();

   // An instance with no disk and no file left but its key still set: everything arrived and only
   // the completion is missing.
   Sql("UPDATE ReplicationGroup SET currentDisksRemaining = 0");
   Activate();
   EXPECT_FALSE(active->IsInstanceInProgress());
   EXPECT_FALSE(Row().currentInstanceKey.Valid());
   DbGroupInstance inst;
   ASSERT_OK(db.GetGroupInstance(key, inst));
   EXPECT_GT(inst.counterValue, 0);
   // The row's own figure: a read raises it to the instance's duration, a
   // second when the test crosses one.
   EXPECT_EQ(Sql("SELECT transferSeconds FROM GroupInstance WHERE groupInstanceKey = " + key.ToSql()), "0");
}

// Two instances with the same two files. The first checks arrival in pieces, the second that a
// changed file gets content of its own and that an unchanged one is recognised by its checksum.
TEST_F(ActiveGroupTest, ConfigurationFilesArriveInPiecesAreRewrittenAndDeduplicated)
{
   // Set so that the BIOS identifier is taken from the configuration file and stored in the
   // group's row.
   group->independent = true;
   Activate();
   ASSERT_OK(Start(1, 2));
   const DbKey first = active->CurrentInstanceKey();
   DbKey completed;
   const std::string qcf = "displayName = \"vm one\"\nuuid.bios = \"56 4d 11 22\"\n";
   // The text is cut after 10 characters. The first piece has no eof and so leaves the count at 2;
   // the second completes the file.
   ASSERT_OK(File(1, 0, "vm.qcf", 0, qcf.substr(0, 10), false, completed));
   EXPECT_EQ(active->FilesRemaining(), 2u);
   ASSERT_OK(File(1, 0, "vm.qcf", 10, qcf.substr(10), true, completed));
   EXPECT_EQ(active->FilesRemaining(), 1u);
   EXPECT_EQ(Row().currentFilesRemaining, 1);
   EXPECT_EQ(Row().biosUuid.value_or(""), "56 4d 11 22");

   const std::string nvram(3000, 'n');
   const std::vector<uint8_t> raw = TavShared::Sha512(nvram.data(), nvram.size());
   Kernix::Ref<TavShared::Digest> sum;
   // The digest is built from the 64 raw bytes of a SHA-512 value and is sent with the file in
   // both instances.
   ASSERT_TRUE(TavShared::Digest::CreateDigest(Tav_DigestType(2), raw.data(), 64, sum));
   ASSERT_OK(File(1, 2, "vm.nvram", 0, nvram, true, completed, sum.get()));
   EXPECT_EQ(active->FilesRemaining(), 0u);
   ASSERT_OK(Snapshot(0, completed));
   ASSERT_OK(Snapshot(1, completed));
   ASSERT_EQ(completed.value, first.value);
   EXPECT_EQ(InstanceFileText(first, 0), qcf);

   // The next instance rewrites the configuration and sends the same NVRAM.
   ASSERT_OK(Start(2, 2));
   const DbKey second = active->CurrentInstanceKey();
   const std::string qcf2 = "displayName = \"vm two\"\nuuid.bios = \"ff ee\"\n";
   ASSERT_OK(File(2, 0, "vm.qcf", 0, qcf2, true, completed));
   // Only 100 of the 3000 bytes are sent, without eof. The checksum alone tells that the file is
   // the one already held, and it counts as received at once.
   TavError dedup = File(2, 2, "vm.nvram", 0, nvram.substr(0, 100), false, completed, sum.get());
   ASSERT_ERR(dedup);
   EXPECT_TAV_CODE(dedup, TavErrorClass::Tav, TavErrorCode::FileExistsIdentical);
   // The error is an answer to the source, telling it to stop sending, and not a failure. The flag
   // keeps it from being reported as one.
   EXPECT_TRUE(dedup.HasFlag(TavErrorFlag::DoNotReport));
   EXPECT_EQ(active->FilesRemaining(), 0u);
   EXPECT_EQ(Row().currentFilesRemaining, 0);
   EXPECT_OK(File(2, 2, "vm.nvram", 100, "late piece", true, completed)); // redundant: nothing remains
   EXPECT_EQ(InstanceFileText(second, 0), qcf2);
   // The first instance still reads its old configuration: the rewrite did not touch the file that
   // it refers to.
   EXPECT_EQ(InstanceFileText(first, 0), qcf);
   // The second instance has the whole NVRAM content of 3000 bytes, not the 100 bytes of the piece
   // that was sent.
   EXPECT_EQ(InstanceFileText(second, 2), nvram);
   EXPECT_EQ(Row().biosUuid.value_or(""), "56 4d 11 22"); // stored once
}

// The identifier may have 1 to 64 characters. A missing entry and lengths of 0 and 65 fail the
// file and store nothing; 64, the upper bound, is accepted.
TEST_F(ActiveGroupTest, BiosIdentifierOfAnIndependentGroupMustBePresentAndShort)
{
   group->independent = true;
   Activate();
   struct Case {
      std::string text;
      const char* error;
   };
   const Case cases[] = {
      {"displayName = \"x\"\n", "Missing bios uuid entry in config file"},
      {"uuid.bios = \"" + std::string(65, 'u') + "\"\n", "Unexpected bios uuid in config file, size: 65"},
      {"uuid.bios = \"\"\n", "Unexpected bios uuid in config file, size: 0"},
   };
   uint64_t seq = 10;
   for (const auto& c : cases) {
      // Each case opens an instance with a new sequence (11, 12, 13), so it starts with its file
      // still to come, whatever the case before left open.
      ASSERT_OK(Start(++seq, 1));
      DbKey completed;
      TavError err = File(seq, 0, "vm.qcf", 0, c.text, true, completed);
      ASSERT_ERR(err) << c.text;
      EXPECT_NE(err.Summarize().find(c.error), std::string::npos) << err.Summarize();
      EXPECT_NE(err.Summarize().find("On storing bios uuid"), std::string::npos);
      EXPECT_FALSE(Row().biosUuid);
   }
   ASSERT_OK(Start(++seq, 1));
   DbKey completed;
   ASSERT_OK(File(seq, 0, "vm.qcf", 0, "uuid.bios = \"" + std::string(64, 'u') + "\"\n", true, completed));
   EXPECT_EQ(Row().biosUuid.value_or("").size(), 64u);
}

// Writes a generation to both disks, then makes the write for the first one fail to see that the
// second is still updated and that the error is still returned.
TEST_F(ActiveGroupTest, GenerationsAreWrittenForEveryDisk)
{
   Activate();
   ASSERT_OK(active->UpdateDiskGenerations(42));
   EXPECT_EQ(DiskRow(0).generation, 42);
   EXPECT_EQ(DiskRow(1).generation, 42);
   // The condition limits the fault to disk 0, the first in the list. Stopping at the first error
   // would leave disk 1 at 42.
   Sql("CREATE TRIGGER refuse BEFORE UPDATE OF generation ON ReplicatedDisk WHEN OLD.diskID = '" + ToString(disks[0]) +
       "' BEGIN SELECT RAISE(ABORT, 'injected'); END;");
   TavError err = active->UpdateDiskGenerations(43);
   ASSERT_ERR(err);
   EXPECT_NE(err.Summarize().find("Update disk generation"), std::string::npos) << err.Summarize();
   EXPECT_EQ(DiskRow(0).generation, 42);
   EXPECT_EQ(DiskRow(1).generation, 43); // every disk is attempted
   Sql("DROP TRIGGER refuse");
   std::vector<TavWireInitSessionDisk> caps;
   ASSERT_OK(active->GetDisksCapacity(caps));
   ASSERT_EQ(caps.size(), 2u);
   // The reported generations are those in the rows, so the disk whose update failed still shows
   // the old 42.
   EXPECT_EQ(caps[0].generation, 42u);
   EXPECT_EQ(caps[1].generation, 43u);
   EXPECT_EQ(caps[0].sizeBytes, 4 * kMiB);
}

// A disk whose content is not the one its row names must not become part of an instance. The test
// follows it from the report through the refused seal to the full sync that settles it.
TEST_F(ActiveGroupTest, ContentIdMismatchNeedsAFullSyncAndAbortsTheInstance)
{
   // Changed before the activation, so the group meets the difference when it opens the disk.
   Sql("UPDATE ReplicatedDisk SET longContentId = 'elsewhere' WHERE diskID = '" + ToString(disks[1]) + "'");
   Activate();
   std::vector<Tav_DiskUUID> needFullSync;
   ASSERT_OK(active->GetDiskStates(2, disks.data(), needFullSync));
   ASSERT_EQ(needFullSync.size(), 1u);
   EXPECT_EQ(needFullSync[0], disks[1]);

   ASSERT_OK(Start(3, 0));
   DbKey completed;
   // Disk 0 is in order and is sealed; the mismatch of disk 1 shows only when that disk's turn
   // comes.
   ASSERT_OK(Snapshot(0, completed));
   TavError err = Snapshot(1, completed);
   ASSERT_ERR(err);
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::DiskNeedsFullSync);
   EXPECT_TRUE(active->IsInstanceAborted());
   EXPECT_TRUE(Row().instanceAborted);
   // Repeating a finished seal is harmless while the instance is open, but here the abort takes
   // precedence and the request fails.
   err = Snapshot(0, completed);
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::InstanceAborted);

   // A full sync of the disk takes its content as the expected one.
   ASSERT_OK(active->StartFullSync(disks[1]));
   ASSERT_OK(active->CompleteFullSync(disks[1], 0, 0));
   // Emptied first, so the check below sees only what this call reports.
   needFullSync.clear();
   ASSERT_OK(active->GetDiskStates(2, disks.data(), needFullSync));
   EXPECT_TRUE(needFullSync.empty());
}

// While a client is attached the group lets go of its files, so they can be moved. The last detach
// reads the rows again and goes on with the half-received file in its new place.
TEST_F(ActiveGroupTest, InstanceFileMoveDetachReloadsFromTheNewDirectory)
{
   Activate();
   ASSERT_OK(Start(2, 1));
   DbKey completed;
   const std::string text = "displayName = \"moved\"\n";
   // Five bytes without eof leave the file unfinished, so there is something to resume after the
   // move.
   ASSERT_OK(File(2, 0, "vm.qcf", 0, text.substr(0, 5), false, completed));
   Kernix::Ref<ConfigFile> tracked;
   ASSERT_TRUE(active->FindTrackedFile(0, "vm.qcf", tracked));
   const std::string basename = std::filesystem::path(tracked->GetPath().FullPath()).filename();
   // Drops the test's own reference, so that it does not keep the file object alive across the
   // move.
   tracked = nullptr;

   // Attaching is counted: two attaches need two detaches before the files are tracked again.
   active->AttachClient();
   active->AttachClient();
   EXPECT_FALSE(active->FindTrackedFile(0, "vm.qcf", tracked));
   ASSERT_OK(active->DetachClient());
   EXPECT_FALSE(active->FindTrackedFile(0, "vm.qcf", tracked)); // still attached once

   // The move puts the configuration directory elsewhere.
   const Path moved("ds2", "moved-config");
   std::filesystem::create_directories(moved.FullPath());
   std::filesystem::rename(dir.Join(basename).FullPath(), moved.Join(basename).FullPath());
   // The row is changed before the last detach, because that is when the group reads where its
   // configuration lies.
   Sql("UPDATE ReplicationGroup SET configDirDsPath = 'ds2', configDirRelPath = 'moved-config'");
   ASSERT_OK(active->DetachClient());
   EXPECT_EQ(active->ConfigDirectory().FullPath(), moved.FullPath());
   ASSERT_TRUE(active->FindTrackedFile(0, "vm.qcf", tracked));
   tracked = nullptr;
   // Goes on at offset 5, where the first piece ended. The complete text in the new directory
   // shows that the first five bytes were kept.
   ASSERT_OK(File(2, 0, "vm.qcf", 5, text.substr(5), true, completed));
   EXPECT_EQ(active->FilesRemaining(), 0u);
   EXPECT_EQ(ReadFile(moved.Join(basename)), text);
}

// Puts a helper instance on top of a disk, first through the running group and then with the group
// inactive. In both cases the row must name a new instance whose file exists.
TEST_F(ActiveGroupTest, DiskMoveHelperInstanceOfAnActiveAndOfAnIdleDisk)
{
   Kernix::Ref<FakeSession> session(new FakeSession());
   Kernix::Ref<GroupStorageHandler> storage(new GroupStorageHandler(g));
   // Replaces the state's objects before activation to add a session, the way by which the storage
   // handler gets to the active group.
   state->SetObjects(session, nullptr, storage, stats, group, nullptr);
   Activate();
   session->group = active;
   const DbKey before = DiskRow(0).currentInstanceKey;
   ASSERT_OK(storage->CreateDiskMoveHelper(DiskRow(0)));
   DbDiskInfo row = DiskRow(0);
   EXPECT_NE(row.currentInstanceKey.value, before.value);
   // The temporary key is cleared, so the helper is fully recorded and a restart would not roll it
   // back.
   EXPECT_FALSE(row.tempInstanceKey.Valid());
   DbDiskInstance helper;
   ASSERT_OK(db.GetDiskInstance(row.currentInstanceKey, helper));
   EXPECT_TRUE(std::filesystem::exists(dir.Join(helper.basename).FullPath()));
   StorageTest::AlignedBuf data(4096, 3);
   EXPECT_OK(Write(0, 0, data)); // the active disk goes on over the helper
   EXPECT_OK(Write(1, 0, data)); // gives disk 1 a content id of its own

   // Both references to the active group are dropped, so the second helper has to be made without
   // it.
   session->group = nullptr;
   active->Deactivate();
   active = nullptr;
   const DbKey idleBefore = DiskRow(1).currentInstanceKey;
   ASSERT_OK(storage->CreateDiskMoveHelper(DiskRow(1)));
   row = DiskRow(1);
   EXPECT_NE(row.currentInstanceKey.value, idleBefore.value);
   ASSERT_OK(db.GetDiskInstance(row.currentInstanceKey, helper));
   EXPECT_TRUE(std::filesystem::exists(dir.Join(helper.basename).FullPath()));
   Activate(); // the disk opens on its helper
   std::vector<Tav_DiskUUID> needFullSync;
   ASSERT_OK(active->GetDiskStates(2, disks.data(), needFullSync));
   // Neither disk asks for a full sync: the helpers kept the content ids in the rows in step with
   // the files.
   EXPECT_TRUE(needFullSync.empty());
}

// Adds what the extension tests share: a made-up datastore capacity, one request that covers both
// disks, and the size the group reports.
class ExtendTest : public ActiveGroupTest {
protected:
   // Answers with the same figures for any datastore. The values are copied into the hook, which
   // outlives this call and stays until the next Capacity or TearDown.
   void Capacity(uint64_t cap, uint64_t freeBytes)
   {
      StorageManagerHooks hooks;
      hooks.queryDatastoreCapacity = [cap, freeBytes](const std::string&, uint64_t& c, uint64_t& f) {
         c = cap;
         f = freeBytes;
         return TavError::NONE;
      };
      StorageManagerHooks::Install(hooks);
   }
   // Asks for the same new size on both disks; it is the full size wanted, not the growth.
   TavError Extend(uint64_t size)
   {
      std::vector<TavWireExtendDiskEntry> e(2);
      for (size_t i = 0; i < 2; ++i) {
         std::memset(&e[i], 0, sizeof e[i]);
         std::memcpy(e[i].diskId, disks[i].id, kTavIdSize);
         e[i].newSizeBytes = size;
      }
      return active->ExtendDisks(2, e.data());
   }
   uint64_t Size(size_t i)
   {
      std::vector<TavWireInitSessionDisk> caps;
      EXPECT_OK(active->GetDisksCapacity(caps));
      return caps.at(i).sizeBytes;
   }
};

// Under "preserve" both disks grow without the group being asked to flatten its instances, and a
// smaller size is refused.
TEST_F(ExtendTest, PreserveGrowsEveryDiskAndRefusesShrinking)
{
   ActiveGroupOptions::extendDiskPITHierarchyPolicy = "preserve";
   Activate();
   ASSERT_OK(Extend(8 * kMiB));
   EXPECT_EQ(Size(0), 8 * kMiB);
   EXPECT_EQ(Size(1), 8 * kMiB);
   EXPECT_EQ(group->flattens, 0);
   EXPECT_EQ(group->notifies, 2);
   EXPECT_FALSE(active->IsExtendInProgress());
   TavError err = Extend(4 * kMiB);
   ASSERT_ERR(err);
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::InvalidDiskSize);
   StorageTest::AlignedBuf data(4096, 1);
   // Writes the last 4096 bytes, from 8384512 up to 8 MiB, which lie beyond the old end at 4 MiB.
   EXPECT_OK(Write(1, 8 * kMiB - 4096, data)); // the new end is writable
}

// After an instance the current disk rests on the sealed one. Extending must give a single disk
// that rests on nothing and still has the data written before the seal.
TEST_F(ExtendTest, ChainOfRedoLogsIsCopiedIntoOneDiskBeforeItGrows)
{
   ActiveGroupOptions::extendDiskPITHierarchyPolicy = "preserve";
   Activate();
   StorageTest::AlignedBuf data(64 * 1024, 0x33);
   ASSERT_OK(Write(0, 0, data));
   ASSERT_OK(Start(1, 0));
   DbKey completed;
   ASSERT_OK(Snapshot(0, completed));
   ASSERT_OK(Snapshot(1, completed));
   ASSERT_TRUE(completed.Valid());
   ASSERT_OK(Extend(8 * kMiB));
   EXPECT_EQ(Size(0), 8 * kMiB);
   DbDiskInstance top;
   ASSERT_OK(db.GetDiskInstance(DiskRow(0).currentInstanceKey, top));
   // Depth 0 means that the new top has no parent, and the name checked next shows that it is the
   // file made by the extension.
   EXPECT_EQ(top.depth, 0);
   EXPECT_NE(top.basename.find("-extend.zimg"), std::string::npos) << top.basename;
   std::promise<std::vector<uint8_t>> digests;
   ASSERT_OK(
      active->ChecksumDisk(disks[0], 0, 64 * 1024, 1, Tav_DigestType(2), [&](TavError e, std::vector<uint8_t> d) {
         EXPECT_OK(e);
         digests.set_value(std::move(d));
      }));
   const std::vector<uint8_t> expected = TavShared::Sha512(data.data(), data.size);
   EXPECT_EQ(digests.get_future().get(), expected); // the data came along
}

// Under "auto" the free space decides between collapsing the instances and copying them. The test
// goes through the cases that forbid a collapse, one that fails, one that works, and last a copy.
TEST_F(ExtendTest, AutoCollapsesOnAFullDatastoreUnlessImageOrIndependenceForbidIt)
{
   ActiveGroupOptions::extendDiskPITHierarchyPolicy = "auto";
   Activate();
   // 90 MiB are in use and the two disks at their new size of 8 MiB need 16, which makes 1.06 of
   // the capacity. The next four attempts all meet this figure.
   Capacity(100 * kMiB, 10 * kMiB); // (90 + 16) / 100 > 0.9

   state->SetImageKey(DbKey(1));
   TavError err = Extend(8 * kMiB);
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::GroupHasImage);
   EXPECT_NE(err.Summarize().find("because it has an image"), std::string::npos);
   state->ClearImageKey();

   group->independent = true;
   err = Extend(8 * kMiB);
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::InsufficientSpace);
   group->independent = false;

   group->failFlatten = true;
   err = Extend(8 * kMiB);
   ASSERT_ERR(err);
   // The flatten comes before any disk grows, so its failure leaves the sizes as they were.
   EXPECT_EQ(Size(0), 4 * kMiB); // nothing extended
   StorageTest::AlignedBuf data(4096, 2);
   EXPECT_OK(Write(0, 0, data)); // but every disk was resumed
   group->failFlatten = false;

   ASSERT_OK(Extend(8 * kMiB));
   // One refused and one successful flatten. The attempts stopped by the image and by independence
   // did not get as far as asking for one.
   EXPECT_EQ(group->flattens, 2);
   EXPECT_EQ(Size(0), 8 * kMiB);

   // Now 40 MiB in use and two disks of 12 MiB give 0.64, below the limit of 0.9, so the flatten
   // count stays at 2.
   Capacity(100 * kMiB, 60 * kMiB); // (40 + 24) / 100: a deep copy, no flattening
   ASSERT_OK(Extend(12 * kMiB));
   EXPECT_EQ(group->flattens, 2);
   EXPECT_EQ(Size(1), 12 * kMiB);
}

// An extension would change disks that a move is working on, so it is refused for as long as the
// state holds a move, and the size stays the same.
TEST_F(ExtendTest, RunningMoveRefusesTheExtension)
{
   Activate();
   state->SetMoveLro(Kernix::Ref<GroupLro>(new FakeMove()));
   TavError err = Extend(8 * kMiB);
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::TaskInProgress);
   state->ClearMoveLro();
   EXPECT_EQ(Size(0), 4 * kMiB);
}

} // namespace

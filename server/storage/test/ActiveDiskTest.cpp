// Active disk against a real group database and a replica disk fake that
// records what reaches it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "server/storage/ActiveDisk.h"
#include "server/storage/ActiveDiskOptions.h"
#include "server/storage/DiskCopyInterface.h"
#include "server/storage/DiskPruneInterface.h"
#include "tests/support/GroupDbTestEnv.h"
#include "tests/support/TavTestSupport.h"

using namespace TavServer;

namespace {

// Stands in for the replica disk and counts what it is asked to do. Stop and TryStop raise stops
// and Resume lowers it, so a value of 0 after an operation means that the stops and resumes
// balanced. While stops is above 0, Io refuses requests. Callbacks of successful writes and unmaps
// run before the call returns, so tests can check their effect at once.
class FakeReplica : public TargetDisk, public Kernix::ObjectImpl {
public:
   FakeReplica(const DbDiskInfo& row, uint64_t capacity)
      : TargetDisk(row.groupID, row.diskID, Path(row.dsPath, row.relPath), row.longContentId, row.newBorn)
   {
      _capacity = capacity;
   }
   TavError Open(bool fullSyncMode, bool, bool) override
   {
      ++opens;
      lastOpenFullSync = fullSyncMode;
      return TavError::NONE;
   }
   // Counts the request but drops the callback, as GetAllocatedBlocks below does, so a test must
   // not wait for an answer from either.
   TavError Checksum(uint64_t, uint32_t, uint32_t, Tav_DigestType, ChecksumCallback) override { return Io(); }
   TavError QueryDiskCapacity(uint64_t& c) override
   {
      c = _capacity;
      return TavError::NONE;
   }
   void OnIdle() override {}
   TavError GetAllocatedBlocks(uint64_t, uint32_t, uint32_t, BitVector*, Callback) override { return Io(); }
   TavError AddWrite(UpdateBuffer* w, Callback cb) override
   {
      TavError err = Io();
      // The bytes are counted before the callback reports success. A refused write is reported by
      // the return value alone and adds no bytes, which keeps the transfer totals checked by the
      // tests exact.
      if (!err) {
         AddBytesWritten(w->GetLength());
         cb(TavError::NONE);
      }
      return err;
   }
   TavError CreateChildDisk(const Path& child, const ChildDiskParams& params, std::optional<std::string>&) override
   {
      // Recorded before the failure branch, so an empty childCookie can also mean that no child
      // was asked for.
      childCookie = params.snapshotCookie;
      if (failChild) {
         // As the disk library leaves a child it could not finish: its data
         // and map files without a descriptor.
         const std::string full = child.FullPath();
         // Cuts the five characters of ".zimg", so "x.zimg" leaves "x-sparse.zimg" and
         // "x-map.zimg" behind.
         const std::string stem = full.substr(0, full.size() - 5);
         std::ofstream(stem + "-sparse.zimg") << "data";
         std::ofstream(stem + "-map.zimg") << "map";
         return TavError::New().Comment("child refused");
      }
      // Makes a real disk on the file system, because tests check that the new top exists there.
      if (ParvLib_CreateDisk(child.FullPath().c_str(), 2048, PARVLIB_DISKTYPE_SPARSE, 0, 0) != PARVLIB_SUCCESS) {
         return TavError::New().Comment("child not made");
      }
      // Moves to the child only once it exists; after a failure the replica still names its old
      // top.
      _path = child;
      return TavError::NONE;
   }
   void SetPath(const Path& p) override { _path = p; }
   TavError Extend(uint64_t kib, bool) override
   {
      // Notes the requested size and leaves _capacity as it was. A value of 0 tells a test that no
      // extend reached the replica.
      extendedKiB = kib;
      return TavError::NONE;
   }
   bool HasCidMismatch() override { return false; }
   TavError ResetCidMismatch() override { return TavError::NONE; }
   TavError AddUnmap(uint64_t, uint32_t, Callback cb) override
   {
      TavError err = Io();
      if (!err) {
         cb(TavError::NONE);
      }
      return err;
   }
   void Resume() override { --stops; }
   void Stop() override { ++stops; }
   TavError TryStop() override
   {
      ++stops;
      return TavError::NONE;
   }
   void WaitForIdle() override {}
   TavError Close() override
   {
      ++closes;
      return TavError::NONE;
   }

   // The common gate of the data requests. The call is counted before the stop check, so even a
   // request refused here shows in ioCalls, and a count of 0 proves that ActiveDisk itself turned
   // the request away.
   TavError Io()
   {
      ++ioCalls;
      return stops > 0 ? TavError::New().Comment("stopped") : TavError::NONE;
   }

   int ioCalls = 0, opens = 0, closes = 0, stops = 0;
   bool lastOpenFullSync = false, failChild = false;
   uint64_t extendedKiB = 0;
   std::optional<std::string> childCookie;
};

// Records the removals asked of the disk prune, then does the real one.
class RecordingPrune : public DiskPruneInterface {
public:
   RecordingPrune() { DiskPruneInterface::Install(this); }
   ~RecordingPrune() override { DiskPruneInterface::Install(nullptr); }
   TavError RemoveDiskPrecedingExtend(const DbDiskInfo& disk, bool independentInstances) override
   {
      flags.push_back(independentInstances);
      // Steps aside so that Get() yields the real prune; with this object still installed, the
      // call would come back here without end. It is installed again afterwards to record the next
      // removal.
      DiskPruneInterface::Install(nullptr);
      TavError err = DiskPruneInterface::Get().RemoveDiskPrecedingExtend(disk, independentInstances);
      DiskPruneInterface::Install(this);
      return err;
   }
   std::vector<bool> flags;
};

// Sets up a group with one disk, base.zimg, and service hooks that route replica creation, time
// and events into the fixture. Tests may change the hooks before they call ActiveDisk::Create.
class ActiveDiskTest : public StorageTest::GroupDbTest {
protected:
   void SetUp() override
   {
      DbTest::SetUp();
      MakeGroup("ad");
      ASSERT_OK(db.AddDisk(g, d, dir.Join("base.zimg"), "cid", false, 1, false, std::nullopt));
      services.createReplica = [this](const DbDiskInfo& row, Kernix::Ref<TargetDisk>& out) {
         // Keeps a second reference to the object ActiveDisk works with, so tests can read its
         // counters. Each creation replaces it with a new fake whose counters start at 0.
         replica = Kernix::Ref<FakeReplica>(new FakeReplica(row, capacity));
         out = replica;
         return TavError::NONE;
      };
      // Reads clock through the captured fixture, so a test moves time forward, in seconds, by
      // adding to clock.
      services.now = [this](Timestamp& t) {
         t = Timestamp(clock, 0);
         return TavError::NONE;
      };
      services.logEvent = [this](const StatsEvent& ev) { events.push_back(ev); };
   }
   void TearDown() override
   {
      // The disk and its replica go before the base fixture is torn down, so neither outlives the
      // database set up for the test.
      disk = Kernix::Ref<ActiveDisk>();
      replica = Kernix::Ref<FakeReplica>();
      GroupDbTest::TearDown();
   }

   uint64_t capacity = 1 << 20;
   int64_t clock = 1000;
   ActiveDisk::Services services;
   Kernix::Ref<FakeReplica> replica;
   Kernix::Ref<ActiveDisk> disk;
   std::vector<StatsEvent> events;
};

TEST_F(ActiveDiskTest, BadArgumentsNeverReachTheReplica)
{
   ASSERT_OK(ActiveDisk::Create(g, d, services, disk));
   uint8_t data[1024] = {};
   // Each bad buffer breaks one rule: 100 is no multiple of 512 as an offset, 1000 none as a
   // length. The third is valid and shows later that the disk still takes requests.
   UpdateBuffer at100, len1000, good;
   at100.Set(100, 512, data);
   len1000.Set(4096, 1000, data);
   good.Set(4096, 1024, data);
   // A refusal must come back as the return value; running the callback too would report the same
   // request twice.
   auto never = [](TavError) { ADD_FAILURE() << "callback of a refused request"; };
   struct Case {
      const char* what;
      std::function<TavError()> call;
      const char* message;
   };
   // The two unmap cases differ in how the end is computed. The first ends at capacity + 512,
   // plainly outside. The second starts at 2^64 - 512, so adding 1024 wraps to 512, which would
   // look like a range inside the disk if overflow were not checked first.
   const Case cases[] = {
      {"update at 100", [&] { return disk->UpdateDisk(&at100, never); }, "Bad offset 100"},
      {"update of 1000", [&] { return disk->UpdateDisk(&len1000, never); }, "Bad buffer length 1000"},
      {"checksum of 0 extents",
       [&] { return disk->GetChecksums(0, 4096, 0, Tav_DigestType(2), [](TavError, std::vector<uint8_t>) {}); },
       "GetChecksums: invalid arguments"},
      {"allocation off extent", [&] { return disk->GetAllocatedBlocks(512, 4096, 1, nullptr, never); },
       "GetAllocatedBlocks: invalid arguments"},
      {"unmap past the end", [&] { return disk->UnmapDiskRegion(capacity - 512, 1024, never); }, "greater than"},
      {"unmap overflow", [&] { return disk->UnmapDiskRegion(UINT64_MAX - 511, 1024, never); }, "Integer overflow"},
   };
   for (const auto& c : cases) {
      TavError err = c.call();
      ASSERT_ERR(err) << c.what;
      EXPECT_NE(err.Summarize().find(c.message), std::string::npos) << c.what << ": " << err.Summarize();
   }
   EXPECT_EQ(replica->ioCalls, 0);
   int done = 0;
   // Ends exactly at capacity, the last range that is still inside. The callback adds 1 for a
   // result without an error, so two successes give 2.
   EXPECT_OK(disk->UnmapDiskRegion(capacity - 1024, 1024, [&](TavError e) { done += !e; }));
   EXPECT_OK(disk->UpdateDisk(&good, [&](TavError e) { done += !e; }));
   EXPECT_EQ(done, 2);
}

// Follows one disk through a full sync, a write and an instance. The full sync runs from 1000 to
// 1010 on the test clock and the instance is made at 1015; its byte count joins the 4096 bytes
// reported for the full sync with the 512 written afterwards.
TEST_F(ActiveDiskTest, InstanceAfterFullSyncCarriesItsBytesAndSealsTheRows)
{
   ASSERT_OK(ActiveDisk::Create(g, d, services, disk));
   ASSERT_OK(disk->StartFullSync());
   EXPECT_TRUE(disk->IsFullSync());
   EXPECT_TRUE(Row().fullSync);
   clock += 10;
   ASSERT_OK(disk->CompleteFullSync(100, 4096));
   EXPECT_FALSE(disk->IsFullSync());
   EXPECT_FALSE(Row().fullSync);
   ASSERT_EQ(events.size(), 1u);
   EXPECT_EQ(events[0].Text("eventID"), "fullSyncComplete");
   // Counts go as numbers.
   ASSERT_TRUE(events[0].Find("duration") && std::holds_alternative<int64_t>(*events[0].Find("duration")));
   EXPECT_EQ(events[0].Int("duration"), 10);

   DbKey gik;
   // Creates the group instance that CreateInstance needs: the disk's current instance is sealed
   // into it through its key.
   ASSERT_OK(db.StartNewInstance(g, "L1", 1, 0, 1, Timestamp(clock, 0), "s", gik));
   uint8_t data[512] = {};
   UpdateBuffer ub;
   ub.Set(0, 512, data);
   ASSERT_OK(disk->UpdateDisk(&ub, [](TavError) {}));
   // Read before CreateInstance, which moves the current key to the new top; base then names the
   // sealed row.
   const DbKey base = Row().currentInstanceKey;
   clock += 5;
   ASSERT_OK(disk->CreateInstance(gik, 2, std::nullopt));

   ASSERT_EQ(events.size(), 2u);
   EXPECT_EQ(events[1].Text("eventID"), "deltaSyncComplete");
   EXPECT_EQ(events[1].Int("bytesTransferred"), 4096 + 512);
   EXPECT_EQ(events[1].Int("duration"), 25); // 15 s since the full sync started, plus its 10
   DbDiskInfo row = Row();
   // The temporary key marks an instance still being made. On success it is cleared and the
   // current key has moved on.
   EXPECT_FALSE(row.tempInstanceKey.Valid());
   EXPECT_NE(row.currentInstanceKey, base);
   DbDiskInstance sealed, top;
   ASSERT_OK(db.GetDiskInstance(base, sealed));
   EXPECT_TRUE(sealed.isComplete);
   EXPECT_EQ(sealed.groupInstanceKey, gik);
   EXPECT_EQ(sealed.transferBytes, 4096 + 512);
   ASSERT_OK(db.GetDiskInstance(row.currentInstanceKey, top));
   // rfind with position 0 tests for a prefix: the name must start with "tavdisk.", the disk id
   // and the key of its own row, which ties the file to that row.
   EXPECT_EQ(top.basename.rfind("tavdisk." + ToString(d) + "." + std::to_string(top.diskInstanceKey.value) + ".", 0),
             0u)
      << top.basename;
   EXPECT_TRUE(std::filesystem::exists(dir.Join(top.basename).FullPath()));
   EXPECT_EQ(replica->GetPath(), dir.Join(top.basename));
   EXPECT_EQ(replica->stops, 0); // resumed
   EXPECT_GE(replica->opens, 1); // reopened on the new top
   bool exists = false;
   ASSERT_OK(disk->HasDiskInstance(gik, exists));
   EXPECT_TRUE(exists);
   // A key without a matching instance is an ordinary answer of false, not an error.
   ASSERT_OK(disk->HasDiskInstance(DbKey(9999), exists));
   EXPECT_FALSE(exists);
}

// A host out of threads still gets its instance: the seal runs on the
// caller's thread.
TEST_F(ActiveDiskTest, InstanceIsSealedInSeriesWhenNoThreadCanBeMade)
{
   ASSERT_OK(ActiveDisk::Create(g, d, services, disk));
   DbKey gik;
   ASSERT_OK(db.StartNewInstance(g, "L1", 1, 0, 1, Timestamp(clock, 0), "s", gik));
   const DbKey base = Row().currentInstanceKey;
   // Taken as a baseline, since closes made before this point must not count as the seal.
   const int closesBefore = replica->closes;
   ActiveDisk::RefuseSealThreadsForTest(true);
   TavError err = disk->CreateInstance(gik, 0, std::nullopt);
   // The switch is static and would carry over into later tests, so it is turned off before the
   // first assertion that could leave this one.
   ActiveDisk::RefuseSealThreadsForTest(false);
   ASSERT_OK(err);
   EXPECT_GT(replica->closes, closesBefore); // sealed
   DbDiskInstance sealed;
   ASSERT_OK(db.GetDiskInstance(base, sealed));
   EXPECT_TRUE(sealed.isComplete);
   EXPECT_EQ(sealed.groupInstanceKey, gik);
   EXPECT_NE(Row().currentInstanceKey, base);
   EXPECT_EQ(replica->stops, 0); // resumed
}

TEST_F(ActiveDiskTest, FailedRedoLogAbortsTheRowAndLeavesTheDiskUsable)
{
   ASSERT_OK(ActiveDisk::Create(g, d, services, disk));
   DbKey gik;
   ASSERT_OK(db.StartNewInstance(g, "L1", 1, 0, 1, Timestamp(clock, 0), "s", gik));
   const DbKey base = Row().currentInstanceKey;
   // Makes the child fail after its data and map files were written, so both the database row and
   // the stray files have to be undone.
   replica->failChild = true;
   TavError err = disk->CreateInstance(gik, 0, std::nullopt);
   ASSERT_ERR(err);
   EXPECT_NE(err.Summarize().find("Creating new redo log; aborting disk instance"), std::string::npos);
   // The temporary row is withdrawn and the current instance is the one from before, so the disk
   // carries on with its old top.
   EXPECT_FALSE(Row().tempInstanceKey.Valid());
   EXPECT_EQ(Row().currentInstanceKey, base);
   EXPECT_EQ(replica->stops, 0);
   // Looks at the whole directory for names starting with "tavdisk.", which catches the "-sparse"
   // and "-map" files the fake left; base.zimg does not match.
   for (const auto& f : std::filesystem::directory_iterator(dir.FullPath())) {
      EXPECT_NE(f.path().filename().string().rfind("tavdisk.", 0), 0u) << "left behind: " << f.path();
   }
}

// The rollback removes every file of the unfinished redo log, also when the
// crash came before its descriptor was written, and no file of another disk.
TEST_F(ActiveDiskTest, RestartRollsBackTheUnfinishedInstance)
{
   // Shares the "tavdisk." prefix with the redo log's files, so a rollback that matched too widely
   // would delete it.
   const std::string other = dir.Join("tavdisk.other").FullPath();
   std::ofstream(other + "-sparse.zimg") << "another disk's data";
   for (bool descriptor : {true, false}) {
      SCOPED_TRACE(descriptor ? "with its descriptor" : "data and map files only");
      DbDiskInfo row = Row();
      DbDiskInstance base;
      ASSERT_OK(db.GetDiskInstance(row.currentInstanceKey, base));
      // Leaves a valid temporary key in the row, the state a crash would leave between adding the
      // instance and making it current.
      ASSERT_OK(db.AddDiskInstance(d, false, base.diskInstanceKey, 1, std::nullopt, row));
      // The name contains the temporary key, so it can be built only after the row was added.
      const std::string name = ActiveDisk::MakeRedoLogName(d, row.tempInstanceKey);
      ASSERT_OK(db.SetDiskInstanceBasename(row.tempInstanceKey, name));
      const std::string stem = dir.Join(name).FullPath().substr(0, dir.Join(name).FullPath().size() - 5);
      const std::vector<std::string> files = {stem + ".zimg", stem + "-sparse.zimg", stem + "-map.zimg",
                                              stem + ".zimg.tmp"};
      // Index 0 is the descriptor; starting at 1 leaves it out and writes the other three files.
      for (size_t i = descriptor ? 0 : 1; i < files.size(); ++i) {
         std::ofstream(files[i]) << "half made";
      }

      // Creating the active disk is what triggers the rollback, as a restart would.
      ASSERT_OK(ActiveDisk::Create(g, d, services, disk));
      for (const std::string& f : files) {
         EXPECT_FALSE(std::filesystem::exists(f)) << f;
      }
      row = Row();
      EXPECT_FALSE(row.tempInstanceKey.Valid());
      EXPECT_EQ(row.currentInstanceKey, base.diskInstanceKey);
      // Lets go of this round's disk, so the next round again starts from the database and files
      // alone.
      disk = Kernix::Ref<ActiveDisk>();
   }
   EXPECT_TRUE(std::filesystem::exists(other + "-sparse.zimg"));
}

// A crash between the disk library's aside write of a descriptor and its
// rename leaves the aside copy; the next open of the disk removes it, and
// only its own.
TEST_F(ActiveDiskTest, OpenRemovesTheAsideCopyOfAnInterruptedDescriptorWrite)
{
   DbDiskInstance base;
   ASSERT_OK(db.GetDiskInstance(Row().currentInstanceKey, base));
   const std::string descriptor = dir.Join(base.basename).FullPath();
   // Ends in the same ".zimg.tmp" but belongs to another name, so it must survive the clean-up.
   const std::string others = dir.Join("tavdisk.other.zimg.tmp").FullPath();
   std::ofstream(descriptor + ".tmp") << "half written";
   std::ofstream(others) << "another disk's";
   ASSERT_OK(ActiveDisk::Create(g, d, services, disk));
   EXPECT_FALSE(std::filesystem::exists(descriptor + ".tmp"));
   EXPECT_TRUE(std::filesystem::exists(others));
}

// Goes through the size rules in order: the same size succeeds without touching the replica, a
// smaller one is refused, a base disk grows in place, and a disk with a chain depends on a copy
// that here fails.
TEST_F(ActiveDiskTest, ExtendRules)
{
   ASSERT_OK(ActiveDisk::Create(g, d, services, disk));
   EXPECT_OK(disk->ExtendDisk(capacity, false, false, false));
   EXPECT_EQ(replica->extendedKiB, 0u);
   EXPECT_TAV_CODE(disk->ExtendDisk(capacity - 512, false, false, false), TavErrorClass::Tav,
                   TavErrorCode::InvalidDiskSize);

   // A base disk grows in place; sizes beyond 4 TiB keep all their bits.
   const uint64_t big = 8ull << 40;
   // 8 TiB is 2^43 bytes or 2^33 KiB, which does not fit in 32 bits; a narrowed size would reach
   // the replica as 0.
   ASSERT_OK(disk->ExtendDisk(big, false, false, false));
   EXPECT_EQ(replica->extendedKiB, big / 1024);
   EXPECT_EQ(replica->stops, 0);

   // A chain is first copied into one "-extend" disk.
   DbKey gik;
   ASSERT_OK(db.StartNewInstance(g, "L1", 1, 0, 1, Timestamp(clock, 0), "s", gik));
   // Adds a second disk instance on top of the base, which turns the disk into a chain.
   ASSERT_OK(disk->CreateInstance(gik, 0, std::nullopt));
   // Installs itself for its own lifetime, so the default copy is back when the test ends, also
   // when an assertion leaves it early.
   struct RefusedCopy : DiskCopyInterface {
      RefusedCopy() { DiskCopyInterface::Install(this); }
      ~RefusedCopy() override { DiskCopyInterface::Install(nullptr); }
      TavError CopyDisk(const Tav_UUID&, const Tav_DiskUUID&, const Path&, const Path&) override
      {
         return TavError::New().Comment("refused");
      }
   } refused;
   TavError err = disk->ExtendDisk(big * 2, false, false, false);
   EXPECT_ERR(err); // the copy failed
   // A failed copy must still resume the replica, or later writes would be refused.
   EXPECT_EQ(replica->stops, 0);
}

TEST_F(ActiveDiskTest, ChainedDiskExtendsThroughADeepCopy)
{
   Path copied;
   // Notes the destination and reports success without making a file, so the test controls what
   // exists on disk.
   services.deepCopy = [&](const Path&, const Path& dest) {
      copied = dest;
      return TavError::NONE;
   };
   ASSERT_OK(ActiveDisk::Create(g, d, services, disk));
   DbKey gik;
   ASSERT_OK(db.StartNewInstance(g, "L1", 1, 0, 1, Timestamp(clock, 0), "s", gik));
   ASSERT_OK(disk->CreateInstance(gik, 0, std::nullopt));
   // Saved now because the extend moves the replica to another path; both the expected new name
   // and the removal check need the old one.
   const std::string top = replica->GetPath().Basename();
   ASSERT_TRUE(std::filesystem::exists(dir.Join(top).FullPath()));
   RecordingPrune prune;
   ASSERT_OK(disk->ExtendDisk(capacity * 2, false, true, false));
   ASSERT_TRUE(copied.IsValid());
   // Puts "-extend" before the suffix: "a.zimg" becomes "a-extend.zimg".
   EXPECT_EQ(copied.Basename(), top.substr(0, top.size() - 5) + "-extend.zimg");
   EXPECT_EQ(replica->GetPath(), copied);
   DbDiskInstance inst;
   ASSERT_OK(db.GetDiskInstance(Row().currentInstanceKey, inst));
   EXPECT_EQ(inst.basename, copied.Basename());
   // The copy holds the whole chain's data, so it has no parent and counts as a base again.
   EXPECT_EQ(inst.depth, 0);
   // 2 MiB divided by 1024 gives 2048 KiB; the extend runs on the copy after the replica moved to
   // it.
   EXPECT_EQ(replica->extendedKiB, capacity * 2 / 1024);
   // The old top lives on in the copy and goes.
   EXPECT_FALSE(std::filesystem::exists(dir.Join(top).FullPath()));
   // The third argument of ExtendDisk arrives at the prune as independentInstances; the second
   // extend below passes false to show that it is not fixed.
   EXPECT_EQ(prune.flags, std::vector<bool>{true});

   // Extending again before the next instance: the earlier base is already
   // gone, which is no error; the "-extend" disk itself is kept.
   std::ofstream(copied.FullPath()) << "extended";
   ASSERT_OK(disk->ExtendDisk(capacity * 4, false, false, false));
   EXPECT_EQ(prune.flags, (std::vector<bool>{true, false}));
   EXPECT_TRUE(std::filesystem::exists(copied.FullPath()));
   EXPECT_EQ(replica->extendedKiB, capacity * 4 / 1024);
}

TEST_F(ActiveDiskTest, ExtendDiskWithOnlyAnExtendInstanceFails)
{
   ASSERT_OK(ActiveDisk::Create(g, d, services, disk));
   DbDiskInfo row = Row();
   // Gives the sole instance the name of an extended disk, so the search for the disk before it
   // finds none. The failure must come before the replica is extended, and the replica must be
   // running again afterwards.
   ASSERT_OK(db.SetDiskInstanceBasename(row.currentInstanceKey, "base-extend.zimg"));
   TavError err = disk->ExtendDisk(capacity * 2, false, false, false);
   ASSERT_ERR(err);
   EXPECT_NE(err.Summarize().find("Base disk preceding the extended disk"), std::string::npos) << err.Summarize();
   EXPECT_EQ(replica->extendedKiB, 0u);
   EXPECT_EQ(replica->stops, 0);
}

TEST_F(ActiveDiskTest, ImmutableInstancesTakeTheSnapshotCookie)
{
   services.keepsImmutableInstances = [] { return true; };
   ASSERT_OK(ActiveDisk::Create(g, d, services, disk));
   DbKey gik;
   ASSERT_OK(db.StartNewInstance(g, "L1", 1, 0, 1, Timestamp(clock, 0), "s", gik));

   // No cookie: refused before any row or file is made.
   const DbKey before = Row().currentInstanceKey;
   TavError err = disk->CreateInstance(gik, 0, std::nullopt);
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::MissingSnapshotCookie);
   // An invalid temporary key, an unchanged current key and an empty childCookie together show
   // that the refusal came before the database or the replica was touched.
   EXPECT_FALSE(Row().tempInstanceKey.Valid());
   EXPECT_EQ(Row().currentInstanceKey, before);
   EXPECT_FALSE(replica->childCookie);

   services.immutableCookie = [] { return std::string("cookie-1"); };
   // Creates the disk anew with the cookie hook in place, which also brings a new fake with an
   // empty childCookie. The same gik can be used, since the refused attempt recorded nothing under
   // it.
   ASSERT_OK(ActiveDisk::Create(g, d, services, disk));
   ASSERT_OK(disk->CreateInstance(gik, 0, std::nullopt));
   EXPECT_EQ(replica->childCookie, "cookie-1");
   DbDiskInstance inst;
   ASSERT_OK(db.GetDiskInstance(Row().currentInstanceKey, inst));
   // The row must hold the cookie the child disk was made with, so that the two can be matched
   // later.
   EXPECT_EQ(inst.snapshotCookie, "cookie-1");
}

TEST_F(ActiveDiskTest, FullSyncEndThatCannotBeRecordedFails)
{
   ASSERT_OK(ActiveDisk::Create(g, d, services, disk));
   ASSERT_OK(disk->StartFullSync());
   // Drops the test's handle, the cached engine and the group's mapping, so the group database can
   // no longer be reached when the full sync ends.
   db.Release();
   DbEngineCache::Get().RemoveGroup(g);
   maps->RemoveMapping(g);
   EXPECT_ERR(disk->CompleteFullSync(0, 0));
   // The disk stays in full sync and no completion event goes out, so memory does not run ahead of
   // what the database says.
   EXPECT_TRUE(disk->IsFullSync());
   EXPECT_TRUE(events.empty());
}

TEST_F(ActiveDiskTest, NewBornDiskAnswersUnallocatedWithoutAskingTheReplica)
{
   ASSERT_OK(db.SetDiskNewBorn(d, true));
   ASSERT_OK(ActiveDisk::Create(g, d, services, disk));
   // The answer without asking the replica depends on this option; with it off, the test would
   // check something else.
   ASSERT_TRUE(ActiveDiskOptions::optimizeInitialSync);
   Mirl_Vector* bits = Mirl_Alloc(100);
   // Starts with the whole range marked as allocated, so zeros at the end prove that the call
   // cleared the bits.
   Mirl_SetExtent(bits, 0, 100, 1);
   std::mutex m;
   std::condition_variable cv;
   bool done = false;
   ASSERT_OK(disk->GetAllocatedBlocks(0, 4096, 100, bits, [&](TavError e) {
      EXPECT_OK(e);
      std::lock_guard<std::mutex> l(m);
      done = true;
      // Notifies while holding the lock: the test cannot wake and destroy cv and m on its stack
      // before this call is done. The callback may come on another thread.
      cv.notify_all();
   }));
   std::unique_lock<std::mutex> l(m);
   cv.wait(l, [&] { return done; });
   EXPECT_EQ(bits->words[0] | bits->words[1], 0u);
   Mirl_Free(bits);
   EXPECT_EQ(replica->ioCalls, 0);
}

// A new-born disk is empty, not endless: a range the disk would refuse is
// refused before any answer, as on a disk that holds data.
TEST_F(ActiveDiskTest, NewBornDiskRefusesARangeOutsideTheDisk)
{
   ASSERT_OK(db.SetDiskNewBorn(d, true));
   ASSERT_OK(ActiveDisk::Create(g, d, services, disk));
   const struct {
      const char* name;
      uint64_t offset;
      uint32_t chunks;
      const char* error;
   } cases[] = {
      {"at the disk's end", capacity, 1, "Offset too large for disk"},
      {"past the disk's end", capacity * 2, 1, "Offset too large for disk"},
      {"a whole chunk past the end", capacity - 4096, 2, "more than an extent"},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Mirl_Vector* bits = Mirl_Alloc(c.chunks);
      bool called = false;
      TavError err = disk->GetAllocatedBlocks(c.offset, 4096, c.chunks, bits, [&](TavError) { called = true; });
      ASSERT_ERR(err);
      EXPECT_NE(err.Summarize().find(c.error), std::string::npos) << err.Summarize();
      EXPECT_FALSE(called);
      Mirl_Free(bits);
   }
   // The last chunk of the disk is inside it.
   Mirl_Vector* bits = Mirl_Alloc(1);
   // get() waits for the callback whichever thread runs it and hands over its result; a second
   // callback would make set_value throw.
   std::promise<TavError> done;
   ASSERT_OK(disk->GetAllocatedBlocks(capacity - 4096, 4096, 1, bits, [&](TavError e) { done.set_value(e); }));
   EXPECT_OK(done.get_future().get());
   Mirl_Free(bits);
   // Covers the refused ranges and the accepted one: none of them was passed to the replica.
   EXPECT_EQ(replica->ioCalls, 0);
}

} // namespace

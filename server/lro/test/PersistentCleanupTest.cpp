/*
 * Drives PersistentCleanup and ForceCleanupLro against real files and databases, with the outside
 * services replaced by stubs that record what they are asked. The fixture keeps scheduled
 * callbacks in a list until a test fires them, and its queue stub runs jobs inline, so retries and
 * grace periods can be stepped through without waiting. Results are read from three places that
 * have to agree: the stored cleanup rows, the per-host index of groups on a datastore, and the
 * in-memory pending counts. A test that needs another service behaviour copies the installed set,
 * replaces one function and installs it again; TearDown restores the defaults. The tests of the
 * stop run in a child process, because the stop holds for the rest of the process.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "server/db/CleanupIndex.h"
#include "server/db/DatastoreRootDir.h"
#include "server/lro/ForceCleanupLro.h"
#include "server/lro/LroRegistry.h"
#include "server/lro/PersistentCleanup.h"
#include "server/lro/PersistentCleanupOptions.h"
#include "server/lro/PersistentCleanupWork.h"
#include "tests/support/FreshProcess.h"
#include "tests/support/GroupDbTestEnv.h"
#include "tests/support/TavTestSupport.h"

namespace {

using namespace TavServer;

// A timer the test fires by hand: the clock of the cleanups.
class FakeItem : public Kernix::System::ScheduledItem {
public:
   // Only a pending item can be cancelled. After a first cancel, or once FireNext has set fired,
   // the call returns false and changes nothing.
   bool Cancel() override
   {
      if (!IsPending())
         return false;
      canceled = true;
      return true;
   }
   bool IsCanceled() const override { return canceled; }
   bool IsPending() const override { return !canceled && !fired; }
   bool canceled = false;
   bool fired = false;
};

// One call to the schedule stub. The item is shared by reference count with the code that
// scheduled it, so a cancel made there shows here as a timer that is no longer pending, although
// its entry stays in the list.
struct Timer {
   uint64_t delayUs;
   std::function<void()> f;
   Kernix::Ref<FakeItem> item;
};

// Services, retry options and lock checking are process-wide statics, so SetUp saves what it
// overrides and TearDown must put it back, or one test's stubs and limits would reach the next.
// The stubs capture this fixture, which is a second reason they must not stay installed after it.
class PersistentCleanupTest : public StorageTest::GroupDbTest {
protected:
   void SetUp() override
   {
      DbTest::SetUp();
      MakeGroup("pc");
      checkingWas = LockRank::IsChecking();
      LockRank::SetChecking(true);
      // A lock taken out of order becomes a non-fatal failure of the running test, so every
      // scenario on this fixture checks lock ranks while it does its own work.
      LockRank::SetViolationHandler([](LockRank::LockRankNum held, LockRank::LockRankNum taking) {
         ADD_FAILURE() << "lock order: " << LockRank::ToString(taking) << " taken under " << LockRank::ToString(held);
      });
      saved = {PersistentCleanupOptions::cleanupMaxRetries, PersistentCleanupOptions::cleanupMaxDelaySec};
      PersistentCleanupServices s;
      // The path is recorded before the refusal is decided, so a refused attempt still counts in
      // deletes. The flag is recorded after it, so fsOnlyFlags holds an entry only for attempts
      // that got as far as unlink.
      s.deleteFile = [this](const Path& p, bool fsOnly) {
         deletes.push_back(p.FullPath());
         if (failDeletes)
            return TavError::New().Comment("deletion refused");
         fsOnlyFlags.push_back(fsOnly);
         // A failing unlink is reported as a file that was not found, which the cleanup takes as
         // done. A test that wants a retried failure has to set failDeletes instead.
         if (::unlink(p.FullPath().c_str()) != 0)
            return TavError::NewTav(TavErrorCode::FileNotFound);
         return TavError::NONE;
      };
      // Does not look at failDeletes. A directory that is not deleted while files are being
      // refused was therefore held back by the cleanup logic and not by this stub. remove_all
      // returns the number of entries removed, so 0 means that there was nothing at the path.
      s.deleteDirectory = [this](const Path& p, bool) {
         deletes.push_back(p.FullPath());
         std::error_code ec;
         return std::filesystem::remove_all(p.FullPath(), ec) > 0 ? TavError::NONE
                                                                  : TavError::NewTav(TavErrorCode::FileNotFound);
      };
      // Reads reachable at the time of the call, so a test can make a datastore come or go between
      // two steps without installing the services again.
      s.localDatastores = [this](std::set<std::string>& out) {
         out = reachable;
         return TavError::NONE;
      };
      s.localHostUsable = [this] { return !maintenance; };
      // Stores the callback without running it and returns the same item it keeps, so the caller's
      // cancel and the test's FireNext act on one shared state.
      s.schedule = [this](uint64_t delayUs, std::function<void()> f) {
         Kernix::Ref<FakeItem> item(new FakeItem());
         timers.push_back({delayUs, std::move(f), item});
         return Kernix::Ref<Kernix::System::ScheduledItem>(item);
      };
      // Runs the job before returning. A cleanup is thus attempted by the time the call that added
      // it comes back, and tests can check files and rows on the next line.
      s.queue = [](std::function<void()> f) { f(); };
      PersistentCleanupServices::Install(s);
   }
   void TearDown() override
   {
      LockRank::SetViolationHandler({});
      LockRank::SetChecking(checkingWas);
      PersistentCleanupOptions::cleanupMaxRetries = saved.first;
      PersistentCleanupOptions::cleanupMaxDelaySec = saved.second;
      // Puts back a default-constructed set, which drops the lambdas that point into this fixture
      // before its members are destroyed.
      PersistentCleanupServices::Install(PersistentCleanupServices());
      GroupDbTest::TearDown();
   }

   // Fires the earliest pending timer; false when none is left.
   bool FireNext(uint64_t* delayUs = nullptr)
   {
      // Earliest means scheduled first: the delays are not compared. If a 5 s timer was scheduled
      // before a 1 s one, the 5 s one fires first. Cancelled entries are skipped and left in
      // place.
      for (size_t i = 0; i < timers.size(); ++i) {
         if (!timers[i].item->IsPending())
            continue;
         // The timer is copied and erased before its callback runs, because the callback may
         // schedule another one and so change the list. Setting fired first also means that a
         // cancel from inside the callback finds nothing pending.
         Timer t = timers[i];
         timers.erase(timers.begin() + static_cast<long>(i));
         t.item->fired = true;
         if (delayUs)
            *delayUs = t.delayUs;
         t.f();
         return true;
      }
      return false;
   }
   void FireAll()
   {
      // Also runs timers that the callbacks schedule on the way. A cleanup that keeps failing ends
      // this loop only because its retries are limited.
      while (FireNext()) {}
   }
   size_t PendingTimers()
   {
      return static_cast<size_t>(
         std::count_if(timers.begin(), timers.end(), [](const Timer& t) { return t.item->IsPending(); }));
   }

   Path MakeFile(const std::string& name)
   {
      Path p = dir.Join(name);
      std::ofstream(p.FullPath()) << "x";
      return p;
   }
   std::vector<DbPersistentCleanup> Rows()
   {
      std::vector<DbPersistentCleanup> rows;
      EXPECT_OK(db.GetCleanups("", rows));
      return rows;
   }
   std::vector<std::string> IndexGroups(const std::string& host)
   {
      // Opened without permission to create, so that looking never brings an index into being. An
      // index that cannot be opened reads as an empty list, and Listed is then false just as it is
      // for an index without the group.
      CleanupIndex idx("ds1", "svc", "", host, false);
      std::vector<std::string> out;
      if (idx.Open())
         return out;
      std::vector<Tav_UUID> groups;
      EXPECT_OK(idx.ReadAllGroups(groups));
      (void)idx.Close();
      for (const auto& gr : groups)
         out.push_back(::ToString(gr));
      return out;
   }
   bool Listed(const std::string& host = kHostA)
   {
      auto groups = IndexGroups(host);
      return std::find(groups.begin(), groups.end(), ::ToString(g)) != groups.end();
   }
   Kernix::Ref<PersistentCleanupsPending> Pending() { return PersistentCleanupsPending::Get(); }
   // Lists group in host's index of "svc" on ds1 under a fresh lease of
   // leaseSec, as that host would, leaving kHostA this server's host again.
   void ListInIndex(const std::string& host, const Tav_UUID& group, int64_t leaseSec, bool create)
   {
      // The host identity is switched before the index is opened and the lease acquired, so that
      // the lease is taken as that host. AddGroup needs the value that AcquireLease returned in t,
      // which fixes the order of the calls.
      DbServices::SetDurableHostId(host);
      CleanupIndex idx("ds1", "svc", "", host, create);
      ASSERT_OK(idx.Open());
      int64_t t = 0;
      ASSERT_OK(idx.AcquireLease(leaseSec, true, t));
      ASSERT_OK(idx.AddGroup(group, t));
      ASSERT_OK(idx.Close());
      DbServices::SetDurableHostId(kHostA);
   }
   // Backdates host's lease far enough that it has lapsed.
   void LapseLease(const std::string& host)
   {
      // Writes to the header table directly with SQL instead of going through CleanupIndex, so the
      // lease ages without any wait and without the test taking the lease itself.
      Scalar(DatastoreRootDir::Create("ds1", "svc", "")->GetCleanupIndexPath(host),
             "UPDATE CleanupIndexHeader SET leaseStart = '1000 0';");
   }

   std::pair<int, long> saved;
   bool checkingWas = false;
   // Every deletion asked for, files and directories alike, in order and including refused ones.
   // Its size is the number of attempts, which is how the tests tell a retry from a cleanup that
   // never ran.
   std::vector<std::string> deletes;
   std::vector<bool> fsOnlyFlags;
   bool failDeletes = false;
   bool maintenance = false;
   std::set<std::string> reachable{"ds1"};
   std::deque<Timer> timers;
};

TEST_F(PersistentCleanupTest, AFileGoesAtOnceAndItsRowAndIndexEntryAfterIt)
{
   const Path f = MakeFile("a.txt");
   PersistentCleanup::AddFileCleanup(g, f, "", false, true);
   EXPECT_FALSE(std::filesystem::exists(f.FullPath()));
   // The last argument of AddFileCleanup arrives unchanged at the deletion service.
   EXPECT_EQ(fsOnlyFlags, std::vector<bool>{true});
   EXPECT_TRUE(Rows().empty());
   // The row's index entry stays for the grace period, then goes.
   EXPECT_TRUE(Listed());
   // The row is already gone, yet the count stays at 1 until the drop fires. The pending drop is
   // what keeps the group in the index for the grace period.
   EXPECT_EQ(Pending()->GroupRefs(g), 1);
   uint64_t delay = 0;
   ASSERT_TRUE(FireNext(&delay));
   EXPECT_EQ(delay, 5ull * 1000000);
   EXPECT_FALSE(Listed());
   EXPECT_EQ(Pending()->GroupRefs(g), 0);

   // A missing target counts as done.
   PersistentCleanup::AddFileCleanup(g, dir.Join("never.txt"), "", false, false);
   EXPECT_TRUE(Rows().empty());
   EXPECT_FALSE(Pending()->Find(dir.Join("never.txt").FullPath()));
}

// A disk whose deletion a crash cut short past its descriptor leaves its
// data files; its cleanup run again removes them, and only them.
TEST_F(PersistentCleanupTest, ADiskCleanupWhoseDescriptorIsGoneRemovesItsDataFiles)
{
   // The two data files follow the naming of the disk d.3.7, whose descriptor d.3.7.zimg is never
   // created here. The -ext file shares the prefix and must survive, so matching on the prefix
   // alone would fail this test.
   const Path sparse = MakeFile("d.3.7-sparse.zimg"), map = MakeFile("d.3.7-map.zimg");
   const Path other = MakeFile("d.3.7-ext.zimg");
   PersistentCleanup::AddDiskCleanup(g, dir.Join("d.3.7.zimg"), 1, false, std::nullopt);
   EXPECT_FALSE(std::filesystem::exists(sparse.FullPath()));
   EXPECT_FALSE(std::filesystem::exists(map.FullPath()));
   EXPECT_TRUE(std::filesystem::exists(other.FullPath()));
   EXPECT_TRUE(Rows().empty());
}

// A disk cleanup whose host requirement cannot be had (the storage manager
// asks the disk itself) is done when the disk's descriptor is gone from a
// folder that is there on a datastore the host reaches, and only then: an
// unreachable datastore, a folder that is not there, or a descriptor that is
// there keep it pending.
TEST_F(PersistentCleanupTest, ADiskWithoutAHostRequirementIsDoneOnlyOnceItsDescriptorIsKnownGone)
{
   // Starts from the installed set, so the recording stubs stay in force and only the host
   // requirement lookup changes.
   PersistentCleanupServices s = PersistentCleanupServices::Get();
   s.getDiskHostRequirement = [](const Path& p, bool, uint32_t&) {
      return TavError::NewTav(TavErrorCode::StorageNotFound).SetPath(p);
   };
   PersistentCleanupServices::Install(s);
   struct Case {
      const char* name;
      // The first three are the conditions set up for a case and done is the expected outcome.
      // Only the combination of reachable, folder there and descriptor absent gives true; each
      // other case breaks exactly one of these conditions.
      bool reachableDs, folderThere, descriptorThere, done;
   };
   const Case cases[] = {
      {"gone", true, true, false, true},
      {"datastore not reached", false, true, false, false},
      {"folder not there", true, false, false, false},
      {"descriptor there", true, true, true, false},
   };
   int n = 0;
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Each case has a folder of its own, f1 to f4, so files and pending cleanups of one case
      // cannot decide the next.
      const Path folder = dir.Join("f" + std::to_string(++n));
      const Path disk = folder.Join("d.zimg");
      if (c.folderThere) {
         std::filesystem::create_directories(folder.FullPath());
         std::ofstream(folder.Join("d-sparse.zimg").FullPath()) << "x";
      }
      if (c.descriptorThere)
         std::ofstream(disk.FullPath()) << "x";
      reachable = c.reachableDs ? std::set<std::string>{"ds1"} : std::set<std::string>{};
      PersistentCleanup::AddDiskCleanup(g, disk, 0, false, std::nullopt);
      // Two independent signs of being finished are compared with done: nothing is pending under
      // the path, and CheckPending returns no error. The sparse file checked below must be gone in
      // exactly the same cases.
      EXPECT_EQ(!Pending()->Find(disk.FullPath()), c.done);
      EXPECT_EQ(!PersistentCleanup::CheckPending(disk), c.done);
      if (c.folderThere) {
         EXPECT_EQ(std::filesystem::exists(folder.Join("d-sparse.zimg").FullPath()), !c.done);
      }
      if (c.descriptorThere) {
         EXPECT_TRUE(std::filesystem::exists(disk.FullPath()));
      }
      // Once it is known gone, the next check finishes it.
      reachable = {"ds1"};
      // Supplies whatever the case lacked: the datastore is reached, the folder exists and the
      // descriptor is gone. In the case that was done from the start, CheckPending simply finds
      // nothing left to do.
      std::filesystem::create_directories(folder.FullPath());
      std::filesystem::remove(disk.FullPath());
      EXPECT_OK(PersistentCleanup::CheckPending(disk));
      EXPECT_FALSE(Pending()->Find(disk.FullPath()));
   }
   EXPECT_TRUE(Rows().empty());
}

TEST_F(PersistentCleanupTest, ANewCleanupWithinTheGracePeriodKeepsTheGroupListed)
{
   // This one succeeds and leaves a 5 s drop waiting. The next one is refused, so its row stays
   // and the group has two references. Only the 5 s timer is kept for FireAll, since the retry
   // would otherwise run as well; the drop takes the count from 2 to 1 and the group must stay
   // listed.
   PersistentCleanup::AddFileCleanup(g, MakeFile("a"), "", false, false);
   failDeletes = true;
   PersistentCleanup::AddFileCleanup(g, MakeFile("b"), "", false, false);
   // The first one's last-reference drop fires while the second is stored.
   timers.erase(
      std::remove_if(timers.begin(), timers.end(), [](const Timer& t) { return t.delayUs != 5ull * 1000000; }),
      timers.end());
   FireAll();
   EXPECT_TRUE(Listed());
   EXPECT_EQ(Pending()->GroupRefs(g), 1);
}

// The group leaves the index it was listed in even when its mapping is gone
// by the time its last stored cleanup's drop comes.
TEST_F(PersistentCleanupTest, TheLastDropAfterTheGroupsMappingWentStillTakesItOut)
{
   PersistentCleanup::AddFileCleanup(g, MakeFile("a"), "", false, false);
   EXPECT_TRUE(Listed());
   // The mapping goes while the drop is waiting, so the drop has to work from what was remembered
   // when the group was listed and cannot look the group up. The mapping is restored before the
   // checks.
   maps->RemoveMapping(g);
   ASSERT_TRUE(FireNext());
   maps->AddMapping(g, "svc", Path(), dir, kHostA, 30009);
   EXPECT_FALSE(Listed());
   EXPECT_EQ(Pending()->GroupRefs(g), 0);
}

// A removed group's stored cleanups went with its database: it leaves the
// index at its removal, its counts with it, and neither a drop still to come
// nor its cleanups finishing later count it again.
TEST_F(PersistentCleanupTest, ARemovedGroupLeavesTheIndexAtOnce)
{
   // Counts for the datastore are compared with this starting value and not with zero, because the
   // pending object is shared by the whole process and may hold counts from elsewhere.
   const int32_t before = Pending()->DatastoreRefs("ds1");
   // One cleanup done (its drop waiting), one failing and retried.
   PersistentCleanup::AddFileCleanup(g, MakeFile("done"), "", false, false);
   failDeletes = true;
   PersistentCleanup::AddFileCleanup(g, MakeFile("failing"), "", false, false);
   EXPECT_EQ(Pending()->GroupRefs(g), 2);
   EXPECT_EQ(Pending()->DatastoreRefs("ds1"), before + 2);
   ASSERT_TRUE(Listed());

   // Both references disappear here, the waiting drop's as well as the failing cleanup's. Their
   // timers may still fire in FireAll below, where a second decrement would take the datastore's
   // count under its starting value.
   PersistentCleanup::ForgetGroup(g);
   EXPECT_FALSE(Listed());
   EXPECT_EQ(Pending()->GroupRefs(g), 0);
   EXPECT_EQ(Pending()->DatastoreRefs("ds1"), before);
   failDeletes = false;
   FireAll();
   EXPECT_FALSE(Listed());
   EXPECT_EQ(Pending()->GroupRefs(g), 0);
   EXPECT_EQ(Pending()->DatastoreRefs("ds1"), before) << "counted down twice";
}

TEST_F(PersistentCleanupTest, FailuresBackOffDoublingToTheCapThenGiveUpKeepingTheRow)
{
   PersistentCleanupOptions::cleanupMaxRetries = 7;
   PersistentCleanupOptions::cleanupMaxDelaySec = 8;
   failDeletes = true;
   const Path f = MakeFile("stuck");
   PersistentCleanup::AddFileCleanup(g, f, "", false, false);
   std::vector<uint64_t> waits;
   uint64_t d = 0;
   // Collects the delay of each timer in whole seconds until nothing is scheduled any more. The
   // wait doubles from 1 to 2, 4 and 8 and then stays at the cap of 8. The last of the six timers
   // starts the run that gives up without asking for a deletion, hence six waits and six attempts.
   while (FireNext(&d))
      waits.push_back(d / 1000000);
   // Six attempts (one now, five retries); the seventh run gives up.
   EXPECT_EQ(waits, (std::vector<uint64_t>{1, 2, 4, 8, 8, 8}));
   EXPECT_EQ(deletes.size(), 6u);
   EXPECT_EQ(Rows().size(), 1u);
   EXPECT_TRUE(std::filesystem::exists(f.FullPath()));
   // Giving up forgets the cleanup in memory only. The row and the index entry remain, and they
   // are what a later rescan works from.
   EXPECT_FALSE(Pending()->Find(f.FullPath()));
   EXPECT_TRUE(Listed()); // the row is still stored: the next rescan finds it
}

TEST_F(PersistentCleanupTest, RedundantAddOnlyLogsAndCheckPendingRunsTheDeferredOneNow)
{
   failDeletes = true;
   const Path f = MakeFile("dup");
   PersistentCleanup::AddFileCleanup(g, f, "", false, false);
   // The path is already pending, so this adds no second row and makes no attempt: deletes stays
   // at 1.
   PersistentCleanup::AddFileCleanup(g, f, "", false, false);
   EXPECT_EQ(deletes.size(), 1u);
   EXPECT_EQ(Rows().size(), 1u);

   TavError err = PersistentCleanup::CheckPending(f);
   EXPECT_ERR(err); // still failing: its error, and deferred again
   EXPECT_EQ(deletes.size(), 2u);
   // The forced run failed and was deferred again. One pending timer, not two, shows that the
   // earlier retry was cancelled when its work was done ahead of time.
   EXPECT_EQ(PendingTimers(), 1u);
   failDeletes = false;
   EXPECT_OK(PersistentCleanup::CheckPending(f));
   EXPECT_FALSE(std::filesystem::exists(f.FullPath()));
   EXPECT_EQ(PendingTimers(), 1u); // only the grace period of the group's entry
   EXPECT_OK(PersistentCleanup::CheckPending(f));
   // Three attempts in all: the first add, the failing check and the succeeding check. The last
   // CheckPending found nothing pending and asked for no deletion.
   EXPECT_EQ(deletes.size(), 3u);
   EXPECT_TRUE(Rows().empty());
}

TEST_F(PersistentCleanupTest, ADirectoryWaitsForTheCleanupsInsideIt)
{
   std::filesystem::create_directories(dir.Join("sub").FullPath());
   const Path inner = MakeFile("sub/file");
   failDeletes = true;
   PersistentCleanup::AddFileCleanup(g, inner, "", false, false);
   // No attempt is made on the directory, since a cleanup for a path inside it is still pending.
   // Deleting it now would take the inner file away beneath that cleanup.
   PersistentCleanup::AddDirectoryCleanup(g, dir.Join("sub"), false);
   EXPECT_EQ(deletes, std::vector<std::string>{inner.FullPath()});
   failDeletes = false;
   FireAll();
   EXPECT_FALSE(std::filesystem::exists(dir.Join("sub").FullPath()));
   // The directory comes last in deletes, so it was removed only after the file inside it was
   // finished.
   EXPECT_EQ(deletes.back(), dir.Join("sub").FullPath());
   EXPECT_TRUE(Rows().empty());
}

TEST_F(PersistentCleanupTest, ABatchWaitsForRunCleanups)
{
   const Path a = MakeFile("b1"), b = MakeFile("b2");
   PersistentCleanup::AddFileCleanup(g, a, "batch", false, false);
   PersistentCleanup::AddFileCleanup(g, b, "batch", false, false);
   EXPECT_TRUE(deletes.empty());
   ASSERT_EQ(Rows().size(), 2u);
   // The rows are stored and the group is listed before anything is deleted. A batch that is never
   // run therefore leaves a record marked as waiting and its files untouched.
   EXPECT_TRUE(Rows()[0].waitCommit);
   EXPECT_TRUE(Listed());
   // Succeeds without deleting anything; the exact list checked after RunCleanups shows that each
   // file was asked for once, in the order it was added.
   EXPECT_OK(PersistentCleanup::CheckPendingBatch(g, "batch"));
   PersistentCleanup::RunCleanups(g, "batch");
   EXPECT_EQ(deletes, (std::vector<std::string>{a.FullPath(), b.FullPath()}));
   EXPECT_TRUE(Rows().empty());
}

// A server killed between recording and deleting leaves rows and its index
// entry; the next start's rescan runs them, except a batch never committed.
TEST_F(PersistentCleanupTest, RowsLeftByAKilledServerRunAtTheNextRescan)
{
   const Path left = MakeFile("left"), uncommitted = MakeFile("uncommitted"), onInit = MakeFile("oninit");
   DbKey k;
   // The rows are written straight to the database, so nothing is pending in memory, as after a
   // restart. The last two belong to the same batch "b" and differ only in the flag before
   // nullopt: the one with true is run by the rescan, the one with false stays stored.
   ASSERT_OK(db.AddPersistentCleanup(0, left, Path(), 0, false, "", false, std::nullopt, k));
   ASSERT_OK(db.AddPersistentCleanup(0, uncommitted, Path(), 0, false, "b", false, std::nullopt, k));
   ASSERT_OK(db.AddPersistentCleanup(0, onInit, Path(), 0, false, "b", true, std::nullopt, k));
   ASSERT_OK(PersistentCleanup::AddGroupToIndex("ds1", g));

   EXPECT_OK(PersistentCleanup::RescanDatastores({"ds1"}));
   EXPECT_FALSE(std::filesystem::exists(left.FullPath()));
   EXPECT_FALSE(std::filesystem::exists(onInit.FullPath()));
   EXPECT_TRUE(std::filesystem::exists(uncommitted.FullPath()));
   ASSERT_EQ(Rows().size(), 1u);
   EXPECT_EQ(Rows()[0].relPath, uncommitted.RelPath());
   // One row is left, so the group has to stay in the index; without the entry the next rescan
   // would not find that row.
   EXPECT_TRUE(Listed());
}

// The caller settles a restarted cleanup before it reuses the path; the
// restart's own start, still queued, must not delete the new file.
TEST_F(PersistentCleanupTest, ARestartedCleanupSettledByCheckPendingDoesNotRunAgain)
{
   const Path f = MakeFile("reused");
   DbKey k;
   ASSERT_OK(db.AddPersistentCleanup(0, f, Path(), 0, false, "", false, std::nullopt, k));
   ASSERT_OK(PersistentCleanup::AddGroupToIndex("ds1", g));
   std::vector<std::function<void()>> queued;
   PersistentCleanupServices s = PersistentCleanupServices::Get();
   // Jobs are held back instead of run inline, which opens the gap between the rescan starting a
   // cleanup and the job doing its work.
   s.queue = [&queued](std::function<void()> job) { queued.push_back(std::move(job)); };
   PersistentCleanupServices::Install(s);
   EXPECT_OK(PersistentCleanup::RescanDatastores({"ds1"}));
   ASSERT_EQ(queued.size(), 1u);
   EXPECT_TRUE(std::filesystem::exists(f.FullPath()));

   EXPECT_OK(PersistentCleanup::CheckPending(f));
   EXPECT_FALSE(std::filesystem::exists(f.FullPath()));
   MakeFile("reused");
   // The held job runs only now, after CheckPending has finished the cleanup and a new file has
   // taken the path. It must notice that its cleanup is settled and leave the file alone.
   queued[0]();
   EXPECT_TRUE(std::filesystem::exists(f.FullPath()));
   EXPECT_TRUE(Rows().empty());
}

TEST_F(PersistentCleanupTest, RescanDropsAGroupWhoseDatabaseIsGone)
{
   const Tav_UUID gone = Gid("pcgone-" + seq);
   // Goes first because it creates this host's index; ListInIndex below is told not to create one
   // and would fail without it.
   ASSERT_OK(PersistentCleanup::AddGroupToIndex("ds1", g));
   ListInIndex(kHostA, gone, 43200, false);
   EXPECT_OK(PersistentCleanup::RescanDatastores({"ds1"}));
   auto groups = IndexGroups(kHostA);
   EXPECT_EQ(std::count(groups.begin(), groups.end(), ::ToString(gone)), 0);
   // Only the group without a database is dropped. This one stays listed although the test stored
   // no row for it.
   EXPECT_TRUE(Listed());
}

TEST_F(PersistentCleanupTest, TakeoverAdoptsALapsedForeignIndexAndRunsItsCleanups)
{
   const Path f = MakeFile("foreign");
   DbKey k;
   ASSERT_OK(db.AddPersistentCleanup(0, f, Path(), 0, false, "", false, std::nullopt, k));
   // Host B listed the group, then stopped renewing its lease.
   ListInIndex(kHostB, g, 43200, true);
   LapseLease(kHostB);
   timers.clear();
   EXPECT_OK(PersistentCleanup::OnCleanupIndexTakeover());
   EXPECT_TRUE(Listed(kHostA));
   // The entry moves and is not copied: it appears under the adopting host and disappears from the
   // other, so one host answers for the group's cleanups afterwards.
   EXPECT_FALSE(Listed(kHostB));
   EXPECT_FALSE(std::filesystem::exists(f.FullPath()));
   EXPECT_TRUE(Rows().empty());
   // The next takeover comes after the interval.
   EXPECT_TRUE(
      std::any_of(timers.begin(), timers.end(), [](const Timer& t) { return t.delayUs == 43200ull * 1000000; }));
}

TEST_F(PersistentCleanupTest, TheStampRenewsTheLeaseOfADatastoreWithStoredCleanups)
{
   failDeletes = true;
   PersistentCleanup::AddFileCleanup(g, MakeFile("stays"), "", false, false);
   const std::string index = DatastoreRootDir::Create("ds1", "svc", "")->GetCleanupIndexPath(kHostA);
   // The token is read before and after the stamp. It goes up by exactly one, so the lease was
   // renewed once.
   const std::string before = Scalar(index, "SELECT leaseToken FROM CleanupIndexHeader;");
   EXPECT_OK(PersistentCleanup::OnCleanupIndexStamp());
   EXPECT_EQ(Scalar(index, "SELECT leaseToken FROM CleanupIndexHeader;"), std::to_string(std::stoi(before) + 1));
}

TEST_F(PersistentCleanupTest, MaintenanceModeSkipsStampAndTakeoverAndRetriesInAMinute)
{
   maintenance = true;
   timers.clear();
   TavError err = PersistentCleanup::OnCleanupIndexStamp();
   ASSERT_ERR(err);
   EXPECT_NE(err.Summarize().find("Host is in maintenance mode, skipping stamp"), std::string::npos);
   err = PersistentCleanup::OnCleanupIndexTakeover();
   ASSERT_ERR(err);
   EXPECT_NE(err.Summarize().find("skipping CleanupIndex takeover check"), std::string::npos);
   // Each refused call schedules its own retry, the stamp's first and the takeover's second, both
   // after 60 s. Once maintenance ends, a successful stamp schedules the next one after 21600 s
   // instead.
   ASSERT_EQ(timers.size(), 2u);
   EXPECT_EQ(timers[0].delayUs, 60ull * 1000000);
   EXPECT_EQ(timers[1].delayUs, 60ull * 1000000);
   maintenance = false;
   timers.clear();
   EXPECT_OK(PersistentCleanup::OnCleanupIndexStamp());
   ASSERT_EQ(timers.size(), 1u);
   EXPECT_EQ(timers[0].delayUs, 21600ull * 1000000);
}

TEST_F(PersistentCleanupTest, TheStopWaitsForTheIndexWorkUnderWayAndHoldsBackTheRest)
{
   // The stop is once per process: it runs in a child of its own.
   TavTest::InFreshProcess([this] {
      failDeletes = true;
      PersistentCleanup::AddFileCleanup(g, MakeFile("stays"), "", false, false);
      const std::string index = DatastoreRootDir::Create("ds1", "svc", "")->GetCleanupIndexPath(kHostA);
      const int before = std::stoi(Scalar(index, "SELECT leaseToken FROM CleanupIndexHeader;"));
      // Another host's connection holds the index: the stamp's work on it
      // retries (as a server does, for seconds) until it is let go.
      DbSettings::OverrideForTest("dbRetrySleepUs", 20000);
      DbSettings::OverrideForTest("dbOpenRetryCount", 100);
      DbSettings::OverrideForTest("dbExecRetryCount", 100);
      sqlite3* holder = nullptr;
      // Opened without the create flag, so this works only because the cleanup added above has
      // already made the index file.
      ASSERT_EQ(sqlite3_open_v2(index.c_str(), &holder, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
      // An exclusive SQLite transaction keeps other connections from using the file until it ends,
      // so the stamp cannot finish its index work before the COMMIT below.
      ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
      std::promise<void> listing;
      std::atomic<int> listings{0};
      PersistentCleanupServices s = PersistentCleanupServices::Get();
      auto datastores = s.localDatastores;
      s.localDatastores = [datastores, &listing, &listings](std::set<std::string>& out) {
         // Only the first call fulfils the promise, since setting a promise twice throws. Later
         // calls just count, and the end of the test relies on that count.
         if (listings++ == 0)
            listing.set_value();
         return datastores(out);
      };
      PersistentCleanupServices::Install(s);
      auto stamp = std::async(std::launch::async, [] { return PersistentCleanup::OnCleanupIndexStamp(); });
      listing.get_future().wait();
      // The promise says only that the stamp has asked for the datastores. This pause gives it
      // time to go on to the locked index, so that the stop meets work that is really under way.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));

      auto stop = std::async(std::launch::async, [] { PersistentCleanup::StopIndexWork(); });
      EXPECT_EQ(stop.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout)
         << "the stop did not wait for the stamp";
      ASSERT_EQ(sqlite3_exec(holder, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(holder);
      ASSERT_EQ(stop.wait_for(std::chrono::seconds(20)), std::future_status::ready);
      // The index work was over when the stop returned; the stamp's own
      // return comes a little after it lets the index go.
      EXPECT_EQ(Scalar(index, "SELECT leaseToken FROM CleanupIndexHeader;"), std::to_string(before + 1));
      EXPECT_FALSE(TavTest::IsHotJournal(index + "-journal"));
      ASSERT_EQ(stamp.wait_for(std::chrono::seconds(20)), std::future_status::ready);
      EXPECT_OK(stamp.get());

      // Asked for after the stop, the stamp never reaches the index.
      std::thread([] { (void)PersistentCleanup::OnCleanupIndexStamp(); }).detach();
      // Waits up to 1000 times 10 ms, about 10 s, for the second stamp to ask for the datastores.
      // Its thread is detached and not joined, so the test does not depend on that call ever
      // returning. The token must still be at before + 1 after a further pause.
      for (int i = 0; i < 1000 && listings.load() < 2; ++i)
         std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ASSERT_EQ(listings.load(), 2);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_EQ(Scalar(index, "SELECT leaseToken FROM CleanupIndexHeader;"), std::to_string(before + 1));
   });
}

// The stop does the last-reference drops still waiting for their delay, so
// no index is left listing a group without stored cleanups.
TEST_F(PersistentCleanupTest, TheStopSettlesTheDropsStillToCome)
{
   TavTest::InFreshProcess([this] {
      PersistentCleanup::AddFileCleanup(g, MakeFile("gone"), "", false, false);
      ASSERT_TRUE(Listed());
      ASSERT_EQ(PendingTimers(), 1u);
      PersistentCleanup::StopIndexWork();
      const std::string index = DatastoreRootDir::Create("ds1", "svc", "")->GetCleanupIndexPath(kHostA);
      // Counts the group's entries directly in the database file, so the check needs no lease and
      // no index object after the stop.
      EXPECT_EQ(Scalar(index, "SELECT COUNT(*) FROM CleanupIndex WHERE groupID = '" + ::ToString(g) + "';"), "0");
      EXPECT_EQ(PendingTimers(), 0u) << "the drop's timer is cancelled";
      EXPECT_EQ(Pending()->GroupRefs(g), 0);
      EXPECT_FALSE(TavTest::IsHotJournal(index + "-journal"));
   });
}

} // namespace

namespace {

using namespace TavServer;

// What the operation told its task.
class ProgressTask : public Kernix::ObjectImpl, public LroTask {
public:
   Kernix::Ref<Zulat::MoRef> GetTaskRef() const override { return Kernix::Ref<Zulat::MoRef>(); }
   void SetRunning() override {}
   void SetProgress(int32_t percent) override { progress.push_back(percent); }
   void SetResult(Zulat::Any*) override {}
   void SetError(Zulat::MethodFault*) override {}
   void SetCancelHandler(std::function<void()>) override {}
   std::vector<int32_t> progress;
};

class ForceCleanupTest : public PersistentCleanupTest {
protected:
   void SetUp() override
   {
      PersistentCleanupTest::SetUp();
      std::filesystem::create_directories(root + "/ds3");
      // Keeps the task created last, so progress can be read after Force returns. Each call to
      // Force replaces it.
      SetLroTaskFactory([this](const LroTaskSpec&) {
         task = new ProgressTask();
         return Kernix::Ref<LroTask>(task.get());
      });
   }
   void TearDown() override
   {
      // Cleared first, because the factory captures this fixture.
      SetLroTaskFactory({});
      PersistentCleanupTest::TearDown();
   }
   TavError Force(const std::vector<std::string>& names)
   {
      Kernix::Ref<Zulat::Array<std::string>> list(new Zulat::Array<std::string>());
      list->values = names;
      Kernix::Ref<ForceCleanupLro> lro(new ForceCleanupLro(list, "svc"));
      // The task has to exist before the run, as it is what receives the progress the tests read.
      lro->CreateTask(LroTaskSpec{});
      return lro->Run();
   }
   Kernix::Ref<ProgressTask> task;
   ScopedLroRegistryForTest registry;
};

TEST_F(ForceCleanupTest, ReachableDatastoresAreHalfTheProgressAndTheRescanTheRest)
{
   reachable = {"ds1", "ds2", "ds3"};
   EXPECT_OK(Force({"ds3", "elsewhere", "ds1", "ds2"}));
   ASSERT_GE(task->progress.size(), 4u);
   // Three of the four names are reachable, and "elsewhere" takes no share. Each reachable one
   // adds a third of 50, cut to whole percent: 50 / 3 is 16, 100 / 3 is 33, then 50. The rescan
   // brings it to 100.
   EXPECT_EQ(std::vector<int32_t>(task->progress.begin(), task->progress.begin() + 4),
             (std::vector<int32_t>{16, 33, 50, 100}));

   EXPECT_OK(Force({}));
   TavError err = Force({"elsewhere"});
   ASSERT_ERR(err);
   EXPECT_NE(err.Summarize().find("None of the datastores that need to be force cleaned up are accessible by the host"),
             std::string::npos);
}

TEST_F(ForceCleanupTest, ACancelledForcedCleanupEndsWith101AndTakesNothingOver)
{
   Kernix::Ref<Zulat::Array<std::string>> list(new Zulat::Array<std::string>());
   list->values = {"ds1"};
   Kernix::Ref<ForceCleanupLro> lro(new ForceCleanupLro(list, "svc"));
   PersistentCleanupServices s = PersistentCleanupServices::Get();
   // The run itself calls this service, so cancelling from inside it hits the operation at a fixed
   // point in the middle, with no second thread or timing involved.
   s.localDatastores = [&lro](std::set<std::string>& out) {
      out = {"ds1"};
      lro->Cancel(); // while it runs
      return TavError::NONE;
   };
   PersistentCleanupServices::Install(s);
   TavError err = lro->Run();
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::TaskCanceled);
   // No index file for this host means that the run stopped before it took anything over or listed
   // any group.
   EXPECT_FALSE(std::filesystem::exists(DatastoreRootDir::Create("ds1", "svc", "")->GetCleanupIndexPath(kHostA)));
}

TEST_F(ForceCleanupTest, AForeignIndexIsAdoptedWithoutWaitingForItsLeaseAndItsCleanupsRun)
{
   const Path f = MakeFile("forced");
   DbKey k;
   ASSERT_OK(db.AddPersistentCleanup(0, f, Path(), 0, false, "", false, std::nullopt, k));
   ListInIndex(kHostB, g, 2, true); // a short lease, as a host that has stopped leaves it
   LapseLease(kHostB);
   EXPECT_OK(Force({"ds1"}));
   EXPECT_TRUE(Listed(kHostA));
   EXPECT_FALSE(std::filesystem::exists(f.FullPath()));
   EXPECT_TRUE(Rows().empty());
}

} // namespace

namespace {

using namespace TavServer;

TEST_F(PersistentCleanupTest, TheStorageManagersQueriesSeeAndDropTheRowsOfAServicesDatastores)
{
   reachable = {"ds1", "ds2"}; // this host has no index on ds2
   DbKey k;
   ASSERT_OK(db.AddPersistentCleanup(0, Path("ds1", "a"), Path(), 0, false, "", false, std::nullopt, k));
   ASSERT_OK(db.AddPersistentCleanup(0, Path("ds2", "x"), Path(), 0, false, "", false, std::nullopt, k));
   ASSERT_OK(PersistentCleanup::AddGroupToIndex("ds1", g));
   std::set<std::string> found;
   // Both datastores are found although only ds1 has an index entry on this host, so the stored
   // rows are what count here.
   ASSERT_OK(PersistentCleanup::GetCleanupDatastores("svc", found));
   EXPECT_EQ(found, (std::set<std::string>{"ds1", "ds2"}));
   // Succeeds and leaves both rows in place. The call for [ds1] then removes that datastore's row
   // and no other.
   ASSERT_OK(PersistentCleanup::RemoveDsPathCleanups("svc", {"ds2"}));
   EXPECT_EQ(Rows().size(), 2u);
   ASSERT_OK(PersistentCleanup::RemoveDsPathCleanups("svc", {"[ds1]"}));
   ASSERT_EQ(Rows().size(), 1u);
   EXPECT_EQ(Rows()[0].dsPath, "ds2");
}

} // namespace

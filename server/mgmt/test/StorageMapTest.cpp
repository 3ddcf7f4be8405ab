/*
 * Checks the map of which hosts reach which datastores, the choice of a host from it, and the
 * delayed computation of which datastores share a host. Host reports enter through UpdateHost; a
 * changed report marks datastores stale and starts one timer, whose firing fills the single-host
 * map. FakeTime supplies that timer and clock, so a test moves the time forward and then calls
 * FireDue. The mounted-folder tests instead use real directories, one of them with real waiting,
 * and paused connections resume on the thread pool.
 */
#include "server/mgmt/StorageMap.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/kernix/ThreadPool.h"
#include "server/wire/PausedConnections.h"
#include "shared/Path.h"
#include "tests/support/TavTestSupport.h"
#include "tests/support/SysCallCheck.h"

namespace {

using TavServer::StorageMap;

// A timer and clock the test drives: timers fire only when the test says.
struct FakeTime {
   struct Pending {
      // An absolute time on the fake clock, not a delay, so a test can compare it with nowUs
      // directly.
      uint64_t dueUs;
      std::function<void()> fire;
   };
   uint64_t nowUs = 1000000;
   std::vector<Pending> pending;

   // Both callbacks capture this object, so it must outlive the map. The caller takes the new map
   // into a Ref.
   StorageMap* Make()
   {
      return new StorageMap(
         [this](uint64_t delayUs, std::function<void()> fire) {
            pending.push_back({nowUs + delayUs, std::move(fire)});
         },
         [this] { return nowUs; });
   }
   // Fires the timers due by now, in order; timers they start wait for the
   // next call.
   void FireDue()
   {
      std::vector<Pending> due, later;
      // The split keeps the order in which timers were added; it does not sort by due time.
      for (auto& p : pending)
         (p.dueUs <= nowUs ? due : later).push_back(std::move(p));
      // Done before any callback runs, because a callback may start a timer and so append to
      // pending. Looping over pending itself would then use invalid iterators.
      pending = std::move(later);
      for (auto& p : due)
         p.fire();
   }
};

class StorageMapTest : public TavTest::TempHostRootTest {
protected:
   void SetUp() override
   {
      TavTest::TempHostRootTest::SetUp();
      _map = _time.Make();
      for (const char* ds : {"ds1", "ds2", "ds3"})
         _map->AddDatastore(ds);
   }
   // A connectivity change is told on the thread pool: that work must be over
   // before the program ends and frees the registries it uses.
   void TearDown() override { Kernix::System::GetThreadPool()->GetDefaultWorkQueue()->Drain(); }
   // Returns the datastores that share a host with the given one. The marker text separates a
   // datastore that has not been computed from one that was computed and shares with none, which
   // gives an empty set.
   std::set<std::string> Single(const std::string& ds)
   {
      StorageMap::SingleHostMap m;
      _map->GetSingleHostMap({ds}, m);
      return m.count(ds) != 0 ? m[ds] : std::set<std::string>{"(not computed)"};
   }

   // Declared before the map because the map's timer and clock callbacks use it: members are
   // destroyed in reverse order, so the map's reference is released first.
   FakeTime _time;
   Kernix::Ref<StorageMap> _map;
   Kernix::Ref<TavServer::HostPicker> _picker = TavServer::CreateRandomPicker();
};

TEST_F(StorageMapTest, BurstOfUpdatesRecomputesOnceAfterFiveSeconds)
{
   _map->UpdateHost("h1", {"ds1", "ds2"}, 1, false);
   _time.nowUs += 300000;
   _map->UpdateHost("h2", {"ds2", "ds3"}, 1, false);
   _time.nowUs += 300000;
   _map->UpdateHost("h1", {"ds1", "ds2", "ds3"}, 1, false);
   ASSERT_EQ(_time.pending.size(), 1u);
   // The delay counts from the first update, at 1000000. The later ones at 1300000 and 1600000
   // neither add a timer nor push this one back, so a steady stream of reports cannot put off the
   // computation.
   EXPECT_EQ(_time.pending[0].dueUs, 1000000u + StorageMap::kRecheckDelayUs);
   EXPECT_EQ(Single("ds1"), (std::set<std::string>{"(not computed)"}));

   _time.nowUs = _time.pending[0].dueUs;
   _time.FireDue();
   EXPECT_TRUE(_time.pending.empty());
   // A datastore never lists itself.
   EXPECT_EQ(Single("ds1"), (std::set<std::string>{"ds2", "ds3"}));
   // The result reflects h1's last report. With h2 alone, ds3 would share only with ds2; ds1 comes
   // in through h1, which by now reaches all three.
   EXPECT_EQ(Single("ds3"), (std::set<std::string>{"ds1", "ds2"}));
}

TEST(SingleScheduledCallbackTest, RequestsDuringARunGiveExactlyOneMoreRun)
{
   FakeTime time;
   int runs = 0;
   // Declared before it is assigned because the work below calls Schedule on it through a captured
   // reference.
   Kernix::Ref<TavServer::SingleScheduledCallback> cb;
   cb = new TavServer::SingleScheduledCallback(
      [&] {
         ++runs;
         // Only the first run asks for more; otherwise each run would start another and the count
         // could not settle at two.
         if (runs == 1) {
            // Two requests while running, and the run outlasts the first's delay.
            cb->Schedule(2000);
            // The first run starts at 1001000, so its first request is due at 1003000. The clock
            // moves to 1001500 for the second request and to 1006500 at the end of the run, past
            // both due times.
            time.nowUs += 500;
            cb->Schedule(100);
            time.nowUs += 5000;
         }
      },
      [&](uint64_t delayUs, std::function<void()> fire) {
         time.pending.push_back({time.nowUs + delayUs, std::move(fire)});
      },
      [&] { return time.nowUs; });
   cb->Schedule(1000);
   cb->Schedule(1); // the earlier request stands
   ASSERT_EQ(time.pending.size(), 1u);
   EXPECT_EQ(time.pending[0].dueUs, time.nowUs + 1000);
   time.nowUs += 1000;
   time.FireDue();
   // The next run was due 2000 after the first request, which has passed.
   ASSERT_EQ(time.pending.size(), 1u);
   // The remaining delay is cut to zero instead of going negative: the new timer is due at
   // 1006500, the current time.
   EXPECT_EQ(time.pending[0].dueUs, time.nowUs);
   time.FireDue();
   EXPECT_EQ(runs, 2);
   EXPECT_TRUE(time.pending.empty());
}

TEST_F(StorageMapTest, SameSetAgainMarksNothingUnlessForced)
{
   _map->UpdateHost("h1", {"ds1"}, 1, false);
   // The first report's timer must fire first. While it is pending, a further request would not
   // show in the list.
   _time.nowUs += StorageMap::kRecheckDelayUs;
   _time.FireDue();
   _map->UpdateHost("h1", {"ds1"}, 1, false);
   EXPECT_TRUE(_time.pending.empty());
   // The last argument forces the marking, so an unchanged set starts a timer all the same.
   _map->UpdateHost("h1", {"ds1"}, 1, true);
   EXPECT_EQ(_time.pending.size(), 1u);
}

TEST_F(StorageMapTest, QueriesAndUnconfiguredDatastores)
{
   _map->UpdateHost("h1", {"ds1", "ds9"}, 0, false);
   EXPECT_TRUE(_map->ContainsDatastore("ds1"));
   EXPECT_FALSE(_map->ContainsDatastore("ds9"));
   EXPECT_TRUE(_map->DatastoreHasHost("ds1"));
   EXPECT_FALSE(_map->DatastoreHasHost("ds2"));
   EXPECT_TRUE(_map->HostCanAccessDatastores("h1", {"ds1"}));
   // An empty list asks for nothing, so it is met.
   EXPECT_TRUE(_map->HostCanAccessDatastores("h1", {}));
   // ds9 is in the host's report but not configured, and one datastore that fails makes the whole
   // answer false.
   EXPECT_FALSE(_map->HostCanAccessDatastores("h1", {"ds1", "ds9"}));
   std::set<std::string> seen;
   EXPECT_OK(_map->GetHostDatastores("h1", seen));
   EXPECT_EQ(seen, (std::set<std::string>{"ds1", "ds9"}));
   // An unknown host is an error, whereas a known host that reports nothing, as at the end of this
   // test, gives success and an empty set.
   EXPECT_TAV_CODE(_map->GetHostDatastores("h7", seen), TavErrorClass::Tav, TavErrorCode::NoCapableHost);

   // Configured later: no host until the host's next report.
   _map->AddDatastore("ds9");
   EXPECT_FALSE(_map->DatastoreHasHost("ds9"));
   // The set equals the last one reported, yet the report still links the host to the datastore
   // configured since then.
   _map->UpdateHost("h1", {"ds1", "ds9"}, 0, false);
   EXPECT_TRUE(_map->DatastoreHasHost("ds9"));

   // A host that is gone leaves every datastore.
   _map->UpdateHost("h1", {}, 0, false);
   EXPECT_FALSE(_map->DatastoreHasHost("ds1"));
   EXPECT_OK(_map->GetHostDatastores("h1", seen));
   // The set held ds1 and ds9 from the earlier call, so the output is replaced, not added to.
   EXPECT_TRUE(seen.empty());
}

TEST_F(StorageMapTest, LocalHostReachesWhatItLastReported)
{
   // Before the local host reports: the folders under the volumes root.
   const std::string mounted = "zz-mounted-" + std::to_string(::getpid());
   // The process id in the name keeps test runs that share a volumes root from meeting each
   // other's folder.
   ASSERT_SYS_OK(::mkdir((Path::VolumesRoot() + mounted).c_str(), 0700), Path::VolumesRoot() + mounted);
   EXPECT_TRUE(_map->LocalHostReaches(mounted));
   EXPECT_EQ(_map->LocalHostDatastores().count(mounted), 1u);
   EXPECT_FALSE(_map->LocalHostReaches(mounted + "-not"));
   // A host without an agent reports nothing: still the folders.
   _map->UpdateHost(StorageMap::kLocalHostId, {}, 0, false);
   // An empty report counts only after a report with datastores. Here none has come yet, so the
   // folders still decide; at the end of the test the same empty report puts ds1 out of reach.
   EXPECT_TRUE(_map->LocalHostReaches(mounted));
   _map->UpdateHost(StorageMap::kLocalHostId, {"ds1", "dsUnconfigured"}, 0, false);
   EXPECT_TRUE(_map->LocalHostReaches("ds1"));
   // Reach follows the host's report and does not need the datastore to be configured in the map.
   EXPECT_TRUE(_map->LocalHostReaches("dsUnconfigured"));
   EXPECT_FALSE(_map->LocalHostReaches(mounted));
   EXPECT_EQ(_map->LocalHostDatastores(), (std::set<std::string>{"ds1", "dsUnconfigured"}));
   // Gone from its report: out of reach, whatever is mounted.
   _map->UpdateHost(StorageMap::kLocalHostId, {}, 0, false);
   EXPECT_FALSE(_map->LocalHostReaches("ds1"));
   ::rmdir((Path::VolumesRoot() + mounted).c_str());
}

TEST_F(StorageMapTest, AMountedFolderIsTakenAsThereForAMomentAndAMissingOneIsLookedForEachTime)
{
   const std::string ds = "zz-held-" + std::to_string(::getpid());
   const std::string folder = Path::VolumesRoot() + ds;
   // Not there: asked again at once, it is found as soon as it comes.
   EXPECT_FALSE(_map->LocalHostReaches(ds));
   ASSERT_SYS_OK(::mkdir(folder.c_str(), 0700), folder);
   EXPECT_TRUE(_map->LocalHostReaches(ds));
   // Gone: still reached until the hold ends, then not.
   ASSERT_SYS_OK(::rmdir(folder.c_str()), folder);
   const auto removed = std::chrono::steady_clock::now();
   const bool heldAnswer = _map->LocalHostReaches(ds);
   // The hold runs on real time, so a slow machine could pass its end before the lookup. The
   // answer is checked only when less than half the hold has gone by since the folder was removed.
   if (std::chrono::steady_clock::now() - removed < std::chrono::milliseconds(StorageMap::kMountedFolderHoldMs / 2)) {
      EXPECT_TRUE(heldAnswer);
   }
   // A real sleep, because the fake clock has no effect on this hold; the extra 100 ms puts the
   // next lookup clearly past its end.
   std::this_thread::sleep_for(std::chrono::milliseconds(StorageMap::kMountedFolderHoldMs + 100));
   EXPECT_FALSE(_map->LocalHostReaches(ds));
   // A report replaces the folders, held or not.
   ASSERT_SYS_OK(::mkdir(folder.c_str(), 0700), folder);
   // This lookup starts a new hold, so the report that follows has to override an answer that is
   // still being held.
   EXPECT_TRUE(_map->LocalHostReaches(ds));
   _map->UpdateHost(StorageMap::kLocalHostId, {"ds1"}, 0, false);
   EXPECT_FALSE(_map->LocalHostReaches(ds));
   ::rmdir(folder.c_str());
}

TEST_F(StorageMapTest, PausedConnectionsResumeWhenTheLocalHostReportsTheirDatastore)
{
   // Held by the action too: the pool thread may still be inside set_value
   // when the test's wait returns.
   auto resumed = std::make_shared<std::promise<void>>();
   TavServer::PausedConnections::Get().PauseConnection("dsBack", [resumed] { resumed->set_value(); });
   _map->UpdateHost("h1", {"dsBack"}, 0, false);
   _map->UpdateHost(StorageMap::kLocalHostId, {"ds1"}, 0, false);
   // Neither another host's report of dsBack nor a local report without it releases the
   // connection. Only the local host's report of dsBack does, and the datastore need not be
   // configured.
   EXPECT_EQ(TavServer::PausedConnections::Get().GetPausedCount("dsBack"), 1u);
   _map->UpdateHost(StorageMap::kLocalHostId, {"ds1", "dsBack"}, 0, false);
   // The wait ends as soon as the action runs; the 20 seconds are only the limit for a failing
   // run.
   EXPECT_EQ(resumed->get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

TEST_F(StorageMapTest, PickHost)
{
   _map->UpdateHost("h1", {"ds1"}, 0, false);
   _map->UpdateHost("h2", {"ds2"}, 1, false);
   std::string host;
   // The code tells why no host was found: StorageNotAccessible when no single host reaches all
   // the datastores, NoCapableHost when one does but lacks a capability. In the disjoint case each
   // datastore has a host, h1 for ds1 and h2 for ds2, but no host has both.
   const struct {
      const char* name;
      std::vector<std::string> datastores;
      uint32_t caps;
      int code; // 0: picked
      std::string comment;
   } cases[] = {
      {"one datastore", {"ds1"}, 0, 0, ""},
      {"no host", {"ds3"}, 0, TavErrorCode::StorageNotAccessible, "No accessible host for datastore 'ds3'"},
      {"unconfigured", {"dsX"}, 0, TavErrorCode::StorageNotAccessible, "No accessible host for datastore 'dsX'"},
      {"disjoint",
       {"ds1", "ds2"},
       0,
       TavErrorCode::StorageNotAccessible,
       "No accessible host for all datastores 'ds1 AND ds2'"},
      {"lacking capability",
       {"ds1"},
       1,
       TavErrorCode::NoCapableHost,
       "No accessible host for datastore(s) 'ds1' with capabilities '(disks-over-64TB)'"},
      {"capable", {"ds2"}, 1, 0, ""},
      {"empty list, capable host", {}, 1, 0, ""},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // Cleared for each case so that an id left from an earlier pick cannot hide what a failed
      // pick does to the output.
      host.clear();
      TavError err = _map->PickHost(c.datastores, c.caps, _picker.get(), host);
      if (c.code == 0) {
         EXPECT_OK(err);
         EXPECT_FALSE(host.empty());
         continue;
      }
      EXPECT_TAV_CODE(err, TavErrorClass::Tav, c.code);
      EXPECT_NE(err.Summarize().find(c.comment), std::string::npos) << err.Summarize();
      EXPECT_TRUE(host.empty());
   }
   host.clear();
   // Without datastores only the capabilities limit the choice. h2 is the only host with the bit,
   // so even the random picker must return it.
   EXPECT_OK(_map->PickHost({}, 1, _picker.get(), host));
   EXPECT_EQ(host, "h2");
}

TEST_F(StorageMapTest, HostWithoutCapabilitiesAddsNothingToTheSingleHostMap)
{
   _map->UpdateHost("h0", {"ds1", "ds2"}, 0, false);
   _map->UpdateHost("h1", {"ds1", "ds3"}, 1, false);
   _time.nowUs += StorageMap::kRecheckDelayUs;
   _time.FireDue();
   EXPECT_EQ(Single("ds1"), (std::set<std::string>{"ds3"}));
   // h0 reaches both ds1 and ds2 but has no capabilities, so it pairs nothing. ds2 is computed
   // with an empty set, which differs from not being computed.
   EXPECT_EQ(Single("ds2"), (std::set<std::string>{}));
   // A stale datastore removed before the run is skipped.
   _map->UpdateHost("h1", {"ds3"}, 1, false);
   // The report above marked ds1 stale and started the timer, so ds1 disappears while its
   // computation is still waiting.
   _map->RemoveDatastore("ds1");
   _time.nowUs += StorageMap::kRecheckDelayUs;
   _time.FireDue();
   EXPECT_EQ(Single("ds1"), (std::set<std::string>{"(not computed)"}));
   EXPECT_EQ(Single("ds3"), (std::set<std::string>{}));
}

} // namespace

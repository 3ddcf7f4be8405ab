/*
 * Tests HostImpl without an agent, along with helpers for addresses, capabilities, options and the
 * host name. MakeHost builds a host without calling Init, so the tests feed it connectivity,
 * datastore summaries and maintenance mode by hand and read back its state. RecordingMap stands in
 * for the storage map and shows what the host pushes to it. The HostDiskOpsTest cases work on real
 * files in temporary datastores and cover deletes, child disks, combining and local copies. The
 * host's "Locked" and "Apply" methods are called with its write lock held.
 */
#include "server/host/HostImpl.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "platform/kernix/Channel.h"
#include "platform/parvlib/ParvLib.h"
#include "platform/olt/Olt.h"
#include "server/config/TavConfigManager.h"
#include "server/core/HostStateChange.h"
#include "server/host/HostAddresses.h"
#include "server/host/HostServices.h"
#include "tests/support/StorageTestEnv.h"
#include "tests/support/TavTestSupport.h"

namespace TavServer {
namespace {

// What the storage map was told, and the hooks' defaults put back.
struct RecordingMap {
   struct Push {
      std::string host;
      std::set<std::string> datastores;
      bool force;
   };
   std::vector<Push> pushes;
   // Kept only to compare addresses; it does not hold the host alive.
   HostImpl* removed = nullptr;
   RecordingMap()
   {
      HostServices::Hooks hooks;
      // Appends without a lock, unlike the recorder in HostAgentOpsTest, so it suits only tests
      // whose pushes arrive on the test's own thread.
      hooks.updateHost = [this](const std::string& host, const std::set<std::string>& ds, uint32_t, bool force) {
         pushes.push_back({host, ds, force});
      };
      // Plays the storage map's part in a removal: it notes the host and then calls OnHostRemoved
      // on it, after which the test can see the host as removed.
      hooks.removeHost = [this](HostImpl* h) {
         removed = h;
         h->OnHostRemoved();
      };
      HostServices::Install(hooks);
   }
   ~RecordingMap() { HostServices::Install({}); }
};

// The id decides the kind of host: only "local-host" gives a local one, and ids such as "peer-1"
// give remote hosts. Both get the same two addresses.
Kernix::Ref<HostImpl> MakeHost(const std::string& id)
{
   HostCredsSpec spec;
   spec.hostId = id;
   spec.addresses = "10.0.0.1,10.0.0.2";
   spec.isLocalHost = id == "local-host";
   return Kernix::Ref<HostImpl>(new HostImpl(spec));
}

DatastoreSummaryView Summary(const std::string& name, bool accessible = true,
                             std::optional<std::string> mm = std::nullopt)
{
   DatastoreSummaryView s;
   s.url = "ds:///kvol/volumes/" + name + "/";
   s.accessible = accessible;
   s.maintenanceMode = std::move(mm);
   return s;
}

TEST(HostImpl, ConnectivityAndLastError)
{
   auto host = MakeHost("peer-1");
   EXPECT_FALSE(host->IsAccessible());
   host->UpdateConnectivity(false, TavError::NewTav(TavErrorCode::HostConnectError));
   Kernix::Ref<Zulat::MethodFault> fault;
   host->GetLastError(fault);
   ASSERT_TRUE(fault);
   // A success after a failure: accessible, and the last fault stays.
   host->UpdateConnectivity(true, TavError::NONE);
   EXPECT_TRUE(host->IsAccessible());
   Kernix::Ref<Zulat::MethodFault> still;
   host->GetLastError(still);
   EXPECT_TRUE(still);

   Kernix::Ref<Zulat::DataArray<Tav::Replica::HostStats>> stats;
   host->GetHostStatsSet(stats);
   ASSERT_EQ(stats->size(), 1u);
   // Only the failure was counted; the successful update after it neither adds to the count nor
   // resets it.
   EXPECT_EQ((*stats)[0]->hostErrorCount, 1);
   host->GetHostStatsSet(stats);
   EXPECT_EQ(stats->size(), 2u) << "a given array is appended to";

   // After removal an error no longer counts.
   host->OnHostRemoved();
   EXPECT_TRUE(host->IsRemoved());
   EXPECT_FALSE(host->IsAccessible());
   host->SetLastError(TavError::NewTav(TavErrorCode::StorageError));
   // A new null reference is used so that the host makes a fresh array and the entry at index 0 is
   // the current one. The count is still 1, so the error set after the removal was ignored.
   Kernix::Ref<Zulat::DataArray<Tav::Replica::HostStats>> after;
   host->GetHostStatsSet(after);
   EXPECT_EQ((*after)[0]->hostErrorCount, 1);
}

TEST(HostImpl, AddressesAndRemoval)
{
   RecordingMap map;
   auto local = MakeHost("local-host");
   // The local host cannot be removed this way: the call returns without reaching the hook and
   // leaves the host as it was.
   local->Remove();
   EXPECT_FALSE(local->IsRemoved());
   EXPECT_EQ(map.removed, nullptr);

   auto peer = MakeHost("peer-2");
   Kernix::Ref<Zulat::Array<std::string>> addresses;
   peer->GetAddresses(addresses);
   // Compared as a set, so the test does not depend on the order in which the host lists its
   // addresses.
   std::set<std::string> got(addresses->values.begin(), addresses->values.end());
   EXPECT_EQ(got, (std::set<std::string>{"10.0.0.1", "10.0.0.2"}));
   peer->Remove();
   EXPECT_EQ(map.removed, peer.get());
   EXPECT_TRUE(peer->IsRemoved());
   // The storage map hears of the removal: no datastores, no force (it had
   // none).
   ASSERT_EQ(map.pushes.size(), 1u);
   EXPECT_TRUE(map.pushes[0].datastores.empty());
   EXPECT_FALSE(map.pushes[0].force);
}

TEST(HostImpl, AgentOperationsOnARemovedHostAreRetriableConnectionErrors)
{
   RecordingMap map;
   auto host = MakeHost("peer-3");
   host->OnHostRemoved();
   const Path dir("ds1", "g/dir");
   // The three operations run as the array is filled. Each must fail at once with the removal
   // message, since no agent is there to answer.
   TavError errs[] = {host->MakeDirectory(dir, true), host->DeleteFile(dir, {}), host->MoveFile(dir, dir)};
   for (auto& err : errs) {
      EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::HostConnectError);
      EXPECT_TRUE(err.HasFlag(TavErrorFlag::Retriable));
      EXPECT_NE(err.Summarize().find("Host peer-3 has been removed"), std::string::npos) << TavTest::ErrorText(err);
   }
}

TEST(HostImpl, DatastoreSetFollowsSummariesAndLeaves)
{
   RecordingMap map;
   auto host = MakeHost("peer-4");
   // The caller must hold the host's write lock for the calls below. It is held for the whole
   // test, which is why the set is read through GetDatastoresLocked.
   Kernix::System::ScopedWriteLock lock(host->HostLock());
   const struct {
      const char* moid;
      DatastoreSummaryView summary;
      bool changed;
      std::set<std::string> after;
   } steps[] = {
      {"unit-datastore-1", Summary("dsA"), true, {"dsA"}},
      {"unit-datastore-1", Summary("dsA"), false, {"dsA"}},
      {"unit-datastore-2", Summary("dsB", true, "normal"), true, {"dsA", "dsB"}},
      {"unit-datastore-2", Summary("dsB", true, "enteringMaintenance"), true, {"dsA"}},
      {"unit-datastore-3", Summary("dsC", false), false, {"dsA"}},
      {"unit-datastore-1", Summary("dsA", false), true, {}},
   };
   // The rows build on each other. dsA and dsB are added, dsB drops out when it starts entering
   // maintenance, dsC never gets in because it is not accessible, and losing access to dsA leaves
   // the set empty. The result is true only when the set changed, so the repeated dsA row gives
   // false.
   for (const auto& step : steps) {
      SCOPED_TRACE(step.moid);
      EXPECT_EQ(host->ApplyDatastoreSummary(step.moid, step.summary), step.changed);
      EXPECT_EQ(host->GetDatastoresLocked(), step.after);
   }
   EXPECT_TRUE(host->ApplyDatastoreSummary("unit-datastore-9", Summary("dsZ")));
   // A leave carries only the id, so the host must remember which name belongs to it. An id it has
   // never seen changes nothing and gives false.
   EXPECT_TRUE(host->ApplyDatastoreLeave("unit-datastore-9"));
   EXPECT_FALSE(host->ApplyDatastoreLeave("unit-datastore-unknown"));
   EXPECT_TRUE(host->GetDatastoresLocked().empty());
}

TEST(HostImpl, MaintenanceModePushesAnEmptySetAndIsAlwaysPublished)
{
   RecordingMap map;
   auto host = MakeHost("local-host");
   std::vector<bool> seen;
   Kernix::Ref<Kernix::Service::ChannelReader> reader(
      new Kernix::Service::ChannelReader(kHostManagerChannel, [&](Kernix::Object* m) {
         // The channel may carry other kinds of message, so those that are not maintenance changes
         // are skipped.
         if (auto* mm = dynamic_cast<MaintenanceModeStateChange*>(m))
            seen.push_back(mm->flag);
      }));
   {
      Kernix::System::ScopedWriteLock lock(host->HostLock());
      ASSERT_TRUE(host->ApplyDatastoreSummary("unit-datastore-1", Summary("dsM")));
      EXPECT_TRUE(host->ApplyMaintenanceMode(true));
      EXPECT_FALSE(host->ApplyMaintenanceMode(true)) << "a repeated value is no change";
      host->FinishPropertyUpdateLocked(true);
   }
   reader->Close();
   // Two calls gave two messages, although the second one returned false: the result tells whether
   // the value changed, not whether it was published.
   EXPECT_EQ(seen, (std::vector<bool>{true, true}));
   EXPECT_TRUE(host->IsInMaintenanceMode());
   ASSERT_EQ(map.pushes.size(), 1u);
   EXPECT_TRUE(map.pushes[0].datastores.empty());
   // The push is forced here, whereas the one on removal in AddressesAndRemoval is not.
   EXPECT_TRUE(map.pushes[0].force);
   EXPECT_EQ(host->GetDatastores(), (std::set<std::string>{"dsM"})) << "the host keeps its names";
}

TEST(HostImpl, ACopyFromARemoteHostToNoOrTheSameHostIsRefused)
{
   auto peer = MakeHost("peer-5");
   std::vector<Olt::CopySpec> specs(1);
   specs[0].source.datastorePath = "[ds1] a";
   specs[0].destination.datastorePath = "[ds1] b";
   // Both a missing destination and the source host itself are refused for a remote host. A local
   // host accepts either, as the local copy test further down shows.
   for (HostImpl* destination : {static_cast<HostImpl*>(nullptr), peer.get()}) {
      TavError err = peer->OltManagerCopy({"ds1", "ds1"}, specs, nullptr, destination);
      ASSERT_ERR(err);
      EXPECT_NE(err.Summarize().find("Refusing a network file copy from host peer-5"), std::string::npos)
         << TavTest::ErrorText(err);
   }
   // No descriptions: 100 and success, without the host.
   int reported = 0;
   // An empty list is handled before the destination is looked at, so the same null destination
   // that was refused above now succeeds. The callback returns true for 100, which means go on.
   EXPECT_OK(peer->OltManagerCopy(
      {"ds1", "ds1"}, {}, [&](int p) { return (reported = p) != 0; }, nullptr));
   EXPECT_EQ(reported, 100);
}

TEST(RemoteTaskOptions, TimeOutsOfZeroOrLessAreRefused)
{
   for (const char* key : {"taskNoProgressTimeoutSec", "taskNoHostTimeoutSec", "taskNoDsTimeoutSec"}) {
      for (const char* bad : {"0", "-5"}) {
         SCOPED_TRACE(std::string(key) + "=" + bad);
         EXPECT_ERR(TavConfigManager::GetInstance()->SetOption(key, bad, false));
      }
   }
   EXPECT_ERR(TavConfigManager::GetInstance()->SetOption("hostAffinity", "1.5", false));
}

TEST(DatastoreCapabilities, BitsFromTheCapabilityRecord)
{
   DatastoreCapabilityRecord r;
   // With nothing set in the record, bit 4 is given by default for an ordinary file system.
   EXPECT_EQ(MakeDatastoreCapabilities(r), 4u) << "fifth flag unset, ordinary file system";
   r.fileSystemType = 4;
   EXPECT_EQ(MakeDatastoreCapabilities(r), 8u) << "type 4: bit 8 and not bit 4";
   r.fileSystemType = 6;
   // Type 6 gets neither the default bit 4 nor the bit 8 that belongs to type 4.
   EXPECT_EQ(MakeDatastoreCapabilities(r), 0u);
   // Once the fifth flag is marked as set, its value in flags[4] decides bit 4, even for type 6,
   // which has no such bit by default. Flags 0, 3 and 6 add 1, 2 and 16, so the sum is 23.
   r.fifthFlagSet = true;
   r.flags[4] = true;
   r.flags[0] = r.flags[3] = r.flags[6] = true;
   EXPECT_EQ(MakeDatastoreCapabilities(r), 1u | 2u | 4u | 16u);
}

TEST(MdvAddresses, ReplicationTaggedThenManagement)
{
   using VNM = Orv::Host::VirtualNicManager;
   auto vnic = [](std::string key, std::string v4, std::vector<std::string> v6 = {}) {
      VNM::CandidateVnic c;
      c.key = key;
      c.device = key;
      c.ipAddress = std::move(v4);
      c.ipv6Addresses = std::move(v6);
      return c;
   };
   auto config = [](std::string type, std::vector<std::string> selected, std::vector<VNM::CandidateVnic> c) {
      VNM::NetConfig n;
      n.nicType = std::move(type);
      n.selectedVnic = std::move(selected);
      n.candidateVnic = std::move(c);
      return n;
   };
   const auto mgmt = config("management", {"vmk0"}, {vnic("vmk0", "10.1.1.1")});
   const struct {
      const char* name;
      std::vector<VNM::NetConfig> configs;
      std::vector<std::string> want;
   } cases[] = {
      {"replication",
       {mgmt, config("tavReplication", {"vmk1"},
                     {vnic("vmk1", "10.2.2.2", {"fd00::2", "fe80::1"}), vnic("vmk2", "10.3.3.3")})},
       {"10.2.2.2", "fd00::2"}},
      {"falls back to management", {mgmt}, {"10.1.1.1"}},
      {"link-local only: no fallback", {mgmt, config("tavReplication", {"vmk1"}, {vnic("vmk1", "169.254.1.1")})}, {}},
      {"nothing tagged", {}, {}},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(SelectMdvAddresses(c.configs), c.want);
   }
}

TEST(LocalHostName, CachedAndReplaced)
{
   const std::string first = GetLocalHostName();
   EXPECT_FALSE(first.empty());
   // The setter returns the name it replaces. The last call uses this to put the first name back,
   // since the cached name is shared with other tests in the process.
   EXPECT_EQ(SetLocalHostName("renamed"), first);
   EXPECT_EQ(GetLocalHostName(), "renamed");
   EXPECT_EQ(SetLocalHostName(first), "renamed");
}

class HostDiskOpsTest : public StorageTest::Env {};

TEST_F(HostDiskOpsTest, ErrorCodesProgressAndChildProbe)
{
   auto host = MakeHost("local-host");
   const Path missing = DiskPath(ds1, "missing.zimg");
   // Starts at -1, so a value of 100 can come only from the callback.
   int reported = -1;
   TavError err = host->DeleteDisk(missing, {}, [&](int p) {
      reported = p;
      return true;
   });
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::DiskNotFound);
   EXPECT_EQ(reported, 100) << "the delete reports 100 even when it fails";

   FileSystemDisk::HierarchySummary kinds;
   EXPECT_TAV_CODE(host->GetDiskType(missing, false, kinds), TavErrorClass::Tav, TavErrorCode::DiskNotFound);

   // A child that exists already: refused without bit 4, accepted with it.
   const Path base = DiskPath(ds1, "base.zimg");
   const Path child = DiskPath(ds1, "child.zimg");
   CreateDisk(base, 1 << 20);
   ASSERT_OK(host->CreateChildDisk(child, base, 0, {}));
   EXPECT_ERR(host->CreateChildDisk(child, base, 0, {}));
   EXPECT_OK(host->CreateChildDisk(child, base, HostImpl::kChildMayExist, {}));
}

TEST_F(HostDiskOpsTest, CombineOfTwoDisksWithOneBaseNameFailsThroughTheCompletionQueue)
{
   auto host = MakeHost("local-host");
   // The error arrives through the callback and not as a return value. Waiting on the future keeps
   // the promise alive until the callback has set it; if the callback were never called, the test
   // would hang here.
   std::promise<TavError> done;
   // The directories differ and only the file name disk.zimg is the same, which is enough for the
   // refusal.
   host->CombineLinksInt(
      Path(ds1, "a/disk.zimg"), Path(ds1, "b/disk.zimg"), [&](TavError e) { done.set_value(e); }, nullptr);
   TavError err = done.get_future().get();
   ASSERT_ERR(err);
   EXPECT_NE(err.Summarize().find("don't support combining disks with the same name"), std::string::npos)
      << TavTest::ErrorText(err);
}

TEST_F(HostDiskOpsTest, ALocalCopyGoesOnAfterAFailedSpecificationUnlessItAsksToStop)
{
   auto host = MakeHost("local-host");
   const Path a(ds1, "vm/a.txt");
   std::ofstream(a.FullPath()) << "payload";
   auto spec = [&](const std::string& from, const std::string& to, bool failFast) {
      Olt::CopySpec s;
      s.source.datastorePath = Path(ds1, from).BracketPath();
      s.destination.datastorePath = Path(ds2, to).BracketPath();
      s.options.failFast = failFast;
      s.options.reportProgress = true;
      return s;
   };
   // Before the network file copy library is set up, the host copies nothing.
   TavError refused = host->OltManagerCopy({ds1, ds2}, {spec("vm/a.txt", "early.txt", true)}, nullptr, nullptr);
   // The library is set up once per process, so an earlier test may have done it already. The
   // refusal is checked only when the library is really not initialised.
   if (!Olt_IsInitialized()) {
      ASSERT_ERR(refused);
      EXPECT_NE(refused.Summarize().find("The network file copy library is not set up"), std::string::npos)
         << TavTest::ErrorText(refused);
      EXPECT_FALSE(std::filesystem::exists(Path(ds2, "early.txt").FullPath()));
   }
   const int32_t tunables[7] = {-1, -1, -1, -1, -1, -1, -1};
   ASSERT_EQ(Olt_Init(2, 0, 1, 0, tunables), 0);
   EXPECT_EQ(Olt_Init(2, 0, 1, 0, tunables), 0) << "the same set-up again changes nothing";
   EXPECT_EQ(Olt_Init(3, 0, 1, 0, tunables), -1) << "another set-up is refused";
   std::vector<int> progress;
   auto record = [&](int p) {
      progress.push_back(p);
      return true;
   };
   EXPECT_OK(host->OltManagerCopy(
      {ds1, ds2},
      {spec("vm/a.txt", "b.txt", false), spec("vm/missing", "c.txt", false), spec("vm/a.txt", "d.txt", false)}, record,
      nullptr));
   // Progress is reported after each successful copy: the first of three gives 33, the failed
   // second reports nothing (there is no 66), and the third gives 100.
   EXPECT_EQ(progress, (std::vector<int>{33, 100}));
   std::ifstream d(Path(ds2, "d.txt").FullPath());
   std::string text;
   d >> text;
   // The content of d.txt shows that the third copy really ran after the second had failed, and
   // the whole call still counts as a success.
   EXPECT_EQ(text, "payload");

   // Here the first specification has failFast set, so its failure becomes the result of the call
   // and the second is not started, although its source exists. Naming the local host as its own
   // destination is allowed.
   TavError err = host->OltManagerCopy(
      {ds1, ds2}, {spec("vm/missing", "e.txt", true), spec("vm/a.txt", "f.txt", false)}, nullptr, host.get());
   ASSERT_ERR(err);
   EXPECT_NE(err.Summarize().find("Failed to copy disk"), std::string::npos) << TavTest::ErrorText(err);
   EXPECT_FALSE(std::filesystem::exists(Path(ds2, "f.txt").FullPath())) << "the copy stopped at the failure";
}

TEST_F(HostDiskOpsTest, DeleteViaFileSystem)
{
   auto host = MakeHost("local-host");
   const Path file(ds1, "vm/file.txt");
   std::ofstream(file.FullPath()) << "x";
   EXPECT_OK(host->CheckFileExists(file));
   EXPECT_OK(host->DeleteFile(file, {true}));
   // The second delete finds nothing and must say so: a missing file is not treated as already
   // deleted.
   TavError err = host->DeleteFile(file, {true});
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::FileNotFound);
   EXPECT_NE(err.Summarize().find("On deleting via file system"), std::string::npos) << TavTest::ErrorText(err);
   // The argument holds the path inside the datastore, without the datastore name or the mount
   // directory.
   EXPECT_EQ(err.GetPrimitiveArgument<std::string>(TavErrorArg::kPathname), std::string("vm/file.txt"));
   EXPECT_ERR(host->CheckFileExists(file));
   // The only file put in this directory has been deleted above, so it is empty by now.
   EXPECT_OK(host->DeleteDirectory(Path(ds1, "vm"), {true}));
}

} // namespace
} // namespace TavServer

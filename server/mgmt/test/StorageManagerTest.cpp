/*
 * Runs the storage manager against a storage map that the tests fill by hand and checks which host
 * an operation gets, or how it fails. UpdateHost makes a remote host eligible without any
 * connection to it, so dispatch tests pass in a callable that stands for the work. An operation's
 * datastores and needed capabilities select a host, the work runs there, and a failure comes back
 * as a TavError whose code, flags and text are compared. Real disk work is left to the local host,
 * under a temporary volumes root. Table tests cover the mapping from disk kinds to a requirement
 * and from there to host capabilities.
 */
#include "server/mgmt/StorageManagerImpl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "platform/parvlib/ParvLib.h"
#include "server/host/HostCreds.h"
#include "server/host/HostImpl.h"
#include "server/host/HostPickerOptions.h"
#include "shared/Path.h"
#include "tests/support/TavTestSupport.h"

namespace {

using FS = TavServer::FileSystemDisk;
using TavServer::StorageManagerImpl;

// The requirement is built from independent parts. A native base, a native delta or a datastore
// named with the nbox prefix gives copy-on-write, and capacity alone decides large, so a big disk
// with a native delta gets both flags ORed together.
TEST(StorageManagerTest, DiskHostRequirement)
{
   // Each variant below differs from this one in a single field, so a failing case points at one
   // input.
   FS::HierarchySummary flat;
   flat.diskKind = FS::kDiskKindFlatThin;
   FS::HierarchySummary nativeBase = flat;
   nativeBase.baseKind = FS::kDiskKindNative;
   FS::HierarchySummary nativeDelta = flat;
   nativeDelta.deltaKind = FS::kDiskKindNative;
   const Path plain("ds1", "vm/disk.zimg");
   const Path nbox("nbox:store", "vm/disk.zimg");
   const struct {
      const char* name;
      FS::HierarchySummary kinds;
      Path disk;
      // In bytes, with an exclusive limit: kLargeDiskBytes itself still gives the basic
      // requirement, and one byte more adds the large flag.
      uint64_t capacity;
      uint32_t want;
   } cases[] = {
      {"basic", flat, plain, 1 << 20, TavServer::kDiskReqBasic},
      {"exactly 62 TiB is not large", flat, plain, TavServer::kLargeDiskBytes, TavServer::kDiskReqBasic},
      {"one byte more is", flat, plain, TavServer::kLargeDiskBytes + 1,
       TavServer::kDiskReqBasic | TavServer::kDiskReqLarge},
      {"native base", nativeBase, plain, 1, TavServer::kDiskReqCopyOnWrite},
      {"native delta, large", nativeDelta, plain, TavServer::kLargeDiskBytes + 1,
       TavServer::kDiskReqCopyOnWrite | TavServer::kDiskReqLarge},
      {"object store datastore", flat, nbox, 1, TavServer::kDiskReqCopyOnWrite},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(StorageManagerImpl::RequirementOf(c.kinds, c.disk, c.capacity), c.want);
   }
}

} // namespace

namespace {

// Gives each test its own map, manager, group id and local host, with ds1 as the one datastore
// configured at the start. Members are destroyed in reverse order, so the local host's reference
// goes first and the map's last.
class StorageManagerHostsTest : public TavTest::TempHostRootTest {
protected:
   void SetUp() override
   {
      TavTest::TempHostRootTest::SetUp();
      // The manager is given the same map that the tests keep, so whatever a test reports through
      // _map is what the manager then picks hosts from.
      _map = new TavServer::StorageMap();
      _manager = new StorageManagerImpl(_map);
      TavServer::HostCredsSpec local;
      local.hostId = TavServer::StorageMap::kLocalHostId;
      local.addresses = "localhost";
      local.isLocalHost = true;
      // When an assertion fails in SetUp, gtest skips the test body but still calls TearDown. The
      // manager is therefore assigned before the first assertion here that can fail.
      ASSERT_OK(StringToGroupID("fake-group", _group));
      _local = _manager->CreateHost(_group, local);
      ASSERT_TRUE(_local);
      _map->AddDatastore("ds1");
   }
   // Runs while the fixture still holds its references, so the map is alive during the manager's
   // cleanup.
   void TearDown() override { _manager->Cleanup(); }

   // A remote host (never reached) that the storage map sees reporting
   // datastores with caps.
   void AddRemoteHost(const std::string& id, const TavServer::StorageMap::DatastoreSet& datastores,
                      TavServer::HostCapabilities caps)
   {
      TavServer::HostCredsSpec spec;
      spec.hostId = id;
      spec.addresses = "127.0.0.1";
      // The manager has to know the host before the map names it; an id found in the map alone is
      // the ghost case of the lookup test below. A failed assertion returns from this helper only,
      // so the calling test goes on without the map entry.
      ASSERT_TRUE(_manager->CreateHost(_group, spec));
      _map->UpdateHost(id, datastores, caps, false);
   }

   Tav_UUID _group;
   Kernix::Ref<TavServer::StorageMap> _map;
   Kernix::Ref<StorageManagerImpl> _manager;
   Kernix::Ref<TavServer::HostImpl> _local;
};

// Covers two calls that need a working host for ds1, a capacity query and a disk probe. Both are
// refused with the same code and a text that gives the reason.
TEST_F(StorageManagerHostsTest, MaintenanceModeRefusesDatastoreWork)
{
   {
      // The inner block gives the write lock back before the manager is asked for work. A call
      // that needs this host's lock would otherwise wait on the thread that holds it.
      Kernix::System::ScopedWriteLock lock(_local->HostLock());
      _local->ApplyMaintenanceMode(true);
   }
   uint64_t capacity = 0, freeBytes = 0;
   TavServer::DiskHostRequirement req = 0;
   // Both calls are made, left to right, while the list is built, so the loop only looks at
   // results that already exist.
   for (TavError err : {_manager->QueryDatastoreCapacity("ds1", capacity, freeBytes),
                        _manager->GetDiskHostRequirement(Path("ds1", "d.zimg"), req)}) {
      EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::NoCapableHost);
      // The flag tells the caller that the refusal can pass: the same kind of operation succeeds
      // again once the mode is lifted, as LocalDiskOperationsAndTheirRefusal shows.
      EXPECT_TRUE(err.HasFlag(TavErrorFlag::Retriable));
      EXPECT_NE(err.Summarize().find("Local host is in maintenance mode"), std::string::npos) << err.Summarize();
   }
}

TEST_F(StorageManagerHostsTest, LookupGivesUpAfterHostOpTriesOnDeletedHosts)
{
   // The map still names a host the manager no longer has.
   _map->UpdateHost("ghost", {"ds1"}, 0, false);
   Kernix::Ref<TavServer::HostImpl> host;
   Kernix::Ref<TavServer::HostPicker> picker = TavServer::CreateRandomPicker();
   // The test reports ghost as the host for ds1, but the manager cannot turn that id into a host
   // object. It looks up again up to a limit of ten and then returns an error, which keeps a stale
   // map entry from looping forever. The output reference stays empty.
   TavError err = _manager->FindHostForDatastores(Path("ds1", "f"), 0, picker.get(), host);
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::StorageNotAccessible);
   EXPECT_NE(err.Summarize().find("Retried host lookup 10 times"), std::string::npos) << err.Summarize();
   EXPECT_FALSE(host);
}

// The group has no database, so RemoveHost ends in a fault, but only after the host is out of the
// manager. The second call does not throw although the database is still absent, because the host
// is already marked as removed.
TEST_F(StorageManagerHostsTest, RemovingAHostFinishesBeforeDatabaseErrorsAreReported)
{
   TavServer::HostCredsSpec other;
   other.hostId = "host-2";
   other.addresses = "127.0.0.1";
   Tav_UUID noDatabase;
   ASSERT_OK(StringToGroupID("group-without-database", noDatabase));
   // This reference keeps the object alive after the manager lets go of it. The checks below need
   // that to read its state and id, and to pass it to RemoveHost a second time.
   Kernix::Ref<TavServer::HostImpl> host = _manager->CreateHost(noDatabase, other);
   ASSERT_TRUE(host);
   EXPECT_FALSE(_manager->CreateHost(noDatabase, other)); // the id is taken
   EXPECT_THROW(_manager->RemoveHost(host.get()), Zulat::MethodFault::Exception);
   // Three separate traces of the host must be gone or changed despite the exception: the
   // manager's entry by id, the host's own removed mark and its entry among the server objects.
   EXPECT_FALSE(_manager->GetHost("host-2"));
   EXPECT_TRUE(host->IsRemoved());
   EXPECT_FALSE(TavServer::LookupServerObject(host->_GetRef()->GetId()));
   // A second removal finds nothing to do.
   EXPECT_NO_THROW(_manager->RemoveHost(host.get()));
}

} // namespace

namespace {

// The use count goes 1, 2, 1, 0 over the four calls. An add returns true only when it brings the
// datastore in, yet the add that returns false still counts and needs its own removal.
TEST_F(StorageManagerHostsTest, ConfiguredDatastoresAreCountedByUse)
{
   EXPECT_TRUE(_manager->AddConfiguredDatastore("dsCounted"));
   EXPECT_FALSE(_manager->AddConfiguredDatastore("dsCounted"));
   EXPECT_TRUE(_map->ContainsDatastore("dsCounted"));
   // The managed object's id is the prefix followed by the datastore name, so its life can be
   // followed by lookup alone.
   const std::string moId = std::string(TavServer::DatastoreImpl::kMoIdPrefix) + "dsCounted";
   EXPECT_TRUE(TavServer::LookupServerObject(moId));

   // The count falls from 2 to 1, so the map entry and the server object both stay. The next
   // removal brings it to 0 and takes both away together.
   _manager->RemoveConfiguredDatastore("dsCounted");
   EXPECT_TRUE(_map->ContainsDatastore("dsCounted"));
   EXPECT_TRUE(TavServer::LookupServerObject(moId));
   _manager->RemoveConfiguredDatastore("dsCounted");
   EXPECT_FALSE(_map->ContainsDatastore("dsCounted"));
   EXPECT_FALSE(TavServer::LookupServerObject(moId));
}

} // namespace

namespace {

TEST_F(StorageManagerHostsTest, DispatchRetriesOnAnotherHostAndNamesEveryHostTried)
{
   for (const char* id : {"h-a", "h-b"})
      AddRemoteHost(id, {"ds1"}, 0);
   std::vector<std::string> tried;
   // Notes the host it was called with and then fails with a retriable error, so the list shows
   // the order in which the dispatcher went through the hosts.
   auto failing = [&tried](TavServer::HostImpl& host) {
      tried.push_back(host.GetId());
      TavError err = TavError::NewTav(TavErrorCode::HostConnectError);
      err.SetFlag(TavErrorFlag::Retriable);
      return err;
   };
   TavError err = _manager->DispatchToHost("test op", failing, Path("ds1", "dir/f"), nullptr, 0);
   ASSERT_ERR(err);
   // Only a lower bound is checked, since the total number of tries is not what this test fixes.
   ASSERT_GE(tried.size(), 2u);
   EXPECT_NE(tried[0], tried[1]); // the host that failed is avoided next
   const std::vector<std::string>& comments = err.GetBody()->messages;
   for (const std::string& host : tried) {
      // There is one message for each try, not one for each host. If the tries were h-a, h-b, h-a,
      // the text "test op on h-a" must appear twice and "test op on h-b" once.
      EXPECT_EQ(std::count(comments.begin(), comments.end(), "test op on " + host),
                std::count(tried.begin(), tried.end(), host));
   }

   // The first host fails, the next one succeeds.
   tried.clear();
   // On the first call the list is empty, so this goes to the failing callable, which adds the
   // host's id. The second call then finds one entry and succeeds. The copy of failing still
   // writes to the same list, because it captured that list by reference.
   auto once = [&tried, failing](TavServer::HostImpl& host) {
      return tried.empty() ? failing(host) : (tried.push_back(host.GetId()), TavError::NONE);
   };
   EXPECT_OK(_manager->DispatchToHost("test op", once, Path("ds1", "dir/f"), nullptr, 0));
   // Exactly two: one failure and one success, after which no further host is tried.
   ASSERT_EQ(tried.size(), 2u);
   EXPECT_NE(tried[0], tried[1]);
}

} // namespace

namespace {

// The local host's disk and file operations run on this server's disk
// layer; the guard refuses them in maintenance mode and leaves the disk.
TEST_F(StorageManagerHostsTest, LocalDiskOperationsAndTheirRefusal)
{
   const std::string previousRoot = Path::VolumesRoot();
   // Points ds1 at a folder below the temporary host root. The root keeps its trailing slash
   // because folder names are appended to it directly.
   Path::SetVolumesRoot(HostPath("/kvol/volumes") + "/");
   // The volumes root is shared by the whole process. This destructor runs on each way out of the
   // test, including the early return of a failed assertion, so later tests get the earlier root
   // back.
   struct RestoreRoot {
      std::string root;
      ~RestoreRoot() { Path::SetVolumesRoot(root); }
   } restore{previousRoot};
   const std::string dir = HostPath("/kvol/volumes/ds1/lops");
   ASSERT_EQ(std::system(("mkdir -p " + dir).c_str()), 0);
   const Path base("ds1", "lops/base.zimg");
   const Path child("ds1", "lops/child.zimg");
   // The base disk is made with ParvLib directly, not through the manager, so the child created
   // next has a real parent on disk.
   ASSERT_EQ(ParvLib_CreateDisk(base.FullPath().c_str(), 2048, PARVLIB_DISKTYPE_SPARSE, 0, 0), PARVLIB_SUCCESS)
      << base.FullPath() << " " << dir;

   EXPECT_OK(
      _manager->CreateChildDisk("fake-group", child, base, TavServer::kDefaultDiskOpFlags, FS::ChildDiskParams()));
   EXPECT_OK(_manager->CheckFileExists(child));
   FS::HierarchySummary kinds;
   EXPECT_OK(_manager->GetDiskType(child, false, kinds));
   // A child over an existing one fails and leaves that one alone; a parent
   // that is not there fails too, and leaves nothing.
   EXPECT_ERR(
      _manager->CreateChildDisk("fake-group", child, base, TavServer::kDefaultDiskOpFlags, FS::ChildDiskParams()));
   EXPECT_ERR(_manager->CreateChildDisk("fake-group", Path("ds1", "lops/c2.zimg"), Path("ds1", "lops/none.zimg"),
                                        TavServer::kDefaultDiskOpFlags, FS::ChildDiskParams()));
   EXPECT_OK(_manager->CheckFileExists(child));
   EXPECT_ERR(_manager->CheckFileExists(Path("ds1", "lops/c2.zimg")));

   {
      Kernix::System::ScopedWriteLock lock(_local->HostLock());
      _local->ApplyMaintenanceMode(true);
   }
   TavError refused = _manager->DeleteDisk(child, TavServer::kDefaultDiskOpFlags, FS::DeleteDiskParams(), {});
   EXPECT_TAV_CODE(refused, TavErrorClass::Tav, TavErrorCode::NoCapableHost);
   EXPECT_TRUE(refused.HasFlag(TavErrorFlag::Retriable));
   // Asks the host object itself, because the manager refuses even an existence check while the
   // mode is on, as the next loop shows.
   EXPECT_OK(_local->CheckFileExists(child)); // untouched
   // Reads are refused as well as writes. DeleteDisk after the mode is lifted needs the child to
   // have survived these calls.
   for (TavError err : {_manager->CheckFileExists(child), _manager->DeleteFile(child, true),
                        _manager->CopyFile(base, child), _manager->DeleteDirectory(Path("ds1", "lops"), true)}) {
      EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::NoCapableHost);
   }
   {
      Kernix::System::ScopedWriteLock lock(_local->HostLock());
      _local->ApplyMaintenanceMode(false);
   }

   EXPECT_OK(_manager->DeleteDisk(child, TavServer::kDefaultDiskOpFlags, FS::DeleteDiskParams(), {}));
   // Deleting is not idempotent: a second delete of the same path reports that the disk is not
   // found instead of succeeding.
   TavError gone = _manager->DeleteDisk(child, TavServer::kDefaultDiskOpFlags, FS::DeleteDiskParams(), {});
   EXPECT_TAV_CODE(gone, TavErrorClass::Tav, TavErrorCode::DiskNotFound);
   EXPECT_ERR(_manager->CheckFileExists(child));
}

// Having no host that reaches a datastore gives StorageNotAccessible, while a host that reaches it
// but is in maintenance mode gives NoCapableHost. Callers can tell the two apart by the code.
TEST_F(StorageManagerHostsTest, HostOperationsNeedAHostThatReachesTheirDatastores)
{
   // Nothing reaches ds2; a bad datastore name never becomes a path.
   for (TavError err :
        {_manager->MoveFile(Path("ds2", "a"), Path("ds2", "b")), _manager->MakeNewDirectory(Path("ds2", "d"), false)}) {
      EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::StorageNotAccessible);
      EXPECT_NE(err.Summarize().find("Failed to find host to"), std::string::npos) << err.Summarize();
   }
   uint64_t capacity = 0, freeBytes = 0;
   EXPECT_ERR(_manager->QueryDatastoreCapacity("../etc", capacity, freeBytes));
}

TEST_F(StorageManagerHostsTest, CopyAcrossDatastoresNeedsOneHostUnlessSeveralAreAllowed)
{
   // Both ends are configured, so the refusal below comes from the hosts and not from an unknown
   // datastore.
   _map->AddDatastore("ds2");
   // Each remote host reaches one end of the copy: h-src has ds1 and h-dst has ds2, so neither can
   // do the whole copy by itself.
   AddRemoteHost("h-src", {"ds1"}, 1); // no olt-manager-multihost
   AddRemoteHost("h-dst", {"ds2"}, 1);
   // Order matters here: the first path is the source and the second the destination, as the error
   // text confirms.
   const std::vector<Path> datastores{Path("ds1", "g/a.zimg"), Path("ds2", "g/a.zimg")};
   TavError err = _manager->OltManagerCopy(datastores, {}, {}, false);
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::NoSingleHostForOlt);
   EXPECT_NE(err.Summarize().find("Failed to find a single host for olt copy. source: " + datastores[0].BracketPath() +
                                  ", destination " + datastores[1].BracketPath()),
             std::string::npos)
      << err.Summarize();
   // Allowed, but no source host can copy to another host.
   err = _manager->OltManagerCopy(datastores, {}, {}, true);
   // With several hosts allowed the search moves on to a source host with the multi-host
   // capability. h-src reaches ds1 but lacks that capability, so the failure has a different text
   // from the one above.
   EXPECT_NE(err.Summarize().find("Failed to find source host to olt-manager copy multiple datastores."),
             std::string::npos)
      << err.Summarize();
}

TEST(StorageManagerTest, HostCapabilitiesADiskNeeds)
{
   using TavServer::kDiskReqBasic;
   using TavServer::kDiskReqCopyOnWrite;
   using TavServer::kDiskReqLarge;
   // A copy-on-write requirement turns into a capability according to the datastore's prefix: qarn
   // needs the native snapshot capability, nbox needs none. Large adds its own capability bit, so
   // both together on qarn give two bits.
   struct Case {
      TavServer::DiskHostRequirement requirement;
      const char* datastore;
      TavServer::HostCapabilities caps;
   } cases[] = {
      {kDiskReqBasic, "ds1", 0},
      {kDiskReqBasic | kDiskReqLarge, "ds1", TavServer::kHostCapDisksOver64TB},
      {kDiskReqCopyOnWrite, "qarn:ds", TavServer::kHostCapQarnNativeSnapshot},
      {kDiskReqCopyOnWrite, "nbox:ds", 0},
      {kDiskReqCopyOnWrite | kDiskReqLarge, "qarn:ds",
       TavServer::kHostCapDisksOver64TB | TavServer::kHostCapQarnNativeSnapshot},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.requirement) + " " + c.datastore);
      EXPECT_EQ(StorageManagerImpl::CapabilitiesForRequirement(c.requirement, Path(c.datastore, "d.zimg")), c.caps);
   }
}

TEST_F(StorageManagerHostsTest, KnownRequirementAddsItsCapabilitiesAndKeepsTheCallers)
{
   TavServer::DiskHostRequirement req = TavServer::kDiskReqLarge;
   TavServer::HostCapabilities caps = TavServer::kHostCapOltMultiHost;
   // The disk does not exist, so success shows that a non-zero requirement is taken as given,
   // without reading the disk. The capabilities argument is both input and output: the new bit is
   // ORed into what the caller passed.
   EXPECT_OK(_manager->GetHostCapabilitiesForDisk(Path("ds1", "missing.zimg"), req, std::nullopt, caps));
   EXPECT_EQ(caps, TavServer::kHostCapOltMultiHost | TavServer::kHostCapDisksOver64TB);
   // Unknown, on a disk that is not there: the error says so.
   req = 0;
   // Zero means the requirement is not known yet, so the disk has to be examined, and that fails
   // here. The absent hint is printed as false.
   TavError err = _manager->GetHostCapabilitiesForDisk(Path("ds1", "missing.zimg"), req, std::nullopt, caps);
   EXPECT_NE(err.Summarize().find("(native snapshot hint =  false)"), std::string::npos) << err.Summarize();
   // After a failure the requirement still reads as unknown, so no half-made value reaches the
   // caller.
   EXPECT_EQ(req, 0u);
}

} // namespace

namespace {

TEST_F(StorageManagerHostsTest, AFailureAskingForANewHostFreesTheFolderFromItsHost)
{
   for (const char* id : {"h-a", "h-b"})
      AddRemoteHost(id, {"ds1"}, 0);
   const double affinity = TavServer::HostPickerOptions::hostAffinity;
   TavServer::HostPickerOptions::hostAffinity = 1.0; // always the folder's host while it has one
   // Affinity is held by folder, here the affinity folder on ds1, so using one file throughout
   // keeps every dispatch on the same entry.
   const Path file("ds1", "affinity/f");
   std::set<std::string> used;
   auto note = [&used](TavServer::HostImpl& host) {
      used.insert(host.GetId());
      return TavError::NONE;
   };
   TavError plain = TavError::NewTav(TavErrorCode::HostConnectError);
   // Twenty rounds make luck an unlikely explanation: if two hosts were picked evenly each time,
   // all twenty would land on one host about once in 524288 runs.
   for (int i = 0; i < 20; ++i) {
      StorageManagerImpl::ForgetHostAffinityOnError(plain, file);
      ASSERT_OK(_manager->DispatchToHost("op", note, file, nullptr, 0));
   }
   EXPECT_EQ(used.size(), 1u); // an error without the flag keeps the host
   // Same error code as before, so the PickNewHost flag is the only difference between the two
   // loops.
   TavError pickNew = TavError::NewTav(TavErrorCode::HostConnectError);
   pickNew.SetFlag(TavErrorFlag::PickNewHost);
   for (int i = 0; i < 40 && used.size() < 2; ++i) {
      // The folder has to be freed before each dispatch, since a dispatch ties it to the chosen
      // host again. The loop stops once both hosts have been seen; forty tries bound it.
      StorageManagerImpl::ForgetHostAffinityOnError(pickNew, file);
      ASSERT_OK(_manager->DispatchToHost("op", note, file, nullptr, 0));
   }
   EXPECT_EQ(used.size(), 2u); // chosen afresh each time: both hosts show up
   TavServer::HostPickerOptions::hostAffinity = affinity;
}

} // namespace

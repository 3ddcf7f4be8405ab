// The mapping cache loaded from the mapping databases of several datastores.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "server/db/DatastoreRootDir.h"
#include "server/db/MappingDb.h"
#include "tests/support/DbTestEnv.h"
#include "tests/support/TavTestSupport.h"

namespace {

// Writes rows through short-lived MappingDb handles, loads them into a fresh GroupMapCache and
// compares the cache's answers with what was written. The databases on disk are the shared state:
// a change made through a MappingDb reaches a loaded cache only at its next Rescan or
// PartialRescan, so the tests put a rescan between such a write and the lookup that depends on it.
// In the other direction, RemoveMapping and MoveOwnedGroups change the databases too, which the
// tests prove by reading the rows back through a new handle.
class GroupMapCacheTest : public DbTest {
protected:
   void Add(MappingDb& mdb, const std::string& group, const std::string& ds, const std::string& owner)
   {
      ASSERT_OK(mdb.AddMapping(Gid(group), Path(ds, "dir-" + group), owner, 30009, false));
   }
   // Sorted text makes the comparisons independent of the order in which the cache returns its
   // ids.
   static std::vector<std::string> Names(const std::vector<Tav_UUID>& ids)
   {
      std::vector<std::string> out;
      for (const Tav_UUID& g : ids)
         out.push_back(::ToString(g));
      std::sort(out.begin(), out.end());
      return out;
   }
   std::string StrayDir(const std::string& ds) { return Full(ds + "/.tavroot_stray"); }
};

TEST_F(GroupMapCacheTest, RescanLoadsEveryDatastoresMappings)
{
   {
      MappingDb ds1("ds1", "svc", true);
      Add(ds1, "a", "ds1", kHostA);
      Add(ds1, "b", "ds1", kHostB);
      MappingDb ds2("ds2", "svc", true);
      Add(ds2, "c", "ds2", kHostA);
      // A second service on ds2 has a mapping database of its own: the row "c" just written for
      // "svc" must not show up in it.
      MappingDb empty("ds2", "other", true);
      bool isEmpty = false;
      ASSERT_OK(empty.IsEmpty(isEmpty));
      EXPECT_TRUE(isEmpty);
   }
   GroupMapCache cache;
   ASSERT_OK(cache.Rescan({"ds1", "ds2"}));
   GroupMapCache::Mapping m;
   ASSERT_OK(cache.Lookup(Gid("c"), m));
   EXPECT_EQ(m.groupDir.Datastore(), "ds2");
   EXPECT_EQ(m.groupDir.RelPath(), "dir-c");
   EXPECT_EQ(m.serviceId, "svc");
   EXPECT_EQ(m.ownerId, kHostA);
   EXPECT_EQ(m.version, 30009u);
   EXPECT_TRUE(cache.HasDatastore("ds2"));
   EXPECT_FALSE(cache.HasDatastore("ds3"));

   std::vector<Tav_UUID> ids;
   // Datastore and owner both filter: "b" is on ds1 too but belongs to kHostB, so only "a" is
   // left.
   cache.GetGroupsOnDatastore("ds1", kHostA, ids);
   EXPECT_EQ(Names(ids), std::vector<std::string>{"a"});
   // The same vector is passed again while it still holds "a". The result is a, c and not a, a, c,
   // so nothing of the earlier answer is left over.
   cache.GetOwnedGroups(kHostA, ids);
   EXPECT_EQ(Names(ids), (std::vector<std::string>{"a", "c"}));

   // A row that vanished is dropped by a partial rescan of its datastore
   // only; the other datastore's groups stay.
   {
      // The row goes from the database without the cache being told, so the cache can learn of it
      // only from the rescan that follows.
      MappingDb ds1("ds1", "svc", false);
      ASSERT_OK(ds1.ForceRemoveMapping(Gid("a")));
   }
   ASSERT_OK(cache.PartialRescan({"ds1"}));
   EXPECT_ERR(cache.Lookup(Gid("a"), m));
   EXPECT_OK(cache.Lookup(Gid("b"), m));
   EXPECT_OK(cache.Lookup(Gid("c"), m));

   // Leaving a datastore forgets its groups.
   ASSERT_OK(cache.SyncDatastores({"ds1"}));
   EXPECT_ERR(cache.Lookup(Gid("c"), m));
   EXPECT_FALSE(cache.HasDatastore("ds2"));
}

TEST_F(GroupMapCacheTest, VersionUpdatesAndRemovals)
{
   {
      MappingDb ds1("ds1", "svc", true);
      Add(ds1, "a", "ds1", kHostB);
   }
   GroupMapCache cache;
   ASSERT_OK(cache.Rescan({"ds1"}));
   // The cache knows "a" on ds1, so a version for it on ds2 is refused, with a message that names
   // the datastore asked for.
   TavError err = cache.UpdateMappingVersion(Gid("a"), "ds2", "svc", 30010);
   EXPECT_NE(err.Summarize().find("but not present in the GroupSet for datastore ds2"), std::string::npos)
      << err.Summarize();
   EXPECT_OK(cache.UpdateMappingVersion(Gid("a"), "ds1", "svc", 30010));
   GroupMapCache::Mapping m;
   ASSERT_OK(cache.Lookup(Gid("a"), m));
   EXPECT_EQ(m.version, 30010u);
   // An unknown group is no error for an update or a removal, unlike the known group on the wrong
   // datastore above.
   EXPECT_OK(cache.UpdateMappingVersion(Gid("unknown"), "ds1", "svc", 1));
   EXPECT_OK(cache.RemoveMapping(Gid("unknown"), true));
   // With true the row leaves the database as well as the cache, which the new handle below
   // confirms by reading the database itself.
   ASSERT_OK(cache.RemoveMapping(Gid("a"), true));
   EXPECT_ERR(cache.Lookup(Gid("a"), m));
   MappingDb::GroupMapping row;
   MappingDb ds1("ds1", "svc", false);
   EXPECT_ERR(ds1.GetMapping(Gid("a"), row));
}

TEST_F(GroupMapCacheTest, DuplicateServiceDirectoriesMergeIntoTheCanonicalOne)
{
   {
      MappingDb canonical("ds1", "svc", true);
      Add(canonical, "a", "ds1", kHostB);
      ASSERT_OK(DatastoreRootDir::Create("ds1", "svc", StrayDir("ds1"))->CreateRootDir(true));
      MappingDb stray("ds1", "svc", StrayDir("ds1"), true);
      // "a" now has two rows that disagree, kHostB in the canonical directory and kHostA in the
      // stray one, while "s" is only in the stray one.
      Add(stray, "a", "ds1", kHostA);
      Add(stray, "s", "ds1", kHostA);
   }
   GroupMapCache cache;
   ASSERT_OK(cache.Rescan({"ds1"}));
   std::vector<Tav_UUID> ids;
   cache.GetOwnedGroups(kHostA, ids);
   EXPECT_EQ(Names(ids), (std::vector<std::string>{"a", "s"})); // "a" through either row

   // The merge leaves two canonical rows, "a" and "s". Both name kHostA, so for "a" the stray
   // row's owner has replaced kHostB, and the stray mapping.db is gone.
   TavError err = cache.MoveOwnedGroups("svc", {"ds1"}, false);
   ASSERT_OK(err);
   MappingDb canonical("ds1", "svc", false);
   std::vector<MappingDb::GroupMapping> rows;
   ASSERT_OK(canonical.ReadAllMappings(rows));
   ASSERT_EQ(rows.size(), 2u);
   for (const auto& r : rows)
      EXPECT_EQ(r.ownerId, kHostA) << ::ToString(r.groupId);
   EXPECT_FALSE(std::filesystem::exists(StrayDir("ds1") + "/mapping.db"));
   GroupMapCache::Mapping m;
   ASSERT_OK(cache.Lookup(Gid("s"), m));
   // The cache must follow the move: "s" was loaded from the stray directory and now has to name
   // the canonical one.
   EXPECT_EQ(m.serviceDir.FullPath(), canonical.GetRootDir().FullPath());
}

// A group named by two datastores' mapping databases (a move cut short
// between its two mapping writes) is routed where its database is, whichever
// datastore is loaded first or last; with both databases there, the first
// mapping found stays.
TEST_F(GroupMapCacheTest, AGroupMappedTwiceGoesWhereItsDatabaseIs)
{
   {
      MappingDb ds1("ds1", "svc", true);
      Add(ds1, "g", "ds1", kHostA);
      MappingDb ds2("ds2", "svc", true);
      Add(ds2, "g", "ds2", kHostA);
   }
   std::filesystem::create_directories(Full("ds1/dir-g"));
   const std::string db = Full("ds1/dir-g/groupdb.db");
   // An empty file is enough to count as the group's database here.
   std::FILE* f = std::fopen(db.c_str(), "w");
   ASSERT_NE(f, nullptr);
   std::fclose(f);
   // The two orders test opposite decisions: with ds1 first, the mapping loaded second must not
   // replace it; with ds2 first, it must.
   for (const auto& order : {std::vector<std::string>{"ds1", "ds2"}, std::vector<std::string>{"ds2", "ds1"}}) {
      SCOPED_TRACE(order[0] + " loaded first");
      GroupMapCache cache;
      ASSERT_OK(cache.Rescan({order[0]}));
      ASSERT_OK(cache.PartialRescan({order[1]}));
      GroupMapCache::Mapping m;
      ASSERT_OK(cache.Lookup(Gid("g"), m));
      EXPECT_EQ(m.groupDir.Datastore(), "ds1");
   }
   // Both databases there: the later datastore's mapping, as before.
   std::filesystem::create_directories(Full("ds2/dir-g"));
   std::filesystem::copy_file(db, Full("ds2/dir-g/groupdb.db"));
   GroupMapCache cache;
   ASSERT_OK(cache.Rescan({"ds1"}));
   ASSERT_OK(cache.PartialRescan({"ds2"}));
   GroupMapCache::Mapping m;
   ASSERT_OK(cache.Lookup(Gid("g"), m));
   EXPECT_EQ(m.groupDir.Datastore(), "ds2");
}

} // namespace

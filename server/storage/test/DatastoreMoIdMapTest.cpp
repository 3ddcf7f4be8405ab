#include <gtest/gtest.h>

#include "server/storage/DatastoreMoIdMap.h"
#include "tests/support/TavTestSupport.h"

using namespace TavServer;

namespace {

TEST(DatastoreMoIdMapTest, CountedEntriesAndLookups)
{
   DatastoreMoIdMap::Create();
   DatastoreMoIdMap* first = DatastoreMoIdMap::GetInstance();
   DatastoreMoIdMap::Create();
   ASSERT_EQ(DatastoreMoIdMap::GetInstance(), first);

   DatastoreMoIdMap map;
   std::string out = "untouched";
   TavError err = map.GetMoId("uuid-x", out);
   ASSERT_ERR(err);
   EXPECT_NE(err.Summarize().find("uuid-x not found in datastore uuid -> moid map"), std::string::npos);
   EXPECT_EQ(out, "untouched");
   EXPECT_ERR(map.GetUuid("ds-9", out));

   // Two hosts report the same datastore.
   map.AddRef("uuid-a", "ds-1");
   map.AddRefAll({{"uuid-a", "ds-1"}, {"uuid-b", "ds-2"}});
   map.AddRef("uuid-c", "ds-2"); // would give ds-2 a second uuid: ignored
   ASSERT_OK(map.GetMoId("uuid-a", out));
   EXPECT_EQ(out, "ds-1");
   ASSERT_OK(map.GetUuid("ds-2", out));
   EXPECT_EQ(out, "uuid-b");
   EXPECT_ERR(map.GetMoId("uuid-c", out));

   map.Release("uuid-a");
   ASSERT_OK(map.GetMoId("uuid-a", out));
   map.ReleaseAll({"uuid-a", "uuid-b", "never-added"});
   EXPECT_ERR(map.GetMoId("uuid-a", out));
   EXPECT_ERR(map.GetUuid("ds-1", out));
   EXPECT_ERR(map.GetMoId("uuid-b", out));
}

} // namespace

// One replication group with its own database on the temporary volumes root
// of DbTest, for the tests of the per-group disk units and of the operations
// above them (prunes, moves, image files). Every test gets a group, a disk id
// and a directory of its own ("<tag>group-N", "<tag>disk-N", ds1/<tag>N), so
// engines and registries never carry state between tests. The platform work
// queues and the disk library are started once.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/parvlib/ParvLib.h"
#include "server/core/TavWorkQueue.h"
#include "server/db/DistDb.h"
#include "tests/support/DbTestEnv.h"
#include "tests/support/TavTestSupport.h"

namespace StorageTest {

class GroupDbTest : public DbTest {
protected:
   // Call from SetUp after DbTest::SetUp.
   void MakeGroup(const std::string& tag)
   {
      static bool once = [] {
         TavWorkQueue::CreateAll();
         ParvLib_Init();
         return true;
      }();
      (void)once;
      static int counter = 0;
      seq = std::to_string(++counter);
      const std::string& n = seq;
      g = Gid(tag + "group-" + n);
      d = Did(tag + "disk-" + n);
      dir = Path("ds1", tag + n);
      std::filesystem::create_directories(dir.FullPath());
      ASSERT_OK(DistDb::NewAtPath(g, dir.FullPath(), kHostA, db));
      maps->AddMapping(g, "svc", Path(), dir, kHostA, 30009);
      ASSERT_OK(db.AddGroup(g, dir, 15, RetentionPolicyRef(), false, "", false, 30));
   }
   // Drops the group's database; call after the test's own objects are gone.
   void TearDown() override
   {
      db.Release();
      DbEngineCache::Get().RemoveGroup(g);
      DbTest::TearDown();
   }
   DbDiskInfo Row()
   {
      DbDiskInfo row;
      EXPECT_OK(db.GetDiskInfo(d, row));
      return row;
   }

   std::string seq; // the N of this test's names
   Tav_UUID g = {};
   Tav_DiskUUID d = {};
   Path dir;
   DistDb db;
};

} // namespace StorageTest

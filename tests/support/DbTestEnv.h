// Test support of the database unit tests and of the tests above them that
// keep rows: a temporary volumes root with one datastore directory, SQLite
// set up once, short retry waits and a host id.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "server/db/DbEngine.h"
#include "server/db/DbEngineCache.h"
#include "server/db/DbServices.h"
#include "server/db/DbSettings.h"
#include "server/db/GroupMapCache.h"
#include "shared/Path.h"
#include "shared/TavUUID.h"
#include "tests/support/TempDir.h"

inline constexpr const char* kHostA = "11111111-2222-3333-4444-555555555555";
inline constexpr const char* kHostB = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

inline Tav_UUID Gid(const std::string& s)
{
   Tav_UUID g{};
   s.copy(g.id, 63);
   return g;
}

inline Tav_DiskUUID Did(const std::string& s)
{
   Tav_DiskUUID d{};
   s.copy(d.id, 63);
   return d;
}

class DbTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      static bool once = [] {
         DbEngine::Initialize();
         return true;
      }();
      (void)once;
      root = rootTmp.Path();
      Path::SetVolumesRoot(root + "/");
      std::filesystem::create_directories(root + "/ds1");
      std::filesystem::create_directories(root + "/ds2");
      DbSettings::ClearOverridesForTest();
      DbSettings::OverrideForTest("dbRetrySleepUs", 1000);
      DbSettings::OverrideForTest("dbOpenRetryCount", 2);
      DbSettings::OverrideForTest("dbExecRetryCount", 3);
      DbSettings::OverrideForTest("dirCreateRetrySleepUs", 1000);
      DbSettings::OverrideForTest("fileOpRetrySleepUs", 1000);
      DbSettings::OverrideForTest("cleanupIndexRetrySleepUs", 1000);
      DbSettings::OverrideForTest("backupRetrySleepTimeUs", 10);
      DbServices::Install(DbServices::Hooks());
      // Later tests of the same program keep the host id they started with.
      previousHostId = DbServices::DurableHostId();
      DbServices::SetDurableHostId(kHostA);
      maps = Kernix::Ref<GroupMapCache>(new GroupMapCache());
      GroupMapCache::SetProcessCache(maps);
   }
   void TearDown() override
   {
      DbServices::Install(DbServices::Hooks());
      DbServices::SetDurableHostId(previousHostId);
      DbSettings::ClearOverridesForTest();
      GroupMapCache::SetProcessCache(Kernix::Ref<GroupMapCache>());
   }

   std::string Full(const std::string& rel) const { return root + "/" + rel; }

   // Runs raw SQL on a file through a separate connection (test-only view).
   static std::string Scalar(const std::string& file, const std::string& sql)
   {
      sqlite3* db = nullptr;
      std::string out = "<none>";
      if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
         sqlite3_busy_timeout(db, 2000);
         sqlite3_exec(
            db, sql.c_str(),
            [](void* p, int n, char** v, char**) {
               if (n > 0)
                  *static_cast<std::string*>(p) = v[0] ? v[0] : "NULL";
               return 0;
            },
            &out, nullptr);
      }
      sqlite3_close(db);
      return out;
   }

   // The file change counter of a database file (header bytes 24-27): one
   // more for every commit that wrote the file.
   static uint32_t ChangeCounter(const std::string& file)
   {
      std::ifstream in(file, std::ios::binary);
      unsigned char b[28] = {};
      in.read(reinterpret_cast<char*>(b), sizeof b);
      return (uint32_t(b[24]) << 24) | (uint32_t(b[25]) << 16) | (uint32_t(b[26]) << 8) | uint32_t(b[27]);
   }

   TavTest::TempDir rootTmp{"tavdb"};
   std::string root;
   std::string previousHostId;
   Kernix::Ref<GroupMapCache> maps;
};

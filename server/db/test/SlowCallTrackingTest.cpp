// SQLite reaches its files through the C library's large-file entry points;
// the slow-call tracker must see those calls like any other file IO.
#include "server/core/IoTracker.h"
#include "tests/support/FreshProcess.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <unistd.h>

#include <string>

#include "tests/support/TempDir.h"

using namespace TavServer;

namespace {

int64_t Count(const std::string& name)
{
   auto counts = IoTracker::CallCounts();
   auto it = counts.find(name);
   return it == counts.end() ? 0 : it->second;
}

void Exec(sqlite3* db, const char* sql)
{
   char* msg = nullptr;
   EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &msg), SQLITE_OK) << (msg != nullptr ? msg : "");
   sqlite3_free(msg);
}

TEST(SlowCallTracking, SqliteFileIoIsTracked)
{
   TavTest::InFreshProcess([] {
      IoTracker::Enable();
      TavTest::TempDir dir("slowcall-sqlite");
      const std::string path = dir.Join("t.db");
      const std::string calls[] = {"open", "pread", "pwrite", "fstat", "close"};
      std::map<std::string, int64_t> before;
      for (const auto& c : calls) {
         before[c] = Count(c);
      }
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
      Exec(db, "CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('x');");
      sqlite3_close(db);
      // A fresh connection reads the pages back from the file.
      ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
      Exec(db, "SELECT v FROM t;");
      sqlite3_close(db);
      // Reads and writes are counted only on descriptors the tracker saw
      // opened, so their counts also show that SQLite's opens were tracked.
      for (const auto& c : calls) {
         EXPECT_GT(Count(c), before[c]) << c;
      }
   });
}

} // namespace

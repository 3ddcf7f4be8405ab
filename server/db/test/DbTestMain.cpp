// SQLite accepts its global configuration only before anything initialises
// it (quoting a literal does): set it up before any test runs.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <thread>
#include <vector>

#include "server/db/DbEngine.h"
#include "tests/support/TavTestSupport.h"

namespace {

TavError gInitResult;

class DbEnvironment : public ::testing::Environment {
public:
   void SetUp() override { gInitResult = DbEngine::Initialize(); }
};

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new DbEnvironment());

} // namespace

TEST(DbEngineInitialize, ConfiguresSqliteBeforeItInitialises)
{
   EXPECT_OK(gInitResult);
   int64_t current = -1, high = -1;
   DbEngine::GetMemoryUsage(current, high);
   EXPECT_GE(high, current);
}

// The count is the server's own (SQLite's is off, it serialises every
// allocation): it must follow what SQLite takes and gives back.
TEST(DbEngineInitialize, CountsTheMemorySqliteHolds)
{
   ASSERT_OK(gInitResult);
   int64_t before = 0, high = 0;
   DbEngine::GetMemoryUsage(before, high);
   sqlite3* db = nullptr;
   ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
   ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES (zeroblob(200000));", nullptr, nullptr, nullptr),
             SQLITE_OK);
   int64_t open = 0, openHigh = 0;
   DbEngine::GetMemoryUsage(open, openHigh);
   EXPECT_GT(open, before + 200000);
   EXPECT_GE(openHigh, open);
   sqlite3_close(db);
   int64_t after = 0, afterHigh = 0;
   DbEngine::GetMemoryUsage(after, afterHigh);
   EXPECT_LT(after, open - 200000);
   EXPECT_GE(afterHigh, openHigh);
}

// Each thread adds its changes to the shared count in batches: what a
// thread that has ended took must still be counted, and given back when
// another thread frees it.
TEST(DbEngineInitialize, CountsWhatEndedThreadsTookAndOthersGaveBack)
{
   ASSERT_OK(gInitResult);
   int64_t before = 0, high = 0;
   DbEngine::GetMemoryUsage(before, high);
   std::vector<sqlite3*> dbs(4, nullptr);
   std::vector<std::thread> threads;
   for (sqlite3*& db : dbs) {
      // A small database each: less than a batch, so only the thread's end
      // hands it on.
      threads.emplace_back([&db] { sqlite3_open(":memory:", &db); });
   }
   for (std::thread& t : threads)
      t.join();
   int64_t open = 0;
   DbEngine::GetMemoryUsage(open, high);
   EXPECT_GT(open, before);
   for (sqlite3* db : dbs) {
      ASSERT_NE(db, nullptr);
      sqlite3_close(db);
   }
   int64_t after = 0;
   DbEngine::GetMemoryUsage(after, high);
   EXPECT_EQ(after, before);
}
